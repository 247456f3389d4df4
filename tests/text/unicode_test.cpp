#include "text/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::text {
namespace {

TEST(Unicode, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Zero-width space, byte-order mark and the Mongolian vowel separator are not.
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\0'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(Unicode, TrimsWhiteSpaceAtEitherOrBothEnds) {
  struct Case {
    std::string text;
    std::string both;
    std::string start;
    std::string end;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {"  a b \n", "a b", "a b \n", "  a b"},
      {"\u00A0\u3000x\u2028", "x", "x\u2028", "\u00A0\u3000x"},
      {"\u0085data\u205F", "data", "data\u205F", "\u0085data"},
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      // Ill-formed bytes are not white space and stop the trimming.
      {" \xFF \xE2\x80", "\xFF \xE2\x80", "\xFF \xE2\x80", " \xFF \xE2\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.both) << testing::PrintToString(c.text);
    EXPECT_EQ(trim_start(c.text), c.start) << testing::PrintToString(c.text);
    EXPECT_EQ(trim_end(c.text), c.end) << testing::PrintToString(c.text);
  }
}

TEST(Unicode, LowerCasingIsFullAndLocaleIndependent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Context Window EXCEEDED", "context window exceeded"},
      {"\u00C0\u00C9\u00D6", "\u00E0\u00E9\u00F6"},
      {"\u0130stanbul", "i\u0307stanbul"},   // İ becomes i and a combining dot
      {"I", "i"},                            // no Turkish dotless i
      {"STRASSE \u1E9E", "strasse \u00DF"},  // ẞ
      // Capital sigma is final at the end of a word, not inside it or alone.
      {"\u1F48\u0394\u03A5\u03A3\u03A3\u0395\u038E\u03A3",
       "\u1F40\u03B4\u03C5\u03C3\u03C3\u03B5\u03CD\u03C2"},
      {"\u03A3\u0391\u03A3 \u03A3.", "\u03C3\u03B1\u03C2 \u03C3."},
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},
  };
  for (const auto& [text, lower] : cases) {
    EXPECT_EQ(to_lowercase(text), lower) << text;
  }
}

TEST(Unicode, AsciiLowerCasingLeavesOtherBytesAlone) {
  EXPECT_EQ(to_ascii_lowercase("Text/HTML; Charset=\u00C0"), "text/html; charset=\u00C0");
}

}  // namespace
}  // namespace tarnwick::text
