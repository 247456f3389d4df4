// libFuzzer target: SseLineBuffer over arbitrary bytes in arbitrary chunkings.
// Input: one byte n, then n bytes of chunk sizes used in turn, then the
// stream. Whatever the chunking, the payloads must be those of the stream
// read in one piece (up to an over-long-line error, which depends on where
// the chunks end).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "llm/sse.hpp"

namespace {

struct Outcome {
  std::vector<std::string> payloads;
  bool failed = false;
};

template <typename NextChunk>
Outcome read_all(std::string_view stream, NextChunk next_chunk) {
  tarnwick::llm::SseLineBuffer lines;
  Outcome outcome;
  auto drain = [&] {
    for (;;) {
      auto next = lines.next();
      if (!next) {
        outcome.failed = true;
        return false;
      }
      if (!*next) return true;
      outcome.payloads.push_back(std::move(**next));
    }
  };
  while (!stream.empty()) {
    std::size_t size = std::min(next_chunk(), stream.size());
    lines.append(stream.substr(0, size));
    stream.remove_prefix(size);
    if (!drain()) return outcome;
  }
  lines.finish();
  drain();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t sizes_count = std::min<std::size_t>(data[0], size - 1);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < sizes_count; ++i) sizes.push_back(data[1 + i] + 1u);
  if (sizes.empty()) sizes.push_back(1);
  std::string_view stream(reinterpret_cast<const char*>(data) + 1 + sizes_count,
                          size - 1 - sizes_count);

  Outcome whole = read_all(stream, [&] { return stream.size(); });
  std::size_t turn = 0;
  Outcome chunked = read_all(stream, [&] { return sizes[turn++ % sizes.size()]; });

  // Chunked payloads are a prefix of the whole ones, and all of them when
  // neither run hit the line limit.
  if (chunked.payloads.size() > whole.payloads.size()) std::abort();
  for (std::size_t i = 0; i < chunked.payloads.size(); ++i) {
    if (chunked.payloads[i] != whole.payloads[i]) std::abort();
  }
  if (!chunked.failed && !whole.failed && chunked.payloads.size() != whole.payloads.size())
    std::abort();
  if (!chunked.failed && whole.failed)
    std::abort();  // fewer bytes per append never avoid the limit
  return 0;
}
