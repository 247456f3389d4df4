/*
 * Makes, parses and prints 16-byte identifiers. Parsing strips one URN prefix or one pair of
 * braces, checks the rest against hexadecimal digits and hyphens, then picks the grouped or the
 * plain form. Both forms end in the routine that packs digit pairs into bytes, which relies on
 * those earlier checks and makes none itself. Random identifiers are filled by the system and then
 * stamped with their version and variant bits.
 */
#include "text/uuid.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "text/utf8.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kGroupLengths[] = {8, 4, 4, 4, 12};
constexpr std::size_t kGroupCount = std::size(kGroupLengths);
constexpr std::size_t kSimpleLength = 2 * 16;
constexpr char kHexDigits[] = "0123456789abcdef";

// Returns -1 for a character that is no digit; `parse` tests the sign, so `from_digits` meets
// valid digits alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `digits` holds exactly 32 hexadecimal digits.
Uuid from_digits(std::string_view digits) {
  Uuid::Bytes bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The first digit of a pair is the high half: "67" gives 6 << 4 | 7 = 0x67.
    bytes[i] =
        static_cast<std::uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
  }
  return Uuid(bytes);
}

std::string hex_text(const Uuid::Bytes& bytes, bool hyphens) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Two digits per byte put these hyphens after 8, 12, 16 and 20 digits.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::unexpected<std::string> group_count_error(std::size_t found) {
  return std::unexpected(
      fmt::format("invalid group count: expected {}, found {}", kGroupCount, found));
}

// `body` holds only hexadecimal digits and hyphens, at least one hyphen.
std::expected<Uuid, std::string> parse_hyphenated(std::string_view body) {
  // Empty groups count too, so "--" has three.
  const auto groups = static_cast<std::size_t>(std::count(body.begin(), body.end(), '-')) + 1;
  if (groups != kGroupCount) return group_count_error(groups);
  std::string digits;
  digits.reserve(kSimpleLength);
  std::size_t start = 0;
  for (std::size_t group = 0; group < kGroupCount; ++group) {
    // The count above proved four hyphens, so `find` cannot miss; the last group has none after it
    // and runs to the end.
    const std::size_t end = group + 1 < kGroupCount ? body.find('-', start) : body.size();
    if (end - start != kGroupLengths[group]) {
      return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}",
                                         group + 1, kGroupLengths[group], end - start));
    }
    digits.append(body.substr(start, end - start));
    start = end + 1;
  }
  return from_digits(digits);
}

}  // namespace

std::expected<Uuid, std::string> Uuid::try_new_v4() {
  Bytes bytes;
  if (getentropy(bytes.data(), bytes.size()) != 0) {
    return std::unexpected(fmt::format("could not retrieve random bytes for uuid: {}",
                                       std::generic_category().message(errno)));
  }
  // The low four bits stay random: 0xAB becomes 0x4B, and the third group starts with 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Six random bits stay, so the fourth group starts with 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

Uuid Uuid::new_v4() {
  auto id = try_new_v4();
  if (!id) throw std::runtime_error(id.error());
  return *id;
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;  // of `body` within `text`
  bool wrapped = false;
  // The prefix must be lower case; "URN:UUID:" is refused at its first "U".
  if (text.starts_with(kUrnPrefix)) {
    body.remove_prefix(kUrnPrefix.size());
    offset = kUrnPrefix.size();
    wrapped = true;
  } else if (text.starts_with('{')) {
    if (text.size() < 2 || !text.ends_with('}')) {
      return std::unexpected(
          std::string("unbalanced braces: expected `}` at the end to close the `{` at 1"));
    }
    body = text.substr(1, text.size() - 2);
    offset = 1;
    wrapped = true;
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '-' && hex_value(body[i]) < 0) {
      // Quotes a whole character, not one byte of it, and keeps the message valid UTF-8. The bytes
      // before it passed as ASCII, so the byte position equals the character position.
      const std::string found = text::decode_utf8_lossy(text::truncate_scalars(body.substr(i), 1));
      return std::unexpected(fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
          "found `{}` at {}",
          found, offset + i + 1));
    }
  }
  if (body.find('-') != std::string_view::npos) return parse_hyphenated(body);
  // The simple form stands alone; a prefix or braces ask for the hyphens.
  if (wrapped) return group_count_error(1);
  if (body.size() != kSimpleLength) {
    return std::unexpected(
        fmt::format("invalid length: expected length {} for simple format, found {}", kSimpleLength,
                    body.size()));
  }
  return from_digits(body);
}

std::string Uuid::to_string() const { return hex_text(bytes_, true); }

std::string Uuid::to_simple() const { return hex_text(bytes_, false); }

}  // namespace tarnwick

std::size_t std::hash<tarnwick::Uuid>::operator()(const tarnwick::Uuid& id) const noexcept {
  std::uint64_t high;
  std::uint64_t low;
  // Copying avoids reading the byte array through a pointer that may not be aligned for 64 bits.
  std::memcpy(&high, id.bytes().data(), sizeof high);
  std::memcpy(&low, id.bytes().data() + sizeof high, sizeof low);
  // Multiplying one half first keeps identifiers with equal halves from all folding to zero.
  return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ULL));
}
