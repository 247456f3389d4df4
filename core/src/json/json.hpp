// Reading JSON text into declared C++ types and writing them back exactly.
//
// Reading is strict (RFC 8259, UTF-8 only, nesting up to kMaxDepth) and fills
// the value straight from the bytes. Every failure is a JsonFailure whose text
// ends with " at line {} column {}". The whole text must be one value with
// nothing but whitespace around it ("trailing characters" otherwise).
//
// Writing produces the compact or the pretty form described in json/writer.hpp,
// keys in declaration order. How types declare their form: json/schema.hpp.
//
// All functions are reentrant; none keeps state between calls.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/codec.hpp"
#include "json/failure.hpp"
#include "json/reader.hpp"
#include "json/schema.hpp"
#include "json/writer.hpp"

namespace tarnwick::json {

// Reads one T (a declared type, a built-in one, a std::vector of either, or
// nlohmann::ordered_json for any value) from the whole text.
template <class T>
std::expected<T, JsonFailure> read(std::string_view text) {
  static_assert(std::is_default_constructible_v<T>, "read<T> needs a default-constructible T");
  Reader reader(text);
  T value{};
  if (!detail::read(reader, value) || !reader.finish())
    return std::unexpected(reader.take_failure());
  return value;
}

// Any JSON value, keys in the order of the text; a key given twice fails.
inline std::expected<nlohmann::ordered_json, JsonFailure> read_value(std::string_view text) {
  return read<nlohmann::ordered_json>(text);
}

// Appends the form of `value` to `out`. Fails only when a custom form has no
// text for a value (a text_codec's format error) or a value is outside its
// declaration (an enum value without a name); `out` then holds partial output.
template <class T>
std::expected<void, JsonFailure> write_to(std::string& out, const T& value,
                                          Style style = Style::compact) {
  Writer writer(out, style);
  detail::write(writer, value);
  if (writer.failed()) return std::unexpected(writer.take_failure());
  return {};
}

// The compact form of `value`: no whitespace outside strings.
template <class T>
std::expected<std::string, JsonFailure> write(const T& value) {
  std::string out;
  if (auto written = write_to(out, value, Style::compact); !written)
    return std::unexpected(std::move(written.error()));
  return out;
}

// The pretty form of `value`: two-space indentation, no final line break.
template <class T>
std::expected<std::string, JsonFailure> write_pretty(const T& value) {
  std::string out;
  if (auto written = write_to(out, value, Style::pretty); !written)
    return std::unexpected(std::move(written.error()));
  return out;
}

// A generic value cannot fail to write: invalid UTF-8 in its strings is written
// as U+FFFD.
inline std::string write(const nlohmann::ordered_json& value) {
  std::string out;
  Writer(out, Style::compact).value(value);
  return out;
}
inline std::string write_pretty(const nlohmann::ordered_json& value) {
  std::string out;
  Writer(out, Style::pretty).value(value);
  return out;
}

}  // namespace tarnwick::json
