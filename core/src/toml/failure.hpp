// TomlFailure: every fault of the TOML reader and writer.
//
// The reader's report names the position first, then shows the source line
// with the offending text marked, then the message:
//
//   TOML parse error at line 2, column 18
//     |
//   2 | max_iterations = -1
//     |                  ^^
//   invalid value: integer `-1`, expected usize
//
// A fault with no position (a value built in code rather than parsed, or a
// writer fault) shows the message, then "in `a.b`" naming the dotted key when
// there is one. CoreError::toml_error wraps a failure, and its display then
// reads "TOML parse error: " followed by this report.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/core_error.hpp"
#include "errors/error_source.hpp"
#include "toml/value.hpp"

namespace tarnwick::toml {

class TomlFailure final : public ErrorSource {
 public:
  // A fault at `span` of `source`; `source` is read now and not kept.
  static TomlFailure at(std::string_view source, Span span, std::string message);
  // A fault without a position; `key_path` may be empty.
  static TomlFailure unplaced(std::string message, std::string key_path = {});

  std::string display() const override;
  std::string debug() const override;

  // The message alone, e.g. "missing field `api_base`".
  const std::string& message() const { return message_; }
  bool has_position() const { return line_ != 0; }
  // 1-based; the column counts characters, not bytes. 0 without a position.
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  const std::string& key_path() const { return key_path_; }

 private:
  TomlFailure() = default;

  std::string message_;
  std::string key_path_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
  std::string source_line_;  // without its line ending
  std::string marker_;       // the line under source_line_, up to the last caret
};

// The failure as a CoreError of kind TomlError.
CoreError to_core_error(TomlFailure failure);

}  // namespace tarnwick::toml
