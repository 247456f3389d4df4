// The TOML reader: text to a Document, by version 1.1.0 of the TOML format.
//
// Besides TOML 1.0 it accepts what 1.1 added: newlines, comments and a
// trailing comma inside inline tables, the escapes \e and \xHH in basic
// strings, and times without seconds. It refuses, beyond the format's own
// rules, what the record layer could never represent: an integer outside
// -2^127 to 2^128-1 ("integer number overflowed"), a float literal that
// overflows to infinity ("floating-point number overflowed"), and arrays or
// tables nested deeper than kMaxDepth.
//
// Thread-safe: parse keeps no state between calls.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "toml/failure.hpp"
#include "toml/value.hpp"

namespace tarnwick::toml {

// Containers (tables, arrays, key segments) a value may sit within.
inline constexpr std::size_t kMaxDepth = 128;

// The document, or the first fault with its position. The text must be UTF-8;
// a byte-order mark is not skipped.
std::expected<Document, TomlFailure> parse(std::string_view text);

}  // namespace tarnwick::toml
