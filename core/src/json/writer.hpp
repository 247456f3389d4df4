// Writer: exact JSON output, compact or pretty, for the record writers of
// json/codec.hpp and for generic values.
//
// Forms: compact has no whitespace outside strings; pretty indents by two
// spaces per level, writes a member as "key": value, puts each member and
// element on its own line, writes empty containers as "[]" and "{}", and ends
// without a line break.
//
// Strings: the quotation mark and the backslash are escaped with a backslash;
// U+0008, U+0009, U+000A, U+000C and U+000D as \b \t \n \f \r; the other
// characters below U+0020 as \u00XX with lower-case hexadecimal digits; every
// other character ("/" and non-ASCII included) as itself. Text that is not
// valid UTF-8 never fails: each maximal invalid sequence is written as U+FFFD.
//
// Numbers: integers in decimal; floating-point values in the shortest form that
// reads back to the same value, with ".0" added when that form looks like an
// integer, and null for NaN and infinities.
//
// The only failure is one a caller reports with `fail` (a value that has no
// JSON form); the first one is kept and later output is meaningless.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/failure.hpp"

namespace tarnwick::json {

enum class Style : std::uint8_t { compact, pretty };

// Appends `text` as a quoted JSON string with the escapes above.
void append_quoted(std::string& out, std::string_view text);
// Appends `before`, `text` as above, then `after`: one copy in all when the
// text needs no escape (a streamed chunk inside its message).
void append_quoted(std::string& out, std::string_view before, std::string_view text, std::string_view after);

class Writer {
 public:
  // Appends to `out`, which must outlive the writer.
  Writer(std::string& out, Style style) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next member's key; its value follows with one of the value calls.
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void floating(double value);
  void value(const nlohmann::ordered_json& value);

  void fail(std::string message);
  bool failed() const { return failure_.has_value(); }
  JsonFailure take_failure() { return std::move(*failure_); }

 private:
  struct Level {
    bool array;
    bool empty;
  };
  void before_value();
  void new_line();

  std::string& out_;
  Style style_;
  std::vector<Level> levels_;
  std::optional<JsonFailure> failure_;
};

}  // namespace tarnwick::json
