// libFuzzer target: reading never crashes, and whatever is accepted reads back
// to the same value after writing, as a generic value and as records. The
// generic reader is also checked against the nlohmann parser: what we accept,
// it must accept with the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "json/json.hpp"
#include "json/test_records.hpp"

namespace {

using namespace tarnwick::json;
using nlohmann::ordered_json;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fuzz_json: %s\n", what);
  std::abort();
}

void check_value(std::string_view text) {
  const auto value = read_value(text);
  if (!value) return;
  for (const std::string& written : {write(*value), write_pretty(*value)}) {
    const auto again = read_value(written);
    if (!again) broken("a written value does not read back");
    if (*again != *value) broken("a written value reads back different");
  }
  const ordered_json reference = ordered_json::parse(text, nullptr, false);
  if (reference.is_discarded()) broken("accepted a text the reference parser rejects");
  if (reference != *value) broken("read a value different from the reference parser's");
}

template <class T>
void check_record(std::string_view text) {
  const auto record = read<T>(text);
  if (!record) return;
  for (const auto& written : {write(*record), write_pretty(*record)}) {
    if (!written) broken("a record that was read cannot be written");
    const auto again = read<T>(*written);
    if (!again) broken("a written record does not read back");
    if (!(*again == *record)) broken("a written record reads back different");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_value(text);
  namespace t = tarnwick::json::testing;
  check_record<t::Message>(text);
  check_record<std::vector<t::Block>>(text);
  check_record<t::Envelope>(text);
  check_record<std::vector<t::Meta>>(text);
  check_record<t::Event>(text);
  check_record<t::Lease>(text);
  return 0;
}
