/*
 * Answers page requests from the compiled-in table. `lookup` turns the request path into a table
 * key, tries its fallbacks through `find`, then takes the content type from the key that matched
 * and unpacks that entry. The files are decompressed anew on each call; nothing is cached or
 * changed between calls.
 */
#include "assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "assets/asset_table.hpp"

namespace tarnwick::assets {
namespace {

// Binary search, so it relies on the table's byte order; an unsorted entry could be missed.
// `lower_bound` gives the first key not less than `key`, hence the equality test before it counts
// as a hit.
const detail::Entry* find(std::string_view key) {
  auto entries = detail::kEntries;
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const detail::Entry& e, std::string_view k) { return e.key < k; });
  return it != entries.end() && it->key == key ? &*it : nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" has size 3, so at i = 0 the test 2 < 3 holds and
    // gives 4 * 16 + 1 = 65, "A". A cut-off "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string decompress(const detail::Entry& entry) {
  std::string out(entry.size, '\0');
  // In: the room in `out`; out: the bytes written. A stream that decodes well but comes out
  // shorter than the table says is caught by the second comparison.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(entry.brotli.size(), entry.brotli.data(), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != entry.size)
    throw std::logic_error(fmt::format("asset {} does not decompress", entry.key));
  return out;
}

}  // namespace

Asset lookup(std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  // Both "/" and an empty path end up here. As an example of the steps below, "/docs/" becomes
  // "docs" and tries "/docs", "/docs.html", "/docs/index.html", then "/index.html".
  if (path.empty()) path = "index.html";
  const detail::Entry* entry = find("/" + path);
  if (!entry) entry = find("/" + path + ".html");
  if (!entry) entry = find("/" + path + "/index.html");
  if (!entry) entry = find("/index.html");
  if (!entry) throw std::logic_error("the asset table has no /index.html");
  return Asset{entry->key, content_type_of(entry->key), decompress(*entry)};
}

std::string_view content_type_of(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".ico", "image/x-icon"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"}, {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"},
  };
  // Case-sensitive suffix match. No listed extension ends in another one (".mjs" does not end in
  // ".js"), so the order of the rows does not matter.
  for (auto [extension, type] : kTypes)
    if (key.ends_with(extension)) return type;
  return "application/octet-stream";
}

// Styles come only from the page's own files: markup that slipped past the
// answers' sanitiser can carry neither a <style> element nor a style attribute.
// The page's scripts still set styles through the CSSOM, which no policy governs.
std::string content_security_policy(std::string_view connect_sources) {
  // The sources go in verbatim as the last directive, so they must not contain a ";", which would
  // begin another directive.
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; "
      "img-src 'self' data:; connect-src {}",
      connect_sources);
}

std::size_t entry_count() { return detail::kEntries.size(); }

}  // namespace tarnwick::assets
