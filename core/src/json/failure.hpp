// JsonFailure: why a JSON text could not be read, or a value not written.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <type_traits>

#include "errors/core_error.hpp"
#include "errors/error_source.hpp"

namespace tarnwick::json {

class JsonFailure final : public ErrorSource {
 public:
  // A reader failure. `line` is 1-based; `column` is the 1-based byte column of
  // the last byte the reader consumed when it found the fault (0 when the fault
  // is at the start of an empty line, such as the end of a text that ends with
  // a line break).
  JsonFailure(std::string message, std::size_t line, std::size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}
  // A writer failure (a value that has no JSON form); it has no position.
  explicit JsonFailure(std::string message) : message_(std::move(message)) {}

  // "{message} at line {line} column {column}"; a writer failure shows the
  // message alone.
  std::string display() const override;
  std::string debug() const override;

  const std::string& message() const { return message_; }
  bool has_position() const { return line_ != 0; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

// The failure as the core's error, `CoreError::JsonError` ("JSON error: {}").
CoreError to_core_error(JsonFailure failure);

// A reader's or writer's outcome as the core's result:
// `Result<Message> message = json::to_result(json::read<Message>(line));`
template <class T>
Result<T> to_result(std::expected<T, JsonFailure>&& outcome) {
  if (!outcome) return std::unexpected(to_core_error(std::move(outcome.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

}  // namespace tarnwick::json
