// The argument readers every command decodes its arguments with.
//
// The page sends one JSON object per call; each parameter is read from it
// under its key, in the order the command declares its parameters, and the
// first one that cannot be read fails the call before the command's body
// runs. Both failures are answered with one text, the same for every command
// (`send_prompt` included, whose other failures are objects):
//
//   "invalid args `{key}` for command `{command}`: {cause}"
//
// where the cause is "command {command} missing required key {key}" for an
// absent key, or the JSON reader's message
// for a value of the wrong type, without a position: the value was parsed
// already, so a line and column would point into text the page never sent
// ("invalid type: integer `5`, expected a string", "missing field `api_base`").
//
// Values are read with json::read<T>, so a parameter may be any type the JSON
// library reads: text, integers, booleans, lists, and records declared with a
// json_schema (their "missing field" and "duplicate field" texts come from
// there). Keys a command does not declare are ignored, and an arguments value
// that is not an object reads as one without keys.
//
// Usage, one early return per parameter:
//
//   commands::Args args("save_provider", arguments);
//   auto name = args.required<std::string>("name");
//   if (!name) return std::unexpected(name.error());
//   auto input = args.required<ProviderInput>("input");
//   if (!input) return std::unexpected(input.error());
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "json/json.hpp"

namespace tarnwick::commands {

// The failure of one argument as the page receives it: a JSON string.
using ArgError = Json;

// The invalid-argument text for `key` of `command` with its cause.
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view cause);
// The invalid-argument text for a required `key` that is absent or null.
std::string missing_key_text(std::string_view command, std::string_view key);

// Reads the arguments of one call. Holds references: `command` and `args`
// must outlive it (it lives for the command's first lines).
class Args {
 public:
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  // A parameter that must be present with a value of its type (null is a
  // value of the wrong type for every type but Json).
  template <class T>
  std::expected<T, ArgError> required(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) return std::unexpected(missing(key));
    return decode<T>(key, *value);
  }

  // A parameter that may be absent or null (both give an empty optional).
  template <class T>
  std::expected<std::optional<T>, ArgError> optional(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<T>{};
    auto decoded = decode<T>(key, *value);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::optional<T>(std::move(*decoded));
  }

  std::string_view command() const { return command_; }

 private:
  const Json* find(std::string_view key) const;
  ArgError missing(std::string_view key) const;
  ArgError wrong(std::string_view key, const json::JsonFailure& failure) const;

  template <class T>
  std::expected<T, ArgError> decode(std::string_view key, const Json& value) const {
    // Text is nearly every argument; it needs no round trip through the reader.
    if constexpr (std::is_same_v<T, std::string>) {
      if (value.is_string()) return value.get_ref<const std::string&>();
    }
    if constexpr (std::is_same_v<T, Json>) {
      return value;
    } else {
      auto read = json::read<T>(json::write(value));
      if (!read) return std::unexpected(wrong(key, read.error()));
      return std::move(*read);
    }
  }

  std::string_view command_;
  const Json& args_;
};

}  // namespace tarnwick::commands
