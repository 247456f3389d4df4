/*
 * Parses JSON text in one forward pass, with a single cursor `cur_` shared by the scalar readers,
 * the container steps and the skipper. The first byte of a value selects its reader through
 * next_start(). Containers go through open(), then next_member() or next_element() until the
 * closing bracket, with colon() between key and value. A failure stores its message and offset and
 * returns false; callers must pass that up at once, since a later failure would overwrite it.
 * take_failure() turns the offset into a line and column afterwards.
 */
#include "json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "json/utf8.hpp"
#include "json/writer.hpp"

namespace tarnwick::json {

namespace {

constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The character each one-character escape stands for; 0 for the others.
constexpr auto kSimpleEscapes = [] {
  std::array<char, 256> table{};
  table['"'] = '"', table['\\'] = '\\', table['/'] = '/', table['b'] = '\b';
  table['f'] = '\f', table['n'] = '\n', table['r'] = '\r', table['t'] = '\t';
  return table;
}();

// Returns -1 for a byte that is no hex digit, which read_hex4() reports as an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The closing quotation mark of the string whose escape starts at `p` (its
// backslash), or `end` when there is none. Only a bound for reserving: the
// string is checked as it is decoded.
const char* closing_quote(const char* p, const char* end) {
  for (;;) {
    const void* found = std::memchr(p, '"', static_cast<std::size_t>(end - p));
    if (found == nullptr) return end;
    const char* quote = static_cast<const char*>(found);
    // `p` starts an escape, so the backslashes right before the quote pair up
    // from the first one: an odd count escapes it.
    const char* backslashes = quote;
    while (backslashes != p && backslashes[-1] == '\\') --backslashes;
    // In `\"` one backslash precedes the quote, so it is escaped and the search resumes after it;
    // in `\\"` the two form a pair and the quote closes the string.
    if ((quote - backslashes) % 2 == 0) return quote;
    p = quote + 1;
  }
}

// Whether a number that does not fit a double is too small rather than too
// large: the decimal exponent of its first significant digit is negative.
bool underflows(std::string_view text) {
  // Expects text that read_number() has accepted, so there is a digit after the sign and after any
  // `e`, and the indexing needs no further checks. 1e-400 gives lead 1 and exponent -400, a sum of
  // -399, so it underflows; 1e400 gives 401 and does not.
  std::size_t i = text[0] == '-' ? 1 : 0;
  long long lead = 0;  // decimal exponent of the first significant digit, plus one
  if (text[i] == '0') {
    ++i;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] == '0') ++i, --lead;
    }
  } else {
    while (i < text.size() && is_digit(text[i])) ++i, ++lead;
  }
  const std::size_t e = text.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t j = e + 1;
    const bool negative = text[j] == '-';
    if (text[j] == '-' || text[j] == '+') ++j;
    // Stopping once the exponent reaches a billion keeps a very long run of exponent digits from
    // overflowing `exponent`.
    for (; j < text.size() && exponent < 1'000'000'000; ++j)
      exponent = exponent * 10 + (text[j] - '0');
    if (negative) exponent = -exponent;
  }
  return exponent + lead <= 0;
}

}  // namespace

// Only pointers into the text are kept, so its bytes must outlive the reader and the views it
// hands out.
Reader::Reader(std::string_view text)
    : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

// Moves the message out, so a failure can be taken once. Lines are counted only here, which spares
// the reading itself any position upkeep.
JsonFailure Reader::take_failure() {
  const std::string_view consumed(begin_, fault_end_);
  const auto line =
      1 + static_cast<std::size_t>(std::count(consumed.begin(), consumed.end(), '\n'));
  const std::size_t last_break = consumed.rfind('\n');
  const std::size_t column =
      last_break == std::string_view::npos ? fault_end_ : fault_end_ - last_break - 1;
  return JsonFailure(std::move(message_), line, column);
}

// Returns false so that callers can report and leave in one statement. The position is wherever
// the cursor stands now, so `cur_` must be moved to the end of the faulty bytes first.
bool Reader::fail(std::string message) {
  message_ = std::move(message);
  fault_end_ = offset();
  return false;
}

// Consumes the offending byte before failing, so the reported column is that of the byte itself.
// At the end of the text there is none to consume.
bool Reader::fail_next(std::string message) {
  if (cur_ != end_) ++cur_;
  return fail(std::move(message));
}

// Called once the key has been scanned, this places the fault at the key's closing quotation mark.
bool Reader::fail_duplicate(std::string_view key) {
  return fail(fmt::format("duplicate field `{}`", key));
}

bool Reader::fail_unknown_variant(std::string_view found, const std::string_view* names,
                                  std::size_t count) {
  std::string message = fmt::format("unknown variant `{}`, ", found);
  if (count == 0) {
    message += "there are no variants";
  } else if (count == 1) {
    message += fmt::format("expected `{}`", names[0]);
  } else {
    message += "expected one of ";
    for (std::size_t i = 0; i < count; ++i)
      message += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  }
  return fail(std::move(message));
}

// Must follow the top-level value: reading a value stops right behind it, so in `1 2` only this
// check notices the second number.
bool Reader::finish() {
  skip_whitespace();
  if (cur_ != end_) return fail_next("trailing characters");
  return true;
}

// Expects the cursor on the opening bracket. The matching decrement is in next_item() when it
// meets the closing bracket, so a container has to be read through to its end for the depth to
// balance.
bool Reader::open() {
  ++cur_;
  // This bound also limits the recursion of skip_value() and read_value(), which call themselves
  // for each nested value.
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  return true;
}

// Shared step of objects and arrays. On Step::item the cursor is on the first byte of the item,
// which has not been checked; on Step::end the closing bracket is consumed. `first` starts as true
// and tells whether a comma is due.
Reader::Step Reader::next_item(bool& first, const Container& container) {
  skip_whitespace();
  // fail() returns a bool, so the comma operator discards it and yields the step instead.
  if (cur_ == end_) return fail(std::string(container.eof)), Step::fail;
  if (*cur_ == container.close) {
    ++cur_;
    --depth_;
    first = false;
    return Step::end;
  }
  // No comma is expected before the first item. In `[,1]` the comma is therefore handed on as the
  // item, and the value reader rejects it.
  if (first) {
    first = false;
    return Step::item;
  }
  if (*cur_ != ',') return fail_next(std::string(container.no_separator)), Step::fail;
  ++cur_;
  skip_whitespace();
  if (cur_ == end_) return fail(std::string(container.eof_after_comma)), Step::fail;
  // Without this check `[1,]` would hand the bracket to the value reader and be reported as a
  // missing value.
  if (*cur_ == container.close) return fail_next("trailing comma"), Step::fail;
  return Step::item;
}

// `key` points into the text or, if the key has escapes, into `key_scratch_`. The next key with
// escapes overwrites that buffer, nested objects included, so a caller that needs the key longer
// must copy it before reading the value.
Reader::Step Reader::next_member(bool& first, std::string_view& key) {
  static constexpr Container kObject{'}', "EOF while parsing an object", "expected `,` or `}`",
                                     "EOF while parsing an object"};
  const Step step = next_item(first, kObject);
  if (step != Step::item) return step;
  if (*cur_ != '"') return fail_next("key must be a string"), Step::fail;
  if (!scan_string<Scan::view>(&key_scratch_, &key)) return Step::fail;
  return Step::item;
}

bool Reader::colon() {
  skip_whitespace();
  if (cur_ == end_) return fail("EOF while parsing an object");
  if (*cur_ != ':') return fail_next("expected `:`");
  ++cur_;
  return true;
}

// Differs from objects after a comma: `[1,` at the end of the text is reported as a missing value,
// not as an unfinished list.
Reader::Step Reader::next_element(bool& first) {
  static constexpr Container kArray{']', "EOF while parsing a list", "expected `,` or `]`",
                                    "EOF while parsing a value"};
  return next_item(first, kArray);
}

// Expects the cursor on the opening quotation mark. The three modes make the same checks: `skip`
// stores nothing, `decode` appends to `out`, and `view` points into the text and uses `out` only
// once an escape is met. `cur_` moves when the string ends or fails; until then `p` does the
// walking.
template <Reader::Scan kMode>
bool Reader::scan_string(std::string* out, std::string_view* view) {
  const char* const start = cur_ + 1;
  const char* p = start;
  const char* run = start;  // first byte not yet copied to `out`
  bool escaped = false;
  for (;;) {
    p = utf8::find_special(p, end_);
    if (p == end_) {
      cur_ = end_;
      return fail("EOF while parsing a string");
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if constexpr (kMode == Scan::view) {
        if (!escaped) {
          *view = std::string_view(start, static_cast<std::size_t>(p - start));
        } else {
          // Copies the stretch since the last escape; the view is taken after this append because
          // growing the string could move its buffer.
          out->append(run, static_cast<std::size_t>(p - run));
          *view = *out;
        }
      } else if constexpr (kMode == Scan::decode) {
        out->append(run, static_cast<std::size_t>(p - run));
      }
      cur_ = p + 1;
      return true;
    }
    if (c >= 0x80) {
      const utf8::Sequence sequence = utf8::check_sequence(p, end_);
      if (!sequence.valid) {
        // A sequence cut off by the end of the text counts as an unfinished string; otherwise the
        // fault is placed on the byte that breaks the sequence.
        const char* bad = p + sequence.error_at;
        if (bad == end_) {
          cur_ = end_;
          return fail("EOF while parsing a string");
        }
        cur_ = bad + 1;
        return fail("invalid unicode code point");
      }
      // `run` stays where it is, so valid multi-byte characters are copied later together with the
      // plain bytes around them.
      p += sequence.length;
      continue;
    }
    // Quotation marks and bytes from 0x80 are handled above, so whatever is not a backslash here
    // is reported as a control character.
    if (c != '\\') {
      cur_ = p + 1;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if constexpr (kMode != Scan::skip) {
      if (!escaped) {
        escaped = true;
        // In `view` mode the scratch buffer still holds an earlier string. In `decode` mode the
        // caller has prepared `out`, and clearing is left to read_string().
        if constexpr (kMode == Scan::view) out->clear();
        // Escapes only shrink when decoded, so the raw length is enough room:
        // the string then grows in place instead of being moved to a larger
        // allocation at some escape (a new block and a copy of all before it).
        out->reserve(out->size() + static_cast<std::size_t>(closing_quote(p, end_) - run));
      }
      out->append(run, static_cast<std::size_t>(p - run));
    }
    // A backslash as the last byte also gives 0, so escape() reports the end of the text.
    if (const char plain = p + 1 != end_ ? kSimpleEscapes[static_cast<unsigned char>(p[1])] : 0;
        plain != 0) {
      if constexpr (kMode != Scan::skip) out->push_back(plain);
      p += 2;
    } else {
      p = escape(p, kMode == Scan::skip ? nullptr : out);
      if (p == nullptr) return false;
    }
    // The next stretch to copy begins behind the escape, so its raw bytes never reach `out`.
    run = p;
  }
}

// The template body is in this source file, so other sources can link only to the modes
// instantiated here.
template bool Reader::scan_string<Reader::Scan::skip>(std::string*, std::string_view*);
template bool Reader::scan_string<Reader::Scan::decode>(std::string*, std::string_view*);
template bool Reader::scan_string<Reader::Scan::view>(std::string*, std::string_view*);

// Advances `p` past four hex digits: `00e9` gives 0xE9. On failure it has already set the cursor
// and message, so callers just return.
bool Reader::read_hex4(const char*& p, char32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i, ++p) {
    if (p == end_) {
      cur_ = end_;
      return fail("EOF while parsing a string");
    }
    const int digit = hex_value(*p);
    if (digit < 0) {
      cur_ = p + 1;
      return fail("invalid escape");
    }
    out = out * 16 + static_cast<char32_t>(digit);
  }
  return true;
}

const char* Reader::escape(const char* p, std::string* out) {
  // A failure stops the reader; nullptr tells the caller so.
  auto failed = [&](const char* consumed_to, const char* message) -> const char* {
    cur_ = consumed_to;
    fail(message);
    return nullptr;
  };
  ++p;  // the backslash
  if (p == end_) return failed(end_, "EOF while parsing a string");
  if (*p != 'u') return failed(p + 1, "invalid escape");
  ++p;
  char32_t cp;
  if (!read_hex4(p, cp)) return nullptr;
  // A trailing surrogate is valid only behind a leading one, and that pair is consumed further
  // down, so one met here stands alone.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return failed(p, "invalid unicode code point");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A leading surrogate must be followed at once by an escaped trailing one.
    for (const char expected : {'\\', 'u'}) {
      if (p == end_) return failed(end_, "EOF while parsing a string");
      if (*p != expected) return failed(p + 1, "unexpected end of hex escape");
      ++p;
    }
    char32_t low;
    if (!read_hex4(p, low)) return nullptr;
    if (low < 0xDC00 || low > 0xDFFF) return failed(p, "lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out != nullptr) utf8::append_code_point(*out, cp);
  return p;
}

// On failure `out` may hold the part decoded so far.
bool Reader::read_string(std::string& out) {
  out.clear();
  return scan_string<Scan::decode>(&out, nullptr);
}

// A value has its own scratch buffer, so reading it leaves the key from next_member() intact. The
// view lasts until the next string with escapes is read this way.
bool Reader::read_string_view(std::string_view& out) {
  return scan_string<Scan::view>(&value_scratch_, &out);
}

// The caller must have seen Start::number, since the first byte is read without an end check. The
// number is checked against the JSON grammar and split into sign, magnitude and text; range checks
// are left to the callers.
bool Reader::read_number(Number& out) {
  const char* p = cur_;
  out = Number{};
  auto digit_expected = [&](const char* at) {
    if (at == end_) {
      cur_ = end_;
      return fail("EOF while parsing a value");
    }
    cur_ = at + 1;
    return fail("invalid number");
  };
  if (*p == '-') {
    out.negative = true;
    ++p;
    if (p == end_ || !is_digit(*p)) return digit_expected(p);
  }
  if (*p == '0') {
    ++p;
    // A leading zero must stand alone: `012` fails on the 1.
    if (p != end_ && is_digit(*p)) return digit_expected(p);
  } else {
    std::uint64_t value = 0;
    bool fits = true;
    for (; p != end_ && is_digit(*p); ++p) {
      const auto d = static_cast<std::uint64_t>(*p - '0');
      // Tests before multiplying whether value * 10 + d would exceed the maximum. After
      // 1844674407370955161 a final 5 still fits and a 6 does not. Later digits may wrap `value`,
      // but `fits` stays false and the result is dropped.
      if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fits = false;
      value = value * 10 + d;
    }
    out.magnitude = fits ? value : 0;
    out.fits_u64 = fits;
  }
  if (p != end_ && *p == '.') {
    // The form decides, not the value: `1.0` and `1e3` are not integers, and the integer readers
    // refuse them.
    out.integer = false;
    ++p;
    if (p == end_ || !is_digit(*p)) return digit_expected(p);
    while (p != end_ && is_digit(*p)) ++p;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    out.integer = false;
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !is_digit(*p)) return digit_expected(p);
    while (p != end_ && is_digit(*p)) ++p;
  }
  out.text = std::string_view(cur_, static_cast<std::size_t>(p - cur_));
  cur_ = p;
  return true;
}

bool Reader::number_to_double(const Number& number, double& out) {
  // A double holds every integer up to 2^53 exactly, so the cast needs no rounding and the text
  // need not be parsed again. `-0` becomes -0.0 here.
  if (number.integer && number.fits_u64 && number.magnitude <= (std::uint64_t{1} << 53)) {
    const auto value = static_cast<double>(number.magnitude);
    out = number.negative ? -value : value;
    return true;
  }
  const auto [end, ec] =
      std::from_chars(number.text.data(), number.text.data() + number.text.size(), out);
  if (ec == std::errc() && end == number.text.data() + number.text.size()) return true;
  // from_chars reports too large and too small alike and leaves `out` untouched, so the two are
  // told apart here: 1e-400 becomes zero, 1e400 fails.
  if (ec == std::errc::result_out_of_range && underflows(number.text)) {
    out = number.negative ? -0.0 : 0.0;
    return true;
  }
  return fail("number out of range");
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  if (next_start() != Start::number) return invalid_type(expected);
  Number number;
  if (!read_number(number)) return false;
  if (!number.integer) {
    return fail(
        fmt::format("invalid type: floating point `{}`, expected {}", number.text, expected));
  }
  // `-0` passes as 0. `fits_u64` must be tested as well, because a number too long for 64 bits has
  // its magnitude set to 0.
  if ((number.negative && number.magnitude != 0) || !number.fits_u64 || number.magnitude > max) {
    return fail(fmt::format("invalid value: integer `{}`, expected {}", number.text, expected));
  }
  out = number.magnitude;
  return true;
}

bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                         std::string_view expected) {
  if (next_start() != Start::number) return invalid_type(expected);
  Number number;
  if (!read_number(number)) return false;
  if (!number.integer) {
    return fail(
        fmt::format("invalid type: floating point `{}`, expected {}", number.text, expected));
  }
  // Adding 1 before negating avoids overflow at the smallest 64-bit value. For a minimum of -128
  // this is 127 + 1 = 128, the largest magnitude allowed behind a minus sign.
  const std::uint64_t limit = number.negative ? static_cast<std::uint64_t>(-(min + 1)) + 1
                                              : static_cast<std::uint64_t>(max);
  if (!number.fits_u64 || number.magnitude > limit) {
    return fail(fmt::format("invalid value: integer `{}`, expected {}", number.text, expected));
  }
  // Two's complement negation of the magnitude also covers the minimum.
  out = number.negative ? static_cast<std::int64_t>(~number.magnitude + 1)
                        : static_cast<std::int64_t>(number.magnitude);
  return true;
}

bool Reader::read_double(double& out) {
  if (next_start() != Start::number) return invalid_type("f64");
  Number number;
  return read_number(number) && number_to_double(number, out);
}

// Compares byte by byte so that a cut-off word such as `nul` reports the end of the text, while
// `nulx` fails at the x. What follows the word is not looked at; the caller's next step does that.
bool Reader::literal(std::string_view word) {
  for (const char c : word) {
    if (cur_ == end_) return fail("EOF while parsing a value");
    if (*cur_ != c) return fail_next("expected value");
    ++cur_;
  }
  return true;
}

// Consumes whitespace only, so calling it again gives the same answer; invalid_type() relies on
// that when it classifies the value anew.
Reader::Start Reader::next_start() {
  static constexpr auto kStarts = [] {
    std::array<Start, 256> table;
    table.fill(Start::other);
    table['"'] = Start::string, table['{'] = Start::object, table['['] = Start::array;
    table['t'] = Start::literal_true, table['f'] = Start::literal_false, table['n'] = Start::null;
    table['-'] = Start::number;
    for (int digit = '0'; digit <= '9'; ++digit) table[digit] = Start::number;
    return table;
  }();
  skip_whitespace();
  // Without the cast, bytes from 0x80 could become negative indexes where char is signed.
  return cur_ == end_ ? Start::end : kStarts[static_cast<unsigned char>(*cur_)];
}

bool Reader::read_bool(bool& out) {
  const Start start = next_start();
  if (start != Start::literal_true && start != Start::literal_false)
    return invalid_type("a boolean");
  out = start == Start::literal_true;
  // Only the first letter has been seen so far; this checks the rest, so `out` is already set when
  // a misspelt word fails.
  return literal(out ? "true" : "false");
}

// Skips no whitespace, unlike read_bool(), so the caller calls next_start() first.
bool Reader::read_null() { return literal("null"); }

// Always returns false. It reads the value it complains about, so the position falls behind a
// scalar, and a malformed scalar reports its own fault instead of the type mismatch.
bool Reader::invalid_type(std::string_view expected) {
  std::string found;
  switch (next_start()) {
    case Start::end:
      return fail("EOF while parsing a value");
    case Start::string: {
      std::string text;
      if (!read_string(text)) return false;
      found = "string ";
      append_quoted(found, text);
      break;
    }
    case Start::array:
      // Only the opening bracket is consumed, so the fault is placed there and the contents go
      // unchecked.
      ++cur_;
      found = "sequence";
      break;
    case Start::object:
      ++cur_;
      found = "map";
      break;
    case Start::literal_true:
      if (!literal("true")) return false;
      found = "boolean `true`";
      break;
    case Start::literal_false:
      if (!literal("false")) return false;
      found = "boolean `false`";
      break;
    case Start::null:
      if (!literal("null")) return false;
      found = "null";
      break;
    case Start::number: {
      Number number;
      if (!read_number(number)) return false;
      found = fmt::format("{} `{}`", number.integer ? "integer" : "floating point", number.text);
      break;
    }
    case Start::other:
      return fail_next("expected value");
  }
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Checks the grammar of the value it passes over, strings included, but neither repeated keys nor
// number ranges: `1e400` is skipped without a failure.
bool Reader::skip_value() {
  switch (next_start()) {
    case Start::end:
      return fail("EOF while parsing a value");
    case Start::string:
      return scan_string<Scan::skip>(nullptr, nullptr);
    case Start::object: {
      if (!open()) return false;
      bool first = true;
      std::string_view key;
      for (;;) {
        const Step step = next_member(first, key);
        // Step::end means the object closed properly; Step::fail has already recorded its message.
        if (step != Step::item) return step == Step::end;
        if (!colon() || !skip_value()) return false;
      }
    }
    case Start::array: {
      if (!open()) return false;
      bool first = true;
      for (;;) {
        const Step step = next_element(first);
        if (step != Step::item) return step == Step::end;
        if (!skip_value()) return false;
      }
    }
    case Start::literal_true:
      return literal("true");
    case Start::literal_false:
      return literal("false");
    case Start::null:
      return literal("null");
    case Start::number: {
      Number number;
      return read_number(number);
    }
    case Start::other:
      break;
  }
  return fail_next("expected value");
}

// Expects the cursor on the opening brace. On failure `out` keeps the members read so far.
bool Reader::read_object_value(nlohmann::ordered_json& out) {
  if (!open()) return false;
  out = nlohmann::ordered_json::object();
  // Works on the underlying vector, because inserting through ordered_json would search the
  // earlier keys again for each new member.
  auto& members = static_cast<nlohmann::ordered_json::object_t::Container&>(
      *out.get_ptr<nlohmann::ordered_json::object_t*>());
  // Small objects are searched in place; a large one gets a set of its keys.
  constexpr std::size_t kLinearLimit = 16;
  std::unordered_set<std::string> keys;
  bool first = true;
  std::string_view key;
  for (;;) {
    const Step step = next_member(first, key);
    if (step != Step::item) return step == Step::end;
    bool duplicate;
    if (members.size() < kLinearLimit) {
      duplicate = std::any_of(members.begin(), members.end(),
                              [&](const auto& m) { return m.first == key; });
    } else {
      // Runs once, when the 17th key arrives: the 16 earlier keys are copied in, and from then on
      // each new key is added by the emplace below.
      if (keys.empty()) {
        for (const auto& m : members) keys.insert(m.first);
      }
      duplicate = !keys.emplace(key).second;
    }
    if (duplicate) return fail_duplicate(key);
    if (!colon()) return false;
    // Copies the key before its value is read, since a nested object may overwrite the buffer
    // behind `key`. The value starts as null and is filled in place.
    members.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                         std::forward_as_tuple());
    if (!read_value(members.back().second)) return false;
  }
}

bool Reader::read_value(nlohmann::ordered_json& out) {
  switch (next_start()) {
    case Start::end:
      return fail("EOF while parsing a value");
    case Start::string: {
      std::string text;
      if (!read_string(text)) return false;
      out = std::move(text);
      return true;
    }
    case Start::object:
      return read_object_value(out);
    case Start::array: {
      if (!open()) return false;
      out = nlohmann::ordered_json::array();
      auto& elements = *out.get_ptr<nlohmann::ordered_json::array_t*>();
      bool first = true;
      for (;;) {
        const Step step = next_element(first);
        if (step != Step::item) return step == Step::end;
        // Appends a null element and reads straight into it, which avoids building the value
        // elsewhere and moving it.
        if (!read_value(elements.emplace_back())) return false;
      }
    }
    case Start::literal_true:
      out = true;
      return literal("true");
    case Start::literal_false:
      out = false;
      return literal("false");
    case Start::null:
      out = nullptr;
      return literal("null");
    case Start::number: {
      Number number;
      if (!read_number(number)) return false;
      // The magnitude of the smallest signed 64-bit integer: -9223372036854775808 is still stored
      // as an integer, while -9223372036854775809 becomes a double.
      constexpr std::uint64_t kMinSignedMagnitude = std::uint64_t{1} << 63;
      if (number.integer && number.fits_u64 && !number.negative) {
        out = number.magnitude;
      } else if (number.integer && number.fits_u64 && number.magnitude <= kMinSignedMagnitude) {
        // Negating in unsigned arithmetic also works for 2^63, whose positive value has no signed
        // 64-bit form.
        out = static_cast<std::int64_t>(~number.magnitude + 1);
      } else {
        // Fractions, exponents and integers beyond 64 bits become doubles.
        double value;
        if (!number_to_double(number, value)) return false;
        out = value;
      }
      return true;
    }
    case Start::other:
      break;
  }
  return fail_next("expected value");
}

}  // namespace tarnwick::json
