// libFuzzer target: SseParser over arbitrary bytes in arbitrary chunkings,
// through both views. Input: one byte n, then n bytes of chunk sizes used in
// turn, then the stream. Whatever the chunking, the payloads and the events
// must be those of the stream read in one piece (up to an over-long-line
// error, which depends on where the chunks end).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/sse.hpp"

namespace {

struct Outcome {
  std::vector<std::string> payloads;
  bool failed = false;
};

constexpr std::size_t kLimit = 1048576;

// One payload, or one event as its type, a NUL and its data.
std::optional<std::string> shown(std::optional<std::string> payload) { return payload; }
std::optional<std::string> shown(std::optional<tarnwick::http::SseEvent> event) {
  if (!event) return std::nullopt;
  return event->type + '\0' + event->data;
}

template <bool kEvents, typename NextChunk>
Outcome read_all(std::string_view stream, NextChunk next_chunk) {
  tarnwick::http::SseParser lines(kLimit);
  Outcome outcome;
  auto drain = [&] {
    for (;;) {
      if constexpr (kEvents) {
        auto next = lines.next_event();
        if (!next) {
          outcome.failed = true;
          return false;
        }
        if (!*next) return true;
        outcome.payloads.push_back(*shown(std::move(*next)));
      } else {
        auto next = lines.next_data();
        if (!next) {
          outcome.failed = true;
          return false;
        }
        if (!*next) return true;
        outcome.payloads.push_back(std::move(**next));
      }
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

void check(const Outcome& whole, const Outcome& chunked) {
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

  check(read_all<false>(stream, [&] { return stream.size(); }),
        read_all<false>(stream, [&, turn = std::size_t{0}]() mutable { return sizes[turn++ % sizes.size()]; }));
  check(read_all<true>(stream, [&] { return stream.size(); }),
        read_all<true>(stream, [&, turn = std::size_t{0}]() mutable { return sizes[turn++ % sizes.size()]; }));
  return 0;
}
