/*
 * Turns parsed TOML values into the plain types a record wants, and words the error when a value
 * does not fit. Each reader checks the kind of a Value and either fills its output and reports
 * success or hands a message to fail, which keeps the first failure and returns false so that
 * callers can pass the result straight on. The helpers in the unnamed namespace build the message
 * text: what was found, which variants are accepted, and numbers and strings in printable form.
 * The context also carries the current path, used for failures without a position and for the list
 * of ignored keys.
 */
#include "toml/record.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace tarnwick::toml::detail {

namespace {

// The string in double quotes, escaped so that control characters show.
std::string escaped_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a plain char may be signed and bytes from 0x80 up would then compare as
    // below 0x20.
    auto c = static_cast<unsigned char>(text[i]);
    // Each named case continues the loop, not the switch, so only bytes without a short escape
    // reach the tests below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // C1 control characters (U+0080 to U+009F).
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      // Other bytes pass through unchanged, which keeps longer UTF-8 sequences whole.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Plain decimal with at least one digit after the point: 2.0, 0.00015, and a
// 1e300 written out in full. Shortest digits that read back to the same value.
std::string plain_decimal(double number) {
  // NaN and infinity have no exponent part, so they must leave before the text is split at 'e'.
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number < 0 ? "-inf" : "inf";
  // Ample room: the shortest scientific form of a double takes at most 24 characters, so the
  // conversion cannot run out of space.
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  (void)error;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.starts_with('-')) {
    out += '-';
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // std::from_chars accepts a minus sign but not a plus, and would leave the exponent at 0.
  if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // Scientific form has one digit before its point, hence the 1. For 12.5 the text is 1.25e+01, so
  // digits is 125, point is 2 and the last branch gives 12.5.
  long point = 1L + exponent;  // digits before the decimal point
  auto count = static_cast<long>(digits.size());
  // 0.00015 arrives as 1.5e-04: point is -3, so three zeros go between "0." and the digits 15.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Numbers beyond 64 bits also name the 128-bit type that holds them, with i128 preferred over
// u128.
std::string describe_integer(const Integer& integer) {
  if (integer.fits_64()) return fmt::format("integer `{}`", integer.to_string());
  return fmt::format("integer `{}` as {}", integer.to_string(),
                     integer.fits_i128() ? "i128" : "u128");
}

// What the file gave, for the first part of "invalid type: {}, expected {}".
// A date-time reads as a table with one private key in the format's data
// model, which is why it is described as a map; where a table is wanted that
// word would contradict itself, so there it is shown as what it is.
std::string describe(const Value& value, bool table_wanted) {
  switch (value.kind()) {
    case Value::Kind::String:
      return "string " + escaped_string(*value.get_if<std::string>());
    case Value::Kind::Integer:
      return describe_integer(*value.get_if<Integer>());
    case Value::Kind::Float:
      return fmt::format("floating point `{}`", plain_decimal(*value.get_if<double>()));
    case Value::Kind::Boolean:
      return fmt::format("boolean `{}`", *value.get_if<bool>());
    case Value::Kind::Datetime:
      return table_wanted ? fmt::format("datetime `{}`", value.get_if<Datetime>()->to_string())
                          : "map";
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Table:
      return "map";
  }
  return "value";
}

// Decides from the wording of the expectation alone, so a caller that wants a table must say "a
// map" or start with "struct " to have a date-time shown as such.
bool wants_table(std::string_view expected) {
  return expected == "a map" || expected.starts_with("struct ");
}

// The accepted names as the "unknown variant" message lists them.
std::string variant_list(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

}  // namespace

// Records the path as it stands at the call; with no list supplied, nothing is kept.
void ReadContext::ignore() {
  if (ignored_ != nullptr) ignored_->push_back(dotted(path_));
}

// Later failures are dropped, so the reported one is the first met. Without the source text or a
// known span, the dotted path stands in for the position.
bool ReadContext::fail(Span span, std::string message) {
  if (failure_) return false;
  if (source_ && span.known()) {
    failure_ = TomlFailure::at(*source_, span, std::move(message));
  } else {
    failure_ = TomlFailure::unplaced(std::move(message), dotted(path_));
  }
  return false;
}

bool ReadContext::fail_type(const Value& got, std::string_view expected) {
  return fail(got.span(), fmt::format("invalid type: {}, expected {}",
                                      describe(got, wants_table(expected)), expected));
}

// On failure out keeps its former value, as in the bool, float and integer readers.
bool ReadContext::read_string(const Value& value, std::string& out, std::string_view expected) {
  const auto* text = value.get_if<std::string>();
  if (text == nullptr) return fail_type(value, expected);
  out = *text;
  return true;
}

bool ReadContext::read_bool(const Value& value, bool& out) {
  const bool* truth = value.get_if<bool>();
  if (truth == nullptr) return fail_type(value, "a boolean");
  out = *truth;
  return true;
}

// An integer is not converted here: it fails as a wrong type.
bool ReadContext::read_float(const Value& value, double& out, std::string_view expected) {
  const double* number = value.get_if<double>();
  if (number == nullptr) return fail_type(value, expected);
  out = *number;
  return true;
}

bool ReadContext::read_integer(const Value& value, IntegerTarget target, Integer& out) {
  // Must live as long as word, which may be a view into it.
  std::string own_word = fmt::format("{}{}", target.is_signed ? 'i' : 'u', target.bits);
  std::string_view word = target.word.empty() ? std::string_view(own_word) : target.word;
  const Integer* integer = value.get_if<Integer>();
  if (integer == nullptr) return fail_type(value, word);

  // Below 128 bits, a value outside both 64-bit ranges is a wrong type rather
  // than a wrong value: such a number has no 64-bit form at all.
  if (target.bits < 128 && !integer->fits_64()) return fail_type(value, word);
  bool fits = false;
  if (target.is_signed) {
    // For 8 bits the limit is 128: -128 fits, while 128 does not.
    Uint128 limit = Uint128{1} << (target.bits - 1);  // |minimum|; the maximum is one less
    fits = integer->negative ? integer->magnitude <= limit : integer->magnitude < limit;
  } else {
    // Shifting a 128-bit value by 128 is undefined, so the full width takes all ones instead. For
    // 8 bits this gives 255.
    Uint128 maximum = target.bits == 128 ? ~Uint128{0} : (Uint128{1} << target.bits) - 1;
    fits = !integer->negative && integer->magnitude <= maximum;
  }
  if (!fits) {
    return fail(value.span(),
                fmt::format("invalid value: {}, expected {}", describe_integer(*integer), word));
  }
  out = *integer;
  return true;
}

// Accepts a bare string or a table with one key and an empty table or array as its value. index is
// meaningful only when this returns true, since the name is looked up before the inner value is
// checked.
bool ReadContext::read_enum(const Value& value, std::span<const std::string_view> names,
                            std::size_t& index) {
  auto lookup = [&](std::string_view name, Span span) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        index = i;
        return true;
      }
    }
    return fail(span, fmt::format("unknown variant `{}`, expected {}", name, variant_list(names)));
  };
  if (const auto* name = value.get_if<std::string>()) return lookup(*name, value.span());
  const Table* table = value.get_if<Table>();
  if (table == nullptr) return fail(value.span(), "wanted string or table");
  // The table form names the value by its one key, whose value must be empty.
  if (table->empty()) return fail(value.span(), "wanted exactly 1 element, found 0 elements");
  if (table->size() > 1) return fail(value.span(), "wanted exactly 1 element, more than 1 element");
  const Table::Entry& entry = table->entries().front();
  // An unknown name is reported at the key, ahead of any complaint about its value.
  if (!lookup(entry.key, entry.key_span)) return false;
  const Value& inner = entry.value;
  if (const Table* sub = inner.get_if<Table>()) {
    // fail returns false, so the expression is true only for an empty table.
    return sub->empty() || fail(inner.span(), "expected empty table");
  }
  if (const Array* list = inner.get_if<Array>()) {
    return list->items.empty() || fail(inner.span(), "expected empty array");
  }
  return fail(inner.span(),
              fmt::format("expected table, found {}", Value::kind_name(inner.kind())));
}

// A null result means the failure is already recorded; the caller only has to stop.
const Table* ReadContext::expect_table(const Value& value, std::string_view expected) {
  const Table* table = value.get_if<Table>();
  if (table == nullptr) fail_type(value, expected);
  return table;
}

const Array* ReadContext::expect_array(const Value& value, std::string_view expected) {
  const Array* array = value.get_if<Array>();
  if (array == nullptr) fail_type(value, expected);
  return array;
}

// An absent key has no position of its own, so the error points at the table that lacks it.
bool ReadContext::missing_field(const Value& table, std::string_view key) {
  return fail(table.span(), fmt::format("missing field `{}`", key));
}

// With position 2, name Point and fields 3 the message reads "invalid length 2, expected struct
// Point with 3 elements".
bool ReadContext::short_record(const Value& array, std::size_t position, std::string_view name,
                               std::size_t fields) {
  return fail(array.span(), fmt::format("invalid length {}, expected struct {} with {} elements",
                                        position, name, fields));
}

}  // namespace tarnwick::toml::detail
