/*
 * Turns a reader failure into the tools' parse error, and reads or checks argument text that must
 * be one JSON object. Both text functions trim first and accept blank text, so a call without
 * arguments passes the check and then reads as none.
 */
#include "tool_api/arguments.hpp"

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace tarnwick::tools {

CoreError argument_error(const json::JsonFailure& failure) {
  return CoreError::parse_error(fmt::format("failed to parse arguments: {}", failure.display()));
}

Result<std::optional<nlohmann::ordered_json>> read_argument_object(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  // Only the exact text `{}` gives none; `{ }` goes on to the reader and yields an empty object.
  if (trimmed.empty() || trimmed == "{}") return std::optional<nlohmann::ordered_json>();
  json::Reader reader(trimmed);
  reader.skip_whitespace();
  // Reader and read_value both see the trimmed text, so reported positions leave out leading white
  // space.
  if (reader.peek() != '{') {
    reader.invalid_type("a JSON object");
    return std::unexpected(json::to_core_error(reader.take_failure()));
  }
  auto value = json::read_value(trimmed);
  if (!value) return std::unexpected(json::to_core_error(std::move(value.error())));
  return std::optional<nlohmann::ordered_json>(std::move(*value));
}

bool is_valid_tool_arguments(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return true;
  json::Reader reader(trimmed);
  // `{} {}` gets through skip_value and fails at finish, which rejects anything after the first
  // value.
  return reader.peek() == '{' && reader.skip_value() && reader.finish();
}

}  // namespace tarnwick::tools
