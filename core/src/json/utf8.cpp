/*
 * Scans text 64, then 16, then 1 byte at a time for the first special byte, and separately encodes
 * single code points as UTF-8.
 */
#include "json/utf8.hpp"

namespace tarnwick::json::utf8 {

#if defined(__SSE2__)
const char* detail::find_special_in_long_run(const char* p, const char* end) {
  // 64 bytes per step, tested with one branch: long plain runs (base64 images,
  // tool output) are most of the bytes a session holds.
  for (; end - p >= 64; p += 64) {
    const __m128i a = special_bytes(p), b = special_bytes(p + 16), c = special_bytes(p + 32),
                  d = special_bytes(p + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
    auto bits = [](__m128i hit) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit)));
    };
    // Each mask fills 16 bits, so the shifts put byte i of the block at bit i: a first hit at byte
    // 5 of `c` gives bit 37, hence p + 37. The test above ensures a set bit.
    return p + std::countr_zero(bits(a) | bits(b) << 16 | bits(c) << 32 | bits(d) << 48);
  }
  for (; end - p >= 16; p += 16) {
    if (const unsigned mask = special_mask(p); mask != 0) return p + std::countr_zero(mask);
  }
  // At most 15 bytes remain; a 16-byte load here would read past `end`.
  for (; p != end; ++p) {
    if (is_special(static_cast<unsigned char>(*p))) return p;
  }
  return end;
}
#endif

// Expects a Unicode scalar value, since surrogates are not rejected here. Example: U+20AC takes
// the three-byte branch and appends E2 82 AC.
void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (cp >> 6)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (cp >> 12)),
                          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 4);
  }
}

}  // namespace tarnwick::json::utf8
