// Byte-level helpers shared by the reader and the writer: finding the next byte
// of a string that needs attention, and checking one UTF-8 sequence.
//
// Strings are the bulk of what the agent stores (message texts, base64 images,
// tool output), so both directions skip runs of plain ASCII many bytes at a
// time and look at the remaining bytes one by one.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::json::utf8 {

namespace detail {

// The bytes find_special stops at: the quotation mark, the backslash, the
// control characters and every byte of a non-ASCII character.
inline bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

#if defined(__SSE2__)
// 0xFF for each special byte among the 16 at `p`, 0 for the others.
inline __m128i special_bytes(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compare: bytes 0x80..0xFF are negative, so one compare catches both
  // the control characters and every non-ASCII byte.
  return _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
}

// One bit per special byte among the 16 at `p`, the first byte lowest.
inline unsigned special_mask(const char* p) {
  return static_cast<unsigned>(_mm_movemask_epi8(special_bytes(p)));
}

// find_special once it has passed 64 plain bytes (at least 16 remain): out of
// line, so that the short searches of prose stay small enough to inline.
const char* find_special_in_long_run(const char* p, const char* end);
#endif

// The offset of the first special byte among the 8 at `p`; 8 when there is
// none. Classic zero-byte tricks: a false positive can only appear above a
// true one, so the lowest flagged byte is always exact.
inline int first_special_in_8(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  const std::uint64_t q = v ^ (kOnes * '"');
  const std::uint64_t b = v ^ (kOnes * '\\');
  const std::uint64_t hit = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((v - kOnes * 0x20) & ~v) | v;
  const std::uint64_t flagged = hit & kHigh;
  if (flagged == 0) return 8;
  if constexpr (std::endian::native == std::endian::little) {
    return std::countr_zero(flagged) / 8;
  } else {
    return std::countl_zero(flagged) / 8;
  }
}

}  // namespace detail

// The first byte in [p, end) that is a quotation mark, a backslash, a control
// character below U+0020 or not ASCII; `end` when there is none.
inline const char* find_special(const char* p, const char* end) {
#if defined(__SSE2__)
  // 16 bytes per step at first: in prose with escapes or non-ASCII letters the
  // next special byte is usually near.
  for (int step = 0; step < 4 && end - p >= 16; ++step, p += 16) {
    if (const unsigned mask = detail::special_mask(p); mask != 0) return p + std::countr_zero(mask);
  }
  if (end - p >= 16) return detail::find_special_in_long_run(p, end);
#endif
  // 8 bytes per step (with SSE2 at most once: the short strings, such as the
  // words of a streamed reply, end here).
  while (end - p >= 8) {
    if (const int at = detail::first_special_in_8(p); at != 8) return p + at;
    p += 8;
  }
  for (; p != end; ++p) {
    if (detail::is_special(static_cast<unsigned char>(*p))) return p;
  }
  return end;
}

// The outcome of looking at one sequence that starts with a non-ASCII byte.
struct Sequence {
  // Valid: the sequence's length (2 to 4). Invalid: the length of its maximal
  // valid prefix (at least 1), which a lossy writer replaces by one U+FFFD.
  std::uint8_t length;
  // Invalid only: the offset of the first byte that breaks the sequence; it
  // equals `length` when a continuation byte is wrong or missing, 0 when the
  // first byte can start no sequence.
  std::uint8_t error_at;
  bool valid;
};

// Checks the sequence at `p` (which must be < end and hold a byte >= 0x80)
// against the well-formed table of Unicode: no overlong forms, no surrogates,
// nothing above U+10FFFF. Inline: it runs once per non-ASCII character.
inline Sequence check_sequence(const char* p, const char* end) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const auto available = static_cast<std::size_t>(end - p);
  const unsigned char lead = s[0];
  auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };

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
    const bool ok =
        i < available && (i == 1 ? in(s[i], second_lo, second_hi) : in(s[i], 0x80, 0xBF));
    if (!ok) return {i, i, false};
  }
  return {length, 0, true};
}

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate).
void append_code_point(std::string& out, char32_t code_point);

}  // namespace tarnwick::json::utf8
