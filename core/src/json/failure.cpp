/*
 * Renders a JSON failure as text, with its position in display() only when it has one, and wraps
 * it in a shared pointer to form the core's error.
 */
#include "json/failure.hpp"

#include <fmt/format.h>

#include <memory>

namespace tarnwick::json {

std::string JsonFailure::display() const {
  if (!has_position()) return message_;
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

std::string JsonFailure::debug() const {
  return fmt::format("JsonFailure {{ message: {:?}, line: {}, column: {} }}", message_, line_,
                     column_);
}

CoreError to_core_error(JsonFailure failure) {
  return CoreError::json_error(std::make_shared<const JsonFailure>(std::move(failure)));
}

}  // namespace tarnwick::json
