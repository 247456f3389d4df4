/*
 * Turns TOML text into a tree of tables and values in one forward pass, with no separate token
 * stage. The text is checked as UTF-8 and copied into the document, and a cursor then walks that
 * copy, line by line at the top and recursively inside values. A header picks the table that the
 * following key lines write to, and a table's origin decides what later lines may still add to it.
 * The first fault is stored with its place, and false returns carry it out and end the run.
 */
#include "toml/reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "text/utf8.hpp"

namespace tarnwick::toml {

namespace {

using Origin = Table::Origin;

// One segment of a dotted key. The text has quotes and escapes resolved while the span covers the
// source form, so `"a.b".c` gives the two parts `a.b` and `c`.
struct KeyPart {
  std::string text;
  Span span;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}
// The control characters that no string or comment may hold raw.
bool is_control(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7F;
}
// The 99 lies above the radixes in use, so a single `>= radix` test rejects both a non-digit and a
// digit too large, such as "8" in an octal number.
int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Expects the lead byte of a well-formed character. The UTF-8 check in `parse` provides that as
// long as the cursor stands on a character boundary.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

// The caller has ruled out surrogates and values above U+10FFFF. U+00E9 takes the second branch:
// 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Digits of the given radix with single underscores between them.
bool valid_digits(std::string_view digits, int radix) {
  if (digits.empty() || digits.front() == '_' || digits.back() == '_') return false;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == '_') {
      // Reading one past `i` stays inside the text because the last character is known not to be
      // an underscore.
      if (digits[i + 1] == '_') return false;
    } else if (digit_value(digits[i]) >= radix) {
      return false;
    }
  }
  return true;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must already be within 1..12, since it indexes the table directly.
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Holds the state of one run: a view of the source, which must outlive the parser, a cursor that
// moves forward only, the path of the open section for messages, and the first fault.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  bool run(Table& root);
  // Call this only after `run` has returned false. The optional is dereferenced unchecked, so a
  // new path that returns false out of `run` has to record a fault first.
  TomlFailure take_failure() { return std::move(*failure_); }

 private:
  bool eof() const { return pos_ >= src_.size(); }
  // Past the end this gives NUL, which spares callers a bounds check but looks like a real NUL
  // byte in the text; where the difference matters, `eof` has to be asked.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0';
  }
  // `substr` throws for a start beyond the end, so the cursor may reach `src_.size()` but not pass
  // it.
  bool starts_with(std::string_view text) const { return src_.substr(pos_).starts_with(text); }

  bool fail(std::size_t begin, std::size_t end, std::string message) {
    // A later fault does not replace the first. The constant false lets callers record and leave
    // in one `return fail(...)`.
    if (!failure_) failure_ = TomlFailure::at(src_, Span{begin, end}, std::move(message));
    return false;
  }
  bool fail(Span span, std::string message) {
    return fail(span.begin, span.end, std::move(message));
  }
  // A fault at the character under the cursor.
  bool fail_here(std::string message) {
    // Spans the whole character, so a multi-byte one is not cut in the report; at the end of the
    // input the span is empty.
    std::size_t end = eof() ? pos_ : pos_ + utf8_length(static_cast<unsigned char>(src_[pos_]));
    return fail(pos_, end, std::move(message));
  }

  // A raw control character under the cursor.
  bool fail_control(std::string_view rule) {
    return fail_here(
        fmt::format("control character U+{:04X} {}", static_cast<unsigned char>(peek()), rule));
  }

  void skip_whitespace() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }
  // Consumes a line ending if one is under the cursor.
  bool take_newline(bool& taken);
  bool skip_comment();
  // Whitespace, comments and line endings, as arrays and inline tables allow.
  bool skip_trivia();
  bool end_of_line();

  bool key(std::vector<KeyPart>& parts);
  bool header(Table& root, Table*& section, std::size_t& section_depth);
  // `base` is the path of `section`, for messages.
  bool key_value(Table& section, const std::vector<std::string>& base, std::size_t section_depth);

  bool value(Value& out, std::size_t depth);
  bool single_line_string(std::string& out, char quote);
  bool multiline_string(std::string& out, char quote);
  bool escape(std::string& out);
  // The items of an array or inline table, from the opening bracket under
  // the cursor to the closing one: separated by commas, with newlines,
  // comments and a trailing comma allowed (inline tables too, since 1.1).
  template <typename Item>
  bool bracketed(std::size_t depth, char close, std::string_view what, std::string_view item_name,
                 Item&& item) {
    std::size_t begin = pos_++;
    // Checked before the first item is read, which bounds the recursion through nested values and
    // so the stack it uses.
    if (depth > kMaxDepth) return fail(begin, pos_, "values nested too deeply");
    while (true) {
      if (!skip_trivia()) return false;
      // Testing for the bracket at the top of the loop is what permits both an empty list and a
      // trailing comma. In `[,]` the comma is neither, so the item reader refuses it.
      if (peek() == close) break;
      if (!item() || !skip_trivia()) return false;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == close) break;
      // Input that ends after an item is reported at the opening bracket. If it ends where an item
      // should start, as in `[1,`, the item reader reports that instead.
      if (eof()) return fail(begin, begin + 1, fmt::format("unterminated {}", what));
      return fail_here(fmt::format("expected `,` or `{}` after {}", close, item_name));
    }
    ++pos_;
    return true;
  }
  bool array(Value& out, std::size_t depth);
  bool inline_table(Value& out, std::size_t depth);
  bool number_or_datetime(Value& out);
  bool number(Value& out, std::size_t begin);
  bool datetime(Value& out, std::size_t begin);
  bool two_digits(int& out);
  bool time_of_day(Datetime& out);

  std::string_view src_;
  std::size_t pos_ = 0;
  std::vector<std::string> section_path_;
  std::optional<TomlFailure> failure_;
};

// The result and `taken` answer different questions: false means a lone carriage return was found
// and recorded, while true with `taken` unset means no line ending stood here.
bool Parser::take_newline(bool& taken) {
  taken = false;
  if (peek() == '\n') {
    ++pos_;
    taken = true;
  } else if (peek() == '\r') {
    if (peek(1) != '\n') return fail_here("carriage return must be followed by a line feed");
    pos_ += 2;
    taken = true;
  }
  return true;
}

bool Parser::skip_comment() {
  if (peek() != '#') return true;
  for (++pos_; !eof() && peek() != '\n'; ++pos_) {
    // Stops in front of the line ending and leaves it to the caller. A carriage return without a
    // line feed does not match and is caught by the control character test below.
    if (peek() == '\r' && peek(1) == '\n') break;
    if (is_control(peek())) {
      return fail_control("is not allowed in a comment");
    }
  }
  return true;
}

bool Parser::skip_trivia() {
  while (true) {
    skip_whitespace();
    if (!skip_comment()) return false;
    bool newline = false;
    if (!take_newline(newline)) return false;
    // A comment reaches to its line ending or the end of the input, so once no line ending
    // follows, nothing skippable is left.
    if (!newline) return true;
  }
}

// Keeps a header or key/value pair alone on its line: `a = 1 b = 2` fails at the `b`.
bool Parser::end_of_line() {
  skip_whitespace();
  if (!skip_comment()) return false;
  if (eof()) return true;
  bool newline = false;
  if (!take_newline(newline)) return false;
  if (!newline) return fail_here("expected a newline or the end of the document");
  return true;
}

bool Parser::run(Table& root) {
  // Points into the tree being built. Key lines insert into this table or below it, not beside it,
  // and a header looks its target up again from the root, so the pointer is not used after its
  // surroundings change.
  Table* section = &root;
  std::size_t section_depth = 0;
  while (true) {
    skip_whitespace();
    if (eof()) return true;
    bool newline = false;
    if (!take_newline(newline)) return false;
    if (newline) continue;
    if (peek() == '#') {
      // The line ending stays under the cursor and is taken by the next turn of the loop.
      if (!skip_comment()) return false;
      continue;
    }
    bool ok = peek() == '[' ? header(root, section, section_depth)
                            : key_value(*section, section_path_, section_depth);
    if (!ok || !end_of_line()) return false;
  }
}

// On success there is at least one part, which callers rely on when they use `parts.back()`.
// Spaces and tabs may surround the dots, and a dot demands another part, so `a. = 1` fails at the
// `=`.
bool Parser::key(std::vector<KeyPart>& parts) {
  while (true) {
    skip_whitespace();
    KeyPart part;
    part.span.begin = pos_;
    char c = peek();
    // Multi-line strings are not keys: `"""` reads as an empty quoted key, and the third quote
    // then fails the caller's check for what follows a key.
    if (c == '"') {
      if (!single_line_string(part.text, '"')) return false;
    } else if (c == '\'') {
      if (!single_line_string(part.text, '\'')) return false;
    } else if (is_bare_key_char(c)) {
      while (is_bare_key_char(peek())) part.text += src_[pos_++];
    } else {
      return fail_here("expected a key");
    }
    part.span.end = pos_;
    parts.push_back(std::move(part));
    skip_whitespace();
    if (peek() != '.') return true;
    ++pos_;
  }
}

bool Parser::header(Table& root, Table*& section, std::size_t& section_depth) {
  std::size_t begin = pos_;
  // The two brackets must touch. In `[ [a]]` this is false, and `key` then refuses the second
  // bracket.
  bool array_of_tables = peek(1) == '[';
  pos_ += array_of_tables ? 2 : 1;
  std::vector<KeyPart> parts;
  if (!key(parts)) return false;
  if (array_of_tables ? !starts_with("]]") : peek() != ']') {
    return fail_here(array_of_tables ? "expected `]]` to close the array of tables header"
                                     : "expected `]` to close the table header");
  }
  pos_ += array_of_tables ? 2 : 1;
  Span span{begin, pos_};

  Table* table = &root;
  std::size_t depth = 0;
  std::vector<std::string> path;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const KeyPart& part = parts[i];
    path.push_back(part.text);
    if (++depth > kMaxDepth) return fail(part.span, "values nested too deeply");
    Value* found = table->find(part.text);
    if (found == nullptr) {
      // A parent that is merely named gets the origin Implicit, so that `[a.b]` may still be
      // followed by `[a]`.
      found = &table->insert(part.text, part.span, Value(Table(Origin::Implicit), part.span));
    }
    if (auto* sub = found->get_if<Table>()) {
      // Inline tables are the one origin closed to headers here; a table made by dotted keys or
      // its own header can still gain sub-tables.
      if (sub->origin() == Origin::Inline) {
        return fail(part.span, fmt::format("cannot extend inline table `{}`", dotted(path)));
      }
      table = sub;
    } else if (auto* list = found->get_if<Array>(); list != nullptr && list->of_tables) {
      // A header below an array of tables extends its latest element.
      ++depth;
      // The list cannot be empty, because the call that creates an array of tables also appends
      // its first element.
      table = list->items.back().get_if<Table>();
    } else {
      return fail(part.span, fmt::format("key `{}` is not a table", dotted(path)));
    }
  }

  const KeyPart& last = parts.back();
  path.push_back(last.text);
  // An array of tables costs two levels, the list and its element: `[[a.b]]` ends at depth 3 and
  // `[a.b]` at depth 2.
  depth += array_of_tables ? 2 : 1;
  if (depth > kMaxDepth) return fail(last.span, "values nested too deeply");
  Value* found = table->find(last.text);
  if (array_of_tables) {
    if (found == nullptr) {
      Array list;
      // Marks a list built by headers, which later headers may extend, as opposed to an array
      // written as a value.
      list.of_tables = true;
      found = &table->insert(last.text, last.span, Value(std::move(list), span));
    }
    auto* list = found->get_if<Array>();
    if (list == nullptr || !list->of_tables) {
      return fail(span, fmt::format("key `{}` is already defined and is not an array of tables",
                                    dotted(path)));
    }
    list->items.emplace_back(Table(Origin::Header), span);
    section = list->items.back().get_if<Table>();
  } else {
    if (found == nullptr) {
      // Inserted as Implicit so that a new table passes the same test as one named earlier by a
      // deeper header, and both become Header below.
      found = &table->insert(last.text, last.span, Value(Table(Origin::Implicit), span));
    }
    auto* sub = found->get_if<Table>();
    // This refuses a second `[a]`, and also `[a]` after a top-level `a.b = 1`, which made `a` a
    // dotted table.
    if (sub == nullptr || sub->origin() != Origin::Implicit) {
      if (sub != nullptr || found->get_if<Array>() != nullptr) {
        return fail(span, fmt::format("table `{}` is already defined", dotted(path)));
      }
      return fail(span, fmt::format("key `{}` is already defined", dotted(path)));
    }
    sub->set_origin(Origin::Header);
    // For a table first named by a deeper header, the span moves from that mention to its own
    // header.
    found->set_span(span);
    section = sub;
  }
  // The section state is replaced only once the header has been accepted in full.
  section_depth = depth;
  section_path_ = std::move(path);
  return true;
}

// Serves both section lines and inline tables. An inline table passes an empty `base`, so messages
// from inside it name the key relative to that table.
bool Parser::key_value(Table& section, const std::vector<std::string>& base,
                       std::size_t section_depth) {
  std::vector<KeyPart> parts;
  if (!key(parts)) return false;
  if (peek() != '=') return fail_here("expected `=` after a key");
  ++pos_;
  // Line endings are not skipped, so the value has to start on the line of its key.
  skip_whitespace();

  // The parent is resolved before the value is read, so that a value's depth
  // is known while it is parsed.
  Table* table = &section;
  std::size_t depth = section_depth;
  std::vector<std::string> path = base;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const KeyPart& part = parts[i];
    path.push_back(part.text);
    // In the root section, `a.b = [1]` puts `a` at depth 1, the array at 2 and its element at 3.
    if (++depth > kMaxDepth) return fail(part.span, "values nested too deeply");
    Value* found = table->find(part.text);
    if (found == nullptr) {
      found = &table->insert(part.text, part.span, Value(Table(Origin::Dotted), part.span));
    }
    auto* sub = found->get_if<Table>();
    // Unlike a header, a dotted key does not step into the latest element of an array of tables;
    // it fails here.
    if (sub == nullptr) {
      return fail(part.span, fmt::format("key `{}` is not a table", dotted(path)));
    }
    switch (sub->origin()) {
      case Origin::Implicit:
        // A parent that only headers named may still be defined by dotted
        // keys; after that a header for it is a redefinition.
        sub->set_origin(Origin::Dotted);
        break;
      case Origin::Dotted:
        break;
      // Reached by `[a.b]`, then `[a]`, then `b.c = 1`: the table `b` belongs to its own header.
      case Origin::Header:
        return fail(part.span,
                    fmt::format("table `{}` is defined by a header and cannot be extended by "
                                "dotted keys",
                                dotted(path)));
      case Origin::Inline:
        return fail(part.span, fmt::format("cannot extend inline table `{}`", dotted(path)));
    }
    table = sub;
  }
  const KeyPart& last = parts.back();
  // Tested before the value is read, so a repeated key is reported as such even when its value is
  // malformed too.
  if (table->find(last.text) != nullptr) {
    path.push_back(last.text);
    return fail(last.span, fmt::format("duplicate key `{}`", dotted(path)));
  }
  // The value is built apart from the tree and inserted once complete. Parsing it does not touch
  // `table`, so that pointer still holds afterwards.
  Value parsed;
  if (!value(parsed, depth + 1)) return false;
  table->insert(last.text, last.span, std::move(parsed));
  return true;
}

bool Parser::value(Value& out, std::size_t depth) {
  std::size_t begin = pos_;
  switch (peek()) {
    case '"':
    case '\'': {
      char quote = peek();
      // Three quotes are needed: `""` followed by something else is an empty single-line string.
      bool multiline = peek(1) == quote && peek(2) == quote;
      std::string text;
      if (!(multiline ? multiline_string(text, quote) : single_line_string(text, quote)))
        return false;
      out = Value(std::move(text), Span{begin, pos_});
      return true;
    }
    case 't':
    case 'f': {
      bool truth = peek() == 't';
      std::string_view word = truth ? "true" : "false";
      // Matches a prefix only. In `truest` the leftover `st` is refused by whatever checks the
      // text after a value.
      if (!starts_with(word)) return fail_here("expected a value");
      pos_ += word.size();
      out = Value(truth, Span{begin, pos_});
      return true;
    }
    case '[':
      return array(out, depth);
    case '{':
      return inline_table(out, depth);
    default:
      break;
  }
  char c = peek();
  // The letters admit `inf` and `nan`; other words starting with them fail later as invalid
  // numbers. A leading dot is not accepted, so `.5` is no value.
  if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') return number_or_datetime(out);
  return fail_here("expected a value");
}

// Expects the cursor on the backslash and leaves it after the sequence, with the decoded character
// appended to `out`.
bool Parser::escape(std::string& out) {
  std::size_t begin = pos_;
  ++pos_;  // the backslash
  char c = peek();
  auto simple = [&](char replacement) {
    out += replacement;
    ++pos_;
    return true;
  };
  switch (c) {
    case 'b':
      return simple('\b');
    case 't':
      return simple('\t');
    case 'n':
      return simple('\n');
    case 'f':
      return simple('\f');
    case 'r':
      return simple('\r');
    case 'e':
      return simple('\x1B');
    case '"':
      return simple('"');
    case '\\':
      return simple('\\');
    case 'x':
    case 'u':
    case 'U': {
      std::size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      ++pos_;
      char32_t cp = 0;
      for (std::size_t i = 0; i < digits; ++i) {
        // At the end of the input `peek` gives NUL, whose digit value is 99, so a sequence cut
        // short fails here as well.
        int d = digit_value(peek());
        if (d >= 16) {
          return fail(begin, pos_ + (eof() ? 0 : 1),
                      fmt::format("expected {} hexadecimal digits after `\\{}`", digits, c));
        }
        // Eight hexadecimal digits fill 32 bits exactly, so this cannot overflow before the range
        // test below.
        cp = cp * 16 + static_cast<char32_t>(d);
        ++pos_;
      }
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return fail(begin, pos_,
                    fmt::format("escape `{}` is not a Unicode scalar value",
                                src_.substr(begin, pos_ - begin)));
      }
      append_utf8(out, cp);
      return true;
    }
    default:
      if (eof() || c == '\n' || c == '\r') return fail(begin, pos_, "invalid escape sequence `\\`");
      // Steps over a whole character, so that the quoted sequence does not end inside one and the
      // message stays valid UTF-8.
      pos_ += utf8_length(static_cast<unsigned char>(c));
      return fail(begin, pos_,
                  fmt::format("invalid escape sequence `{}`", src_.substr(begin, pos_ - begin)));
  }
}

// A basic string (quote ") has escapes; a literal one (quote ') has none.
bool Parser::single_line_string(std::string& out, char quote) {
  std::size_t begin = pos_++;
  while (true) {
    char c = peek();
    if (eof() || c == '\n' || c == '\r') return fail(begin, pos_, "unterminated string");
    if (c == quote) {
      ++pos_;
      return true;
    }
    if (c == '\\' && quote == '"') {
      if (!escape(out)) return false;
      continue;
    }
    if (is_control(c)) {
      return fail_control(quote == '"' ? "must be escaped in a string"
                                       : "is not allowed in a literal string");
    }
    // Copying byte by byte keeps multi-byte characters intact, because their bytes are at least
    // 0x80 and match no quote, backslash or control character.
    out += c;
    ++pos_;
  }
}

// Both multi-line forms: a line ending directly after the opening delimiter
// is dropped, line endings are kept as "\n", and up to two quote characters
// may stand just before the closing delimiter. Only the basic form (quote ")
// has escapes and line-ending backslashes.
bool Parser::multiline_string(std::string& out, char quote) {
  std::size_t begin = pos_;
  pos_ += 3;
  bool newline = false;
  if (!take_newline(newline)) return false;
  while (true) {
    if (eof()) return fail(begin, begin + 3, "unterminated multi-line string");
    char c = peek();
    if (c == quote) {
      std::size_t run = 0;
      while (peek(run) == quote) ++run;
      // One or two quotes are plain content. Of a longer run the last three close the string and
      // the rest is text: five quotes give two quotes of content, and six are a fault.
      if (run < 3) {
        out.append(run, quote);
        pos_ += run;
        continue;
      }
      if (run > 5)
        return fail(pos_, pos_ + run, "too many quotes at the end of a multi-line string");
      out.append(run - 3, quote);
      pos_ += run;
      return true;
    }
    if (c == '\\' && quote == '"') {
      // A backslash that ends a line trims the line ending and the white
      // space that follows, up to the next other character.
      std::size_t after = pos_ + 1;
      while (after < src_.size() && (src_[after] == ' ' || src_[after] == '\t')) ++after;
      // The look-ahead has not moved the cursor. If text follows the blanks, the backslash is no
      // line continuation, and `escape` must still see it in order to report it.
      if (after < src_.size() && (src_[after] == '\n' || src_.substr(after).starts_with("\r\n"))) {
        pos_ = after;
        while (true) {
          skip_whitespace();
          if (!take_newline(newline)) return false;
          if (!newline) break;
        }
        // Starts over so that the next character, perhaps the closing delimiter, goes through the
        // tests from the top.
        continue;
      }
      if (!escape(out)) return false;
      continue;
    }
    if (!take_newline(newline)) return false;
    if (newline) {
      // Both "\n" and "\r\n" come out as "\n", so the value does not depend on the file's line
      // endings.
      out += '\n';
      continue;
    }
    if (is_control(c)) {
      return fail_control(quote == '"' ? "must be escaped in a string"
                                       : "is not allowed in a literal string");
    }
    out += c;
    ++pos_;
  }
}

// Elements are collected locally and may differ in type; `out` is assigned only after the closing
// bracket has been read.
bool Parser::array(Value& out, std::size_t depth) {
  std::size_t begin = pos_;
  Array list;
  auto item = [&] {
    Value element;
    if (!value(element, depth + 1)) return false;
    list.items.push_back(std::move(element));
    return true;
  };
  if (!bracketed(depth, ']', "array", "an array element", item)) return false;
  out = Value(std::move(list), Span{begin, pos_});
  return true;
}

bool Parser::inline_table(Value& out, std::size_t depth) {
  std::size_t begin = pos_;
  // The origin is set from the start. Dotted tables inside keep their own origin, but a later line
  // would have to pass through this one to reach them and is stopped here.
  Table table(Origin::Inline);
  // Inside, dotted keys build tables as they do in a section; the whole
  // inline table is closed to later additions once it ends.
  auto item = [&] { return key_value(table, {}, depth); };
  if (!bracketed(depth, '}', "inline table", "a key/value pair", item)) return false;
  out = Value(std::move(table), Span{begin, pos_});
  return true;
}

bool Parser::number_or_datetime(Value& out) {
  std::size_t begin = pos_;
  auto digits_at = [&](std::size_t at, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!is_digit(peek(at + i))) return false;
    }
    return true;
  };
  // Looks ahead without moving. Four digits and a hyphen or two digits and a colon cannot begin a
  // valid number, so `1979-05` is reported as a bad date-time and not as a bad number.
  if ((digits_at(0, 4) && peek(4) == '-') || (digits_at(0, 2) && peek(2) == ':')) {
    return datetime(out, begin);
  }
  return number(out, begin);
}

// Takes the longest run of number-like characters first and judges it as a whole, so `12abc` is
// one invalid number and not 12 followed by stray text.
bool Parser::number(Value& out, std::size_t begin) {
  auto is_token_char = [](char c) { return is_bare_key_char(c) || c == '+' || c == '.'; };
  while (is_token_char(peek())) ++pos_;
  Span span{begin, pos_};
  std::string_view token = src_.substr(begin, pos_ - begin);
  auto invalid = [&] { return fail(span, fmt::format("invalid number `{}`", token)); };

  std::string_view body = token;
  bool negative = false;
  bool has_sign = !body.empty() && (body[0] == '+' || body[0] == '-');
  if (has_sign) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "nan") {
    double special = body == "inf" ? std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::quiet_NaN();
    out = Value(negative ? -special : special, span);
    return true;
  }

  int radix = 10;
  // Has to come before the float test, since a hexadecimal digit can be an `e`: `0x1e5` is an
  // integer. The prefix letter must be lower case.
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    radix = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    if (has_sign)
      return fail(span, "a sign is not allowed on a hexadecimal, octal or binary integer");
    body.remove_prefix(2);
  } else if (body.find_first_of(".eE") != std::string_view::npos) {
    // A float: an integer part, then a fraction, an exponent or both.
    std::size_t int_end = body.find_first_of(".eE");
    std::string_view integral = body.substr(0, int_end);
    std::string_view rest = body.substr(int_end);
    std::string_view fraction;
    std::string_view exponent;
    if (rest.starts_with('.')) {
      std::size_t frac_end = rest.find_first_of("eE");
      // The count leaves out the dot: for ".25e3" the `e` is at 3, and two characters from index 1
      // give "25". An empty fraction, as in `1.`, fails the digit check.
      fraction = rest.substr(1, frac_end == std::string_view::npos ? rest.npos : frac_end - 1);
      if (!valid_digits(fraction, 10)) return invalid();
      rest = frac_end == std::string_view::npos ? std::string_view() : rest.substr(frac_end);
    }
    if (!rest.empty()) {
      exponent = rest.substr(1);
      std::string_view exponent_digits = exponent;
      if (exponent_digits.starts_with('+') || exponent_digits.starts_with('-')) {
        exponent_digits.remove_prefix(1);
      }
      if (!valid_digits(exponent_digits, 10)) return invalid();
    }
    if (!valid_digits(integral, 10)) return invalid();
    if (integral.size() > 1 && integral[0] == '0') {
      return fail(span, fmt::format("leading zeros are not allowed in `{}`", token));
    }
    // `from_chars` knows neither underscores nor a leading plus. The plus went with the sign, so
    // the minus is put back and the underscores are dropped.
    std::string clean;
    if (negative) clean += '-';
    for (char c : body) {
      if (c != '_') clean += c;
    }
    double number = 0;
    auto [end, error] = std::from_chars(clean.data(), clean.data() + clean.size(), number);
    if (end != clean.data() + clean.size()) return invalid();
    if (error == std::errc::result_out_of_range) {
      // Out of range is either side: only overflow is a fault, an underflow
      // reads as zero. The decimal order of the leading digit tells which.
      std::string mantissa;
      long long order = -1;
      for (char c : integral) {
        if (c != '_') mantissa += c;
      }
      std::size_t leading = mantissa.find_first_not_of('0');
      if (leading != std::string::npos) {
        // The power of ten of the leading digit: "120" gives 2. With an integer part of zero the
        // fraction decides, so 0.001 gives -3.
        order = static_cast<long long>(mantissa.size() - leading) - 1;
      } else {
        long long zeros = 0;
        for (char c : fraction) {
          if (c == '_') continue;
          if (c != '0') break;
          ++zeros;
        }
        order = -zeros - 1;
      }
      std::string exp_clean;
      for (char c : exponent) {
        if (c != '_') exp_clean += c;
      }
      long long exp_value = 0;
      auto [e_end, e_error] =
          std::from_chars(exp_clean.data() + (exp_clean.starts_with('+') ? 1 : 0),
                          exp_clean.data() + exp_clean.size(), exp_value);
      (void)e_end;
      // `order + exp_value > 0` could itself overflow; `order` is bounded by
      // the token's length, so its negation cannot.
      bool overflow = e_error == std::errc::result_out_of_range ? !exp_clean.starts_with('-')
                                                                : exp_value > -order;
      if (overflow) return fail(span, "floating-point number overflowed");
      number = negative ? -0.0 : 0.0;
    }
    out = Value(number, span);
    return true;
  } else if (body.size() > 1 && body[0] == '0') {
    // Malformed digits get the general message first; the remark on leading zeros is kept for
    // numbers that are otherwise well-formed.
    if (!valid_digits(body, 10)) return invalid();
    return fail(span, fmt::format("leading zeros are not allowed in `{}`", token));
  }

  if (!valid_digits(body, radix)) return invalid();
  constexpr Uint128 kMax = ~static_cast<Uint128>(0);
  Uint128 magnitude = 0;
  for (char c : body) {
    if (c == '_') continue;
    auto d = static_cast<unsigned>(digit_value(c));
    // Tests before multiplying, because the product would wrap silently. With a limit of 255,
    // radix 10 and d = 6, (255 - 6) / 10 is 24: 24 goes on to 246, while 25 would need 256 and is
    // refused.
    if (magnitude > (kMax - d) / static_cast<unsigned>(radix)) {
      return fail(span, "integer number overflowed");
    }
    magnitude = magnitude * static_cast<unsigned>(radix) + d;
  }
  // `-0` becomes plain zero. A negative value must fit the signed 128-bit range, while a positive
  // one may use the full unsigned range.
  Integer integer{negative && magnitude != 0, magnitude};
  if (integer.negative && !integer.fits_i128()) return fail(span, "integer number overflowed");
  out = Value(integer, span);
  return true;
}

// Moves the cursor only on success and records no fault; `datetime` turns the false result into a
// report.
bool Parser::two_digits(int& out) {
  if (!is_digit(peek()) || !is_digit(peek(1))) return false;
  out = (peek() - '0') * 10 + (peek(1) - '0');
  pos_ += 2;
  return true;
}

// Adds to the fraction fields without clearing them, so it needs a fresh Datetime. Seconds may be
// left out, but a fraction is read only after them.
bool Parser::time_of_day(Datetime& out) {
  if (!two_digits(out.hour) || peek() != ':') return false;
  ++pos_;
  if (!two_digits(out.minute)) return false;
  out.has_seconds = peek() == ':';
  if (out.has_seconds) {
    ++pos_;
    if (!two_digits(out.second)) return false;
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) return false;
      std::uint32_t scale = 100'000'000;
      while (is_digit(peek())) {
        // Digits past nanoseconds are read and dropped.
        if (out.fraction_digits < 9) {
          // The scale starts at the first decimal place: ".25" adds 2 * 100,000,000 and 5 *
          // 10,000,000, giving 250,000,000 with two digits counted.
          out.nanosecond += static_cast<std::uint32_t>(peek() - '0') * scale;
          scale /= 10;
          ++out.fraction_digits;
        }
        ++pos_;
      }
    }
  }
  // A leap second is valid in the format's date-time grammar.
  return out.hour <= 23 && out.minute <= 59 && out.second <= 60;
}

bool Parser::datetime(Value& out, std::size_t begin) {
  Datetime dt;
  auto invalid = [&] {
    // The checks stop wherever they fail, so the mark is stretched over the rest of the token.
    std::size_t end = pos_;
    while (end < src_.size() && (is_bare_key_char(src_[end]) || src_[end] == ':' ||
                                 src_[end] == '.' || src_[end] == '+')) {
      ++end;
    }
    return fail(begin, end, "invalid date-time");
  };
  // `number_or_datetime` let in just two shapes, so a colon at the third place means a time and
  // anything else starts with a four-digit year.
  if (peek(2) == ':') {
    dt.kind = Datetime::Kind::LocalTime;
    if (!time_of_day(dt)) return invalid();
    out = Value(dt, Span{begin, pos_});
    return true;
  }
  auto four_digits = [&](int& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (!is_digit(peek())) return false;
      value = value * 10 + (peek() - '0');
      ++pos_;
    }
    return true;
  };
  if (!four_digits(dt.year) || peek() != '-') return invalid();
  ++pos_;
  if (!two_digits(dt.month) || peek() != '-') return invalid();
  ++pos_;
  if (!two_digits(dt.day)) return invalid();
  // The month tests come first and short-circuit, which keeps `days_in_month` from indexing
  // outside its table.
  if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month)) {
    return invalid();
  }
  // A space separates date and time only when something like "07:" follows, so `1979-05-27 # note`
  // remains a date with a comment. After a `T` the time is required.
  bool has_time = peek() == 'T' || peek() == 't' ||
                  (peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':');
  if (!has_time) {
    dt.kind = Datetime::Kind::LocalDate;
    out = Value(dt, Span{begin, pos_});
    return true;
  }
  ++pos_;
  if (!time_of_day(dt)) return invalid();
  dt.kind = Datetime::Kind::LocalDateTime;
  if (peek() == 'Z' || peek() == 'z') {
    ++pos_;
    dt.kind = Datetime::Kind::OffsetDateTime;
    // The flag keeps `Z` distinguishable from `+00:00`.
    dt.offset_is_z = true;
  } else if (peek() == '+' || peek() == '-') {
    int sign = peek() == '-' ? -1 : 1;
    ++pos_;
    int hours = 0;
    int minutes = 0;
    if (!two_digits(hours) || peek() != ':') return invalid();
    ++pos_;
    if (!two_digits(minutes) || hours > 23 || minutes > 59) return invalid();
    dt.kind = Datetime::Kind::OffsetDateTime;
    // The sign covers hours and minutes together: -07:30 gives -(7 * 60 + 30) = -450.
    dt.offset_minutes = sign * (hours * 60 + minutes);
  }
  out = Value(dt, Span{begin, pos_});
  return true;
}

}  // namespace

std::expected<Document, TomlFailure> parse(std::string_view text) {
  // Runs before the parser, whose character lengths and quoted excerpts rely on well-formed text.
  if (auto defect = text::find_utf8_defect(text)) {
    // The report quotes the line and must itself be valid text: the bad bytes
    // show as U+FFFD, the first of them at the same offset.
    std::size_t bad = defect->valid_up_to;
    // Three bytes is the length of U+FFFD in UTF-8, so the span marks exactly the first
    // replacement.
    return std::unexpected(
        TomlFailure::at(text::decode_utf8_lossy(text), Span{bad, bad + 3}, "invalid UTF-8"));
  }
  Document document{Value(Table(Table::Origin::Header), Span{0, 0}), std::string(text)};
  // The parser views the document's own copy, so the document has to stay in place until the run
  // is over.
  Parser parser(document.source);
  if (!parser.run(*document.root.get_if<Table>())) return std::unexpected(parser.take_failure());
  return document;
}

}  // namespace tarnwick::toml
