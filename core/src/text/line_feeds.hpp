// Counting line feeds, the one pass over every byte that numbering lines in a
// large file needs (the search tool's line numbers, read_file's skips and
// totals).
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick::text {

// The number of "\n" bytes in `bytes`. 32 bytes per step where the processor
// has AVX2, 16 with SSE2, 8 otherwise. Pure and thread-safe.
std::uint64_t count_line_feeds(std::string_view bytes);

}  // namespace tarnwick::text
