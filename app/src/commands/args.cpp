/*
 * Builds the argument error texts and finds a key in the arguments object; the `Args` templates in
 * the header call these for their lookups and failures.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

namespace tarnwick::commands {

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return invalid_args_text(command, key,
                           fmt::format("command {} missing required key {}", command, key));
}

const Json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  // A key that holds null is still found, which lets `required` and `optional` treat null
  // differently from each other.
  return it == args_.end() ? nullptr : &*it;
}

ArgError Args::missing(std::string_view key) const { return missing_key_text(command_, key); }

ArgError Args::wrong(std::string_view key, const json::JsonFailure& failure) const {
  return invalid_args_text(command_, key, failure.message());
}

}  // namespace tarnwick::commands
