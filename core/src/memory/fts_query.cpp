/*
 * Turns free text into an FTS5 match expression by scanning it once, character by character, and
 * quoting each run of word characters as it closes.
 */
#include "memory/fts_query.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tarnwick::memory {
namespace {

bool is_word_character(UChar32 c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const std::int8_t category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

}  // namespace

std::string fts_match_expression(std::string_view text) {
  std::string expression;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t run_start = -1;
  // Does nothing without an open run, so several separators in a row add no empty phrase.
  auto close_run = [&](std::int32_t end) {
    if (run_start < 0) return;
    if (!expression.empty()) expression += " OR ";
    expression += '"';
    expression.append(text.substr(static_cast<std::size_t>(run_start),
                                  static_cast<std::size_t>(end - run_start)));
    expression += '"';
    run_start = -1;
  };
  std::int32_t offset = 0;
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    // U8_NEXT gives a negative value for ill-formed bytes, which must not reach the property
    // lookup.
    if (c >= 0 && is_word_character(c)) {
      if (run_start < 0) run_start = start;
    } else {
      close_run(start);
    }
  }
  // Closes a run that reaches the end of the text: to-do 7 becomes "to" OR "do" OR "7".
  close_run(length);
  return expression;
}

}  // namespace tarnwick::memory
