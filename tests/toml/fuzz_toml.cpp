// libFuzzer entry for the TOML reader, the record layer and the writer.
//
// Any input must end in a document or a failure whose report can be built;
// a document that reads as the sample configuration must be written, read
// back and rewritten to the very same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "toml/reader.hpp"
#include "toml/sample_config.hpp"
#include "toml/writer.hpp"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = toml::parse(text);
  if (!document) {
    (void)document.error().display();
    return 0;
  }
  toml::IgnoredKeys ignored;
  auto config = toml::read<toml::sample::Config>(*document, &ignored);
  if (!config) {
    (void)config.error().display();
    return 0;
  }
  // Everything read from valid UTF-8 is valid UTF-8, so writing cannot fail.
  auto written = toml::write(*config);
  if (!written) std::abort();
  auto again = toml::read<toml::sample::Config>(*written);
  if (!again) std::abort();
  auto rewritten = toml::write(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  // NaN is the one value not equal to itself.
  bool has_nan = again->extras && again->extras->ratio != again->extras->ratio;
  if (!has_nan && !(*again == *config)) std::abort();
  return 0;
}
