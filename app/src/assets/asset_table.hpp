// The page's asset table: every file of the built page, compressed, compiled
// into the program. The entries are generated at build time (tw-asset-pack)
// into the library that `tw_page_assets` names; this header is their shape.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tarnwick::assets::detail {

struct Entry {
  std::string_view key;                    // "/index.html", "/assets/index-1a2b3c4d.js"
  std::span<const unsigned char> brotli;  // the file as one brotli stream
  std::size_t size;                        // the file's own size in bytes
};

// Sorted by key (byte order); always holds "/index.html".
extern const std::span<const Entry> kEntries;

}  // namespace tarnwick::assets::detail
