/*
 * Wraps a reader failure as a parse error and checks argument text by walking it with one reader,
 * without building a JSON value.
 */
#include "tools/arguments.hpp"

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace tarnwick::tools {

CoreError argument_error(const json::JsonFailure& failure) {
  return CoreError::parse_error(fmt::format("failed to parse arguments: {}", failure.display()));
}

bool is_valid_tool_arguments(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  // Blank text counts as valid and never reaches the reader.
  if (trimmed.empty()) return true;
  json::Reader reader(trimmed);
  return reader.peek() == '{' && reader.skip_value() && reader.finish();
}

}  // namespace tarnwick::tools
