/*
 * Converts integers and date-times to text and gives tables ordered storage with hashed lookup. A
 * table holds its entries in a vector and, beside it, a map from key to vector position; insertion
 * extends both together, and lookups go through the map to the entry. Integers are a sign and a
 * 128-bit magnitude, so the range tests pick a magnitude limit by sign.
 */
#include "toml/value.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarnwick::toml {

namespace {
constexpr Uint128 kU64Max = ~std::uint64_t{0};
constexpr Uint128 kI64MinMagnitude = Uint128{1} << 63;
constexpr Uint128 kI128MaxMagnitude = (Uint128{1} << 127) - 1;
}  // namespace

Integer Integer::of(Int128 value) {
  if (value >= 0) return {false, static_cast<Uint128>(value)};
  // Negating in the unsigned type keeps -2^127 exact.
  return {true, Uint128{0} - static_cast<Uint128>(value)};
}

bool Integer::fits_64() const {
  return negative ? magnitude <= kI64MinMagnitude : magnitude <= kU64Max;
}

bool Integer::fits_i128() const {
  return negative ? magnitude <= kI128MaxMagnitude + 1 : magnitude <= kI128MaxMagnitude;
}

// Digits come out lowest first, so -120 collects as "021-" before the reversal. Zero returns early
// because the loop would give no digit for it.
std::string Integer::to_string() const {
  if (magnitude == 0) return "0";
  std::string digits;
  for (Uint128 rest = magnitude; rest != 0; rest /= 10) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(rest % 10)));
  }
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string Datetime::to_string() const {
  std::string out;
  if (has_date()) out += fmt::format("{:04}-{:02}-{:02}", year, month, day);
  if (has_time()) {
    if (has_date()) out += 'T';
    out += fmt::format("{:02}:{:02}", hour, minute);
    if (has_seconds) {
      out += fmt::format(":{:02}", second);
      if (fraction_digits > 0) {
        // Padding to nine digits keeps the leading zeros: 5000000 nanoseconds with three digits
        // becomes "005000000" and prints as ".005".
        std::string nine = fmt::format("{:09}", nanosecond);
        out += '.';
        out += nine.substr(0, fraction_digits);
      }
    }
  }
  if (kind == Kind::OffsetDateTime) {
    if (offset_is_z) {
      out += 'Z';
    } else {
      // The sign is taken from the whole offset, since -30 / 60 is 0 and would lose it; -30 prints
      // as "-00:30".
      int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
      out += fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60,
                         magnitude % 60);
    }
  }
  return out;
}

const Value* Table::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].value;
}

Value* Table::find(std::string_view key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].value;
}

Value& Table::insert(std::string key, Span key_span, Value value) {
  // The index copies the key before the next line moves it, and the size before the append is the
  // new entry's position. The returned reference holds only until the vector grows again.
  index_.emplace(key, entries_.size());
  entries_.push_back(Entry{std::move(key), key_span, std::move(value)});
  return entries_.back().value;
}

std::string dotted(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += '.';
    out += key;
  }
  return out;
}

std::string_view Value::kind_name(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "string";
    case Kind::Integer:
      return "integer";
    case Kind::Float:
      return "float";
    case Kind::Boolean:
      return "boolean";
    case Kind::Datetime:
      return "datetime";
    case Kind::Array:
      return "array";
    case Kind::Table:
      return "table";
  }
  return "value";
}

}  // namespace tarnwick::toml
