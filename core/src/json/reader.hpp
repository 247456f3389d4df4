// Reader: a strict, single-pass cursor over JSON text (RFC 8259).
//
// The record readers of json/codec.hpp drive it token by token, so a record is
// filled straight from the bytes without an intermediate document. Anyone may
// use it for a shape the declarations cannot express; most code should call
// json::read<T> (json/json.hpp) instead.
//
// Protocol: every operation returns false once a fault is found; the reader
// then holds the failure (`take_failure`) and must not be used further. A
// fault's position is the last byte consumed when it was found, so operations
// consume an offending byte before they fail.
//
// Not thread-safe; the text must outlive the reader, and views handed out point
// into the text or into the reader's own scratch buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "json/failure.hpp"

namespace tarnwick::json {

// The deepest nesting of arrays and objects a text may have; the container
// that would open level 129 fails with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

// One number as written, checked against the JSON grammar.
struct Number {
  std::string_view text;
  bool integer = true;  // no fraction and no exponent
  bool negative = false;
  bool fits_u64 = true;  // integer only: the magnitude fits in 64 bits
  std::uint64_t magnitude = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text);

  // Result of one step through an array or an object.
  enum class Step : std::uint8_t { item, end, fail };

  // A place to come back to (a tagged object whose tag is not its first key).
  struct Mark {
    const char* at;
    int depth;
  };

  void skip_whitespace() {
    while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\r' || *cur_ == '\t'))
      ++cur_;
  }
  // The next byte (no whitespace skipping), or -1 at the end.
  int peek() const { return cur_ == end_ ? -1 : static_cast<unsigned char>(*cur_); }
  std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }
  Mark mark() const { return {cur_, depth_}; }
  void reset(Mark mark) { cur_ = mark.at, depth_ = mark.depth; }

  // Containers. `begin_object`/`begin_array` expect the cursor on the bracket.
  bool begin_object() { return open(); }
  bool begin_array() { return open(); }
  // Moves to the next member: `first` is true right after "{" and is cleared.
  // On `item`, `key` holds the decoded key (valid until the next key is read)
  // and the cursor stands after its closing quote; call `colon` next. On `end`
  // the closing brace has been consumed.
  Step next_member(bool& first, std::string_view& key);
  bool colon();
  // Moves to the next element: on `item` the cursor is at the element's value.
  Step next_element(bool& first);

  // Values. Those that take the value's first byte as given (string, number,
  // null) expect the caller to have skipped whitespace and peeked at it; the
  // others skip whitespace themselves and fail with "invalid type" on a value
  // of another JSON type.
  // A string; the cursor is on its quotation mark.
  bool read_string(std::string& out);
  // As read_string, but a string without escapes is returned as a view into
  // the text; one with escapes is decoded into scratch space that the next
  // call reuses.
  bool read_string_view(std::string_view& out);
  // A number; the cursor is on its "-" or first digit.
  bool read_number(Number& out);
  // The literal null; the cursor is on its "n".
  bool read_null();
  // A non-negative integer up to `max`; `expected` names the type in messages
  // ("u64"). A fraction fails with "invalid type: floating point", a value out
  // of range with "invalid value: integer `{}`, expected {}".
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                   std::string_view expected);
  // Any number; one beyond the range of a double fails with "number out of
  // range", one too small for it reads as zero.
  bool read_double(double& out);
  bool read_bool(bool& out);
  // Any value into a generic JSON value, with the same strictness (a key given
  // twice fails with "duplicate field `{}`").
  bool read_value(nlohmann::ordered_json& out);
  // Consumes one whole value, checking it as strictly as reading it would.
  bool skip_value();

  // Faults.
  // The next value has the wrong JSON type: consumes it and fails with
  // "invalid type: {found}, expected {expected}", or with the syntax error met
  // while looking at it.
  bool invalid_type(std::string_view expected);
  // Fails at the current position (the last consumed byte).
  bool fail(std::string message);
  bool fail_duplicate(std::string_view key);
  bool fail_unknown_variant(std::string_view found, const std::string_view* names,
                            std::size_t count);
  // After the top-level value: nothing but whitespace may follow.
  bool finish();

  // The failure of the last operation that returned false.
  JsonFailure take_failure();

 private:
  bool open();
  // What the next value is, judged by its first byte after whitespace.
  enum class Start : std::uint8_t {
    end,
    string,
    object,
    array,
    literal_true,
    literal_false,
    null,
    number,
    other
  };
  Start next_start();
  // What tells arrays and objects apart when stepping through them.
  struct Container {
    char close;
    std::string_view eof;              // at the end of the text instead of an item
    std::string_view no_separator;     // an item not preceded by a comma
    std::string_view eof_after_comma;  // at the end of the text after a comma
  };
  Step next_item(bool& first, const Container& container);
  bool fail_next(std::string message);  // consumes the offending byte, then fails
  bool literal(std::string_view word);
  // Reads the string at the cursor: `skip` only checks it, `decode` appends
  // its text to `out`, `view` sets `view` to the raw bytes when there is no
  // escape and otherwise decodes into `out` and views that.
  enum class Scan : std::uint8_t { skip, decode, view };
  template <Scan kMode>
  bool scan_string(std::string* out, std::string_view* view);
  // The escape at `p` that is not a one-character one: \uXXXX (with its
  // surrogate pair) or a fault.
  const char* escape(const char* p, std::string* out);
  bool read_hex4(const char*& p, char32_t& out);
  bool read_object_value(nlohmann::ordered_json& out);
  bool number_to_double(const Number& number, double& out);

  const char* begin_;
  const char* cur_;
  const char* end_;
  int depth_ = 0;
  std::string key_scratch_;
  std::string value_scratch_;
  std::string message_;
  std::size_t fault_end_ = 0;
};

}  // namespace tarnwick::json
