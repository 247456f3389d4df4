/*
 * Converts bytes to Base64 text three at a time, and back by shifting six bits per symbol into an
 * accumulator. Both directions rest on one alphabet, from which the reverse table is built at
 * compile time. The decoder checks the length, sets the padding aside, then checks each symbol and
 * last the left-over bits; the first fault ends it.
 */
#include "text/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace tarnwick::text {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}();

std::string describe(char c) {
  const auto byte = static_cast<std::uint8_t>(c);
  return byte >= 0x20 && byte < 0x7F ? fmt::format("`{}`", c) : fmt::format("byte 0x{:02x}", byte);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[group >> 12 & 0x3F]);
    out.push_back(kAlphabet[group >> 6 & 0x3F]);
    out.push_back(kAlphabet[group & 0x3F]);
  }
  if (const std::size_t rest = bytes.size() - i; rest != 0) {
    // The missing bytes count as zero bits. The single byte "M" (0x4D) gives symbols 19 and 16, so
    // the text is "TQ==".
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[group >> 12 & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[group >> 6 & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(
        fmt::format("invalid length: expected a multiple of 4, found {}", text.size()));
  }
  // Padding: up to two "=" at the very end.
  std::size_t padding = 0;
  // Any other "=" stays among the symbols and fails the table lookup: "A===" is refused for the
  // "=" at 2.
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  const std::size_t symbols = text.size() - padding;
  std::string out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const std::uint8_t value = kValues[static_cast<std::uint8_t>(text[i])];
    if (value == kNotInAlphabet) {
      return std::unexpected(fmt::format("invalid character: {} at {}", describe(text[i]), i + 1));
    }
    // Older bits may shift out at the top; only the lowest `bit_count` are still needed. Over a
    // group of four symbols the count left after each is 6, 4, 2 and 0, with a byte written after
    // the last three.
    bits = bits << 6 | value;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>(bits >> bit_count & 0xFF));
    }
  }
  // Two or four bits are left over before padding; a strict reader wants them zero.
  if ((bits & ((1U << bit_count) - 1)) != 0) {
    // "TQ==" passes, while "TR==" leaves the bits 0001 and is refused at 2. Empty text has no
    // left-over bits, so `symbols - 1` is not reached with zero symbols.
    return std::unexpected(fmt::format("invalid last symbol: `{}` at {} leaves non-zero bits",
                                       text[symbols - 1], symbols));
  }
  return out;
}

}  // namespace tarnwick::text
