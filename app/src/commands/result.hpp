// Command results as the JSON values the dispatcher answers with.
#pragma once

#include <expected>
#include <string>

#include "commands/command_table.hpp"
#include "errors/core_error.hpp"
#include "json/json.hpp"

namespace tarnwick::commands {

// A declared record (or a list of them) as a value, keys in declaration order.
// Our records hold only text, numbers and JSON values, so writing cannot fail.
template <class T>
Json to_json_value(const T& value) {
  return json::read_value(json::write(value).value()).value();
}

// The failure of a command as the page shows it: its text as a JSON string.
inline Answer fail(std::string text) { return std::unexpected(Json(std::move(text))); }
inline Answer fail(const CoreError& error) { return fail(error.display()); }

// null on success, else the error's display text: the answer of every command
// whose connection operation has no result.
inline Answer done(const Result<void>& outcome) {
  if (!outcome) return fail(outcome.error());
  return Json(nullptr);
}

}  // namespace tarnwick::commands
