/*
 * Builds a TOML document from separate text buffers, one per table, and joins them at the end. A
 * caller opens a table, keeps the returned index as its handle, turns each value into text and
 * adds it as a key line. The first failure is kept in the emitter while later calls carry on, so
 * the output is complete only if failed() is false when finish() is called.
 */
#include "toml/writer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "text/utf8.hpp"

namespace tarnwick::toml::detail {

namespace {

// An empty key is not bare, so it is written as a pair of quotes.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

std::string basic_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// The handle is an index because a reference into tables_ would dangle once another table is
// opened. A key that fails leaves a cut-off header, but the failure is already recorded by then.
std::size_t Emitter::open_table(const std::vector<std::string>& path) {
  Buffer buffer;
  if (!path.empty()) {
    buffer.header = "[";
    for (std::size_t i = 0; i < path.size(); ++i) {
      std::string part;
      if (!key_text(path[i], part)) break;
      if (i > 0) buffer.header += '.';
      buffer.header += part;
    }
    buffer.header += "]\n";
  }
  tables_.push_back(std::move(buffer));
  return tables_.size() - 1;
}

// The value must already be TOML text; only the key is checked and quoted here.
void Emitter::key_line(std::size_t table, std::string_view key, std::string_view value_text) {
  std::string part;
  if (!key_text(key, part)) return;
  std::string& body = tables_[table].body;
  body += part;
  body += " = ";
  body += value_text;
  body += '\n';
}

std::string Emitter::finish() const {
  std::string out;
  bool first = true;
  for (const Buffer& buffer : tables_) {
    // A table with nothing but sub-tables needs no header, since their dotted headers already
    // imply it. An empty table without sub-tables keeps its header, or it would vanish from the
    // document.
    if (buffer.body.empty() && buffer.has_subtables) continue;
    if (buffer.header.empty() && buffer.body.empty()) continue;  // an empty root
    if (!first) out += '\n';
    first = false;
    out += buffer.header;
    out += buffer.body;
  }
  return out;
}

bool Emitter::fail(std::string message) {
  // Later faults do not replace the first one, and returning false lets callers fail in one
  // statement.
  if (!failure_) failure_ = TomlFailure::unplaced(std::move(message));
  return false;
}

bool Emitter::key_text(std::string_view key, std::string& out) {
  if (!text::is_valid_utf8(key)) return fail("an error occurred when writing a value");
  out = is_bare_key(key) ? std::string(key) : basic_string(key);
  return true;
}

bool Emitter::string_text(std::string_view text, std::string& out) {
  if (!text::is_valid_utf8(text)) return fail("an error occurred when writing a value");
  // Paths and patterns full of backslashes read better as literal strings,
  // which only a quote or a control character rules out.
  bool literal = text.find_first_of("\"\\") != std::string_view::npos &&
                 text.find('\'') == std::string_view::npos;
  // A tab may stand in a literal string, but a line feed may not. So C:\tmp is written in single
  // quotes, while the same text with a line feed is escaped.
  for (char c : text) {
    if (is_control(static_cast<unsigned char>(c)) && c != '\t') literal = false;
  }
  out = literal ? fmt::format("'{}'", text) : basic_string(text);
  return true;
}

bool Emitter::path_text(const std::filesystem::path& path, std::string& out) {
  const std::string& native = path.native();
  // Checked before string_text so that a bad path gets its own message rather than the general
  // one.
  if (!text::is_valid_utf8(native)) return fail("path contains invalid UTF-8 characters");
  return string_text(native, out);
}

std::string Emitter::integer_text(const Integer& integer) { return integer.to_string(); }

std::string Emitter::float_text(double number) {
  if (std::isnan(number)) return "nan";
  if (std::isinf(number)) return number < 0 ? "-inf" : "inf";
  char buffer[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double,
  // which fits well within 64 characters. So 1.0 arrives as "1" and gains ".0" below, while
  // "1e+30" stays as it is.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
  (void)error;
  std::string text(buffer, end);
  // A TOML float needs a fraction or an exponent.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// The items are already TOML text and are joined unchanged. The comma after the last one is valid
// in a TOML array.
std::string Emitter::array_text(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  if (items.size() == 1) return "[" + items.front() + "]";
  std::string out = "[\n";
  for (const std::string& item : items) out += "    " + item + ",\n";
  out += "]";
  return out;
}

}  // namespace tarnwick::toml::detail
