// Checking and decoding UTF-8 byte strings.
//
// A byte string is well-formed UTF-8 by the Unicode standard's table of
// well-formed sequences: no overlong forms, no surrogates (U+D800..U+DFFF), no
// values above U+10FFFF, and no lead bytes C0, C1 or F5..FF. The lossy decoders
// replace each *maximal subpart* of an ill-formed sequence with one U+FFFD (the
// longest prefix that could still have begun a well-formed sequence, or one
// byte), so "\xF0\x9F\x98" gives one replacement character and "\xC0\xAF" two:
// the count every conforming decoder produces.
//
// All functions here are pure and thread-safe; `Utf8StreamDecoder` is a plain
// value used by one reader at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::text {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Where the first defect of a byte string lies.
struct Utf8Defect {
  // Bytes before the defect; they are well-formed.
  std::size_t valid_up_to = 0;
  // Bytes of the maximal subpart at `valid_up_to`, at least 1; 0 when the text
  // ends inside a character whose bytes so far are well-formed.
  std::size_t length = 0;

  bool is_incomplete_end() const { return length == 0; }
  bool operator==(const Utf8Defect&) const = default;
};

// The first defect, or none for well-formed UTF-8 (the empty text included).
std::optional<Utf8Defect> find_utf8_defect(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal subpart of an ill-formed sequence
// replaced by U+FFFD. Well-formed input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// Lossy decoding of a byte stream that arrives in chunks whose boundaries may
// fall inside a character: a character cut at the end of a chunk is held back
// and completed by the next one, so feeding the chunks and then calling
// `finish` gives exactly `decode_utf8_lossy` of their concatenation.
class Utf8StreamDecoder {
 public:
  // The text of `chunk` that is decided so far; at most three bytes of an
  // unfinished character stay held.
  std::string feed(std::string_view chunk);
  // The end of the stream: a held, unfinished character becomes one U+FFFD.
  std::string finish();
  bool has_pending() const { return pending_size_ != 0; }

 private:
  char pending_[3] = {};
  std::size_t pending_size_ = 0;
};

// The number of Unicode scalar values in the text. In ill-formed input each
// maximal subpart counts as one, as it would once decoded lossily.
std::size_t count_scalars(std::string_view text);

// The longest prefix holding at most `max_scalars` scalar values (counted as
// `count_scalars` does); never ends inside a character.
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);

// The largest index not above `index` (nor above the text's size) at which no
// continuation byte (0x80..0xBF) stands: a byte cap lowered to a character
// boundary.
std::size_t floor_char_boundary(std::string_view text, std::size_t index);

}  // namespace tarnwick::text
