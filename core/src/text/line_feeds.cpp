/*
 * Counts "\n" bytes by comparing a block of bytes at once and collecting the matches in byte-wide
 * lanes. The first call picks a counter for the processor, and later calls reuse it. The AVX2
 * counter passes its tail to the SSE2 one, which passes its own to the scalar one, so no load
 * reaches past the end.
 */
#include "text/line_feeds.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tarnwick::text {
namespace {

// Each vector variant counts in byte lanes, which overflow after 255 steps;
// the lanes are summed before that. The tail goes to the next smaller variant.

std::uint64_t count_scalar(const char* data, std::size_t n) {
  std::uint64_t count = 0;
  std::size_t i = 0;
  // Eight bytes at a time: a byte of the word XOR "\n\n..." is zero exactly
  // where a line feed stands, and becomes 1 in `lanes` there.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  while (i + 8 <= n) {
    std::uint64_t lanes = 0;
    // The last full word starts at n - 8, hence the bound n - 7, which cannot wrap because the
    // outer loop ensures n is at least 8. The other bound ends the batch after 255 steps.
    const std::size_t stop = std::min(n - 7, i + 255 * 8);
    for (; i < stop; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      const std::uint64_t x = word ^ (kOnes * '\n');
      // A zero byte of `x` gives 0x7F, inverted 0x80, shifted 1. For "a" the byte is 0x6B: adding
      // 0x7F gives 0xEA, the OR makes 0xFF and the inverse 0. Masking first keeps each sum at 0xFE
      // or less, so nothing carries into the next byte.
      lanes += (~(((x & kLow7) + kLow7) | x | kLow7)) >> 7;
    }
    count += (lanes * kOnes) >> 56;
  }
  for (; i < n; ++i) count += data[i] == '\n' ? 1 : 0;
  return count;
}

#if defined(__SSE2__)
std::uint64_t count_sse2(const char* data, std::size_t n) {
  std::uint64_t count = 0;
  std::size_t i = 0;
  const __m128i newline = _mm_set1_epi8('\n');
  while (i + 16 <= n) {
    __m128i lanes = _mm_setzero_si128();
    const std::size_t stop = std::min(n - 15, i + 255 * 16);
    for (; i < stop; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      // A matching byte compares to 0xFF, which is -1, so subtracting it adds one to its lane.
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, newline));
    }
    // The sum of differences from zero adds up eight lanes into each 64-bit half, at most 8 * 255
    // = 2040, so nothing is lost.
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  return count + count_scalar(data + i, n - i);
}

// The attribute enables AVX2 for this function alone, so the rest still runs on processors without
// it. Call it only after the check in pick_counter.
__attribute__((target("avx2"))) std::uint64_t count_avx2(const char* data, std::size_t n) {
  std::uint64_t count = 0;
  std::size_t i = 0;
  const __m256i newline = _mm256_set1_epi8('\n');
  while (i + 32 <= n) {
    __m256i lanes = _mm256_setzero_si256();
    const std::size_t stop = std::min(n - 31, i + 255 * 32);
    for (; i < stop; i += 32) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
      lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(bytes, newline));
    }
    const __m256i sums = _mm256_sad_epu8(lanes, _mm256_setzero_si256());
    count += static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0)) +
             static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 1)) +
             static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 2)) +
             static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 3));
  }
  return count + count_sse2(data + i, n - i);
}

#endif

using Counter = std::uint64_t (*)(const char*, std::size_t);

Counter pick_counter() {
#if defined(__SSE2__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? count_avx2 : count_sse2;
#else
  return count_scalar;
#endif
}

}  // namespace

std::uint64_t count_line_feeds(std::string_view bytes) {
  // A local static is initialised once, even when several threads make the first call together.
  static const Counter counter = pick_counter();
  return counter(bytes.data(), bytes.size());
}

}  // namespace tarnwick::text
