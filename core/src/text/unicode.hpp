// Unicode white space and case mapping of UTF-8 text.
//
// White space is the Unicode White_Space property (tab, line feed, vertical
// tab, form feed, carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000), never a locale's
// idea of it. Lower-casing is the full, locale-independent mapping, which may
// change a text's length ("İ" becomes "i̇") and takes context into account
// (a capital sigma at the end of a word becomes "ς").
//
// Inputs are expected to be well-formed UTF-8; ill-formed bytes are never
// treated as white space and pass through the case mapping unchanged.
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::text {

bool is_white_space(char32_t c);

// The text without leading and trailing white space; a view into `text`.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Full Unicode lower-casing, as the root locale does it. Throws
// std::length_error for a text of 2 GiB or more.
std::string to_lowercase(std::string_view text);
// A-Z to a-z; every other byte unchanged.
std::string to_ascii_lowercase(std::string_view text);

}  // namespace tarnwick::text
