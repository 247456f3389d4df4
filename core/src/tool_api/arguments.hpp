// Reading a tool call's argument text: the one reader every tool uses (the
// built-in, memory and delegate tools into their declared records, MCP
// tools as a whole JSON object), and the check the turn loop makes before
// any tool runs.
//
// A tool declares its argument record once with the JSON declarations
// (json/schema.hpp) and reads it with `read_arguments<T>`:
//
//   struct ReadFileArgs {
//     std::string path;
//     std::optional<std::uint32_t> offset, limit;
//   };
//   constexpr auto json_schema(json::tag_t<ReadFileArgs>) {
//     return json::record<ReadFileArgs>("ReadFileArgs",
//         json::required("path", &ReadFileArgs::path),
//         json::optional("offset", &ReadFileArgs::offset),
//         json::optional("limit", &ReadFileArgs::limit));
//   }
//   Result<ReadFileArgs> args = read_arguments<ReadFileArgs>(arguments);
//
// The text must be one JSON object; a tool whose arguments may also come as
// a JSON array of the field values in declaration order (`search`) reads with
// `ArgumentShape::object_or_array`. Unknown members are ignored; a member given
// twice, a missing required member, a wrong type or a number out of the
// field's range fails with ParseError "failed to parse arguments: {}", the
// placeholder being the JSON reader's message with its position, e.g.
//   "missing field `path` at line 1 column 2"
//   "duplicate field `path` at line 1 column 18"
//   "invalid type: integer `1`, expected a string at line 1 column 9"
//   "invalid value: integer `4294967296`, expected u32 at line 1 column 31"
//   "invalid type: floating point `1.5`, expected u32 at line 1 column 24"
//   "invalid type: sequence, expected struct ReadFileArgs at line 1 column 1"
//   "EOF while parsing a value at line 1 column 0"  (an empty text)
// Integer fields take their bounds from their C++ type (std::uint32_t: 0 to
// 4294967295); a field's own rules (offset at least 1) are the tool's.
//
// Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/core_error.hpp"
#include "json/json.hpp"

namespace tarnwick::tools {

// ParseError "failed to parse arguments: {}" around a reader failure.
CoreError argument_error(const json::JsonFailure& failure);

enum class ArgumentShape { object, object_or_array };

template <class T>
Result<T> read_arguments(std::string_view text, ArgumentShape shape = ArgumentShape::object) {
  static_assert(json::declared<T>, "declare the argument record with json_schema");
  json::Reader reader(text);
  T value{};
  reader.skip_whitespace();
  const bool readable =
      reader.peek() == '{' || (shape == ArgumentShape::object_or_array && reader.peek() == '[');
  const bool ok = readable
                      ? json::detail::read(reader, value) && reader.finish()
                      : reader.invalid_type(std::string("struct ").append(json::schema_of<T>.name));
  if (!ok) return std::unexpected(argument_error(reader.take_failure()));
  return value;
}

// The argument text of a tool whose schema is not ours (an MCP server's),
// kept whole as a JSON object: none for a text that is empty or "{}" after
// trimming Unicode white space; otherwise the text must read as one JSON
// object, else the JSON reader's failure as its CoreError (JsonError, e.g.
// "invalid type: sequence, expected a JSON object at line 1 column 1").
Result<std::optional<nlohmann::ordered_json>> read_argument_object(std::string_view text);

// The turn loop's check before the permission gate: after trimming Unicode
// white space the text is empty, or it reads whole as one JSON object.
bool is_valid_tool_arguments(std::string_view text);

}  // namespace tarnwick::tools
