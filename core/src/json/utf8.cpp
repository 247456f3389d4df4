#include "json/utf8.hpp"

namespace tarnwick::json::utf8 {

namespace {

constexpr bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

Sequence check_sequence(const char* p, const char* end) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const auto available = static_cast<std::size_t>(end - p);
  const unsigned char lead = s[0];

  // The range allowed for the second byte depends on the lead (Unicode table
  // 3-7); every later byte is a plain continuation byte.
  std::uint8_t length = 0;
  unsigned char second_lo = 0x80, second_hi = 0xBF;
  if (in(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, second_lo = 0xA0;
  } else if (in(lead, 0xE1, 0xEC) || in(lead, 0xEE, 0xEF)) {
    length = 3;
  } else if (lead == 0xED) {
    length = 3, second_hi = 0x9F;  // D800..DFFF are not scalar values
  } else if (lead == 0xF0) {
    length = 4, second_lo = 0x90;
  } else if (in(lead, 0xF1, 0xF3)) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4, second_hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, 0, false};
  }

  for (std::uint8_t i = 1; i < length; ++i) {
    const bool ok = i < available && (i == 1 ? in(s[i], second_lo, second_hi) : in(s[i], 0x80, 0xBF));
    if (!ok) return {i, i, false};
  }
  return {length, 0, true};
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 4);
  }
}

}  // namespace tarnwick::json::utf8
