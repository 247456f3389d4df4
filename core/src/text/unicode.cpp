#include "text/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace tarnwick::text {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
}

}  // namespace

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// ICU's macros index with 32-bit integers, so they are handed a window of at
// most one character's four bytes rather than the whole text.
std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    const std::string_view window = text.substr(0, 4);
    std::int32_t next = 0;
    UChar32 c;
    U8_NEXT(window.data(), next, static_cast<std::int32_t>(window.size()), c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    text.remove_prefix(static_cast<std::size_t>(next));
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    const std::string_view window =
        text.substr(text.size() - std::min<std::size_t>(text.size(), 4));
    auto start = static_cast<std::int32_t>(window.size());
    UChar32 c;
    U8_PREV(window.data(), 0, start, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    text.remove_suffix(window.size() - static_cast<std::size_t>(start));
  }
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string to_lowercase(std::string_view text) {
  if (is_ascii(text)) return to_ascii_lowercase(text);
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    throw std::length_error("text too long for lower-casing");
  }
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: no Turkish or Lithuanian special cases, whatever
  // the process's default locale is.
  icu::CaseMap::utf8ToLower("", 0,
                            icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                            sink, nullptr, status);
  // Fails only when memory runs out.
  if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
  return out;
}

std::string to_ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tarnwick::text
