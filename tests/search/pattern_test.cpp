#include <gtest/gtest.h>

#include "search/pattern.hpp"

namespace tarnwick::search {
namespace {

// Whether `pattern` finds a match in the one line `line`.
bool matches(std::string_view pattern, std::string_view line, bool case_insensitive = false) {
  auto compiled = Pattern::compile(pattern, case_insensitive);
  EXPECT_TRUE(compiled) << pattern << ": " << (compiled ? "" : compiled.error());
  if (!compiled) return false;
  LineMatcher matcher(*compiled);
  return matcher.next_line(line, 0).has_value();
}

struct Case {
  const char* pattern;
  const char* line;
  bool expected;
};

TEST(Pattern, ShorthandClassesAreUnicode) {
  const Case cases[] = {
      {"^\\w+$", "caf\xC3\xA9", true},                 // é
      {"^\\w+$", "\xE6\x97\xA5\xE6\x9C\xAC", true},    // 日本
      {"^\\w$", "\xE2\x92\xB6", true},                 // Ⓐ, alphabetic though a symbol
      {"^\\w$", "\xE2\x80\x8D", true},                 // zero-width joiner
      {"^\\w$", "-", false},
      {"^\\W$", "\xC3\xA9", false},
      {"^\\W$", "\xE2\x80\x94", true},                 // em dash
      {"^\\d$", "\xD9\xA3", true},                     // Arabic-Indic three
      {"^\\D$", "\xD9\xA3", false},
      {"^\\d$", "\xE2\x85\xA2", false},                // Roman numeral three is no decimal digit
      {"^a\\sb$", "a\xE3\x80\x80" "b", true},          // ideographic space
      {"^a\\sb$", "a\xC2\xA0" "b", true},              // no-break space
      {"^a\\sb$", "a\x0B" "b", true},                  // vertical tab
      {"^a\\Sb$", "a\xC2\xA0" "b", false},
      // Inside bracket classes, negations included.
      {"^[\\w-]+$", "\xC3\xA9-x", true},
      {"^[\\W\\d]+$", "\xE2\x80\x94" "7", true},
      {"^[\\W\\d]+$", "\xC3\xA9", false},
      {"^[^\\s]+$", "a\xE3\x80\x80" "b", false},
      {"^[\\S]+$", "\xC3\xA9", true},
      {"^[^\\d]$", "\xD9\xA3", false},
      // What is not a shorthand stays as written.
      {"\\\\w", "\\w", true},
      {"\\Q\\w\\E", "\\w", true},
      {"[[:alpha:]]", "\xC3\xA9", false},  // POSIX classes stay ASCII
      {"[\\]\\w]", "]", true},
      {"[]\\w]", "\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.line), c.expected) << c.pattern << " on " << c.line;
  }
}

TEST(Pattern, CaseInsensitiveMatchingFoldsUnicode) {
  EXPECT_TRUE(matches("foo", "xFOOx", true));
  EXPECT_FALSE(matches("foo", "xFOOx", false));
  EXPECT_TRUE(matches("(?i)foo", "FoO"));
  EXPECT_TRUE(matches("\xCF\x83\xCE\xB1\xCF\x82", "\xCE\xA3\xCE\x91\xCE\xA3", true));  // σας ~ ΣΑΣ
  EXPECT_TRUE(matches("k", "\xE2\x84\xAA", true));                                   // Kelvin sign
  EXPECT_TRUE(matches("\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true));              // été ~ ÉTÉ
  EXPECT_TRUE(matches("\\w\\W", "\xC3\x89!", true));
}

// Where RE2 still differs from a fully Unicode dialect, stated as tests.
TEST(Pattern, StatedDifferencesFromAUnicodeDialect) {
  // Word boundaries are ASCII: "é" counts as a non-word character there.
  EXPECT_TRUE(matches("\\ba", "\xC3\xA9" "a"));
  EXPECT_FALSE(matches("\\b\xC3\xA9", "\xC3\xA9"));
  // Full case folding is not done: "ß" does not match "SS".
  EXPECT_FALSE(matches("\xC3\x9F", "SS", true));
  // No look-around or back-references: they are compile errors.
  EXPECT_FALSE(Pattern::compile("a(?=b)", false));
  EXPECT_FALSE(Pattern::compile("(a)\\1", false));
}

TEST(Pattern, CompileErrorsCarryRe2sMessage) {
  // RE2 would log the failure to standard error; the program's only lines
  // there are its start-up diagnostics.
  ::testing::internal::CaptureStderr();
  auto bad = Pattern::compile("(", false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "missing ): (");
  EXPECT_FALSE(Pattern::compile("a\\", false));
  // Many Unicode classes stay within the compile budget.
  EXPECT_TRUE(Pattern::compile("\\w{40}\\s\\d{20}", false));
}

// next_line over a block of several lines, for every kind of pattern: a
// literal, a block-wide search and a line-by-line one.
TEST(Pattern, NextLineMatchesEachLineOnItsOwn) {
  const std::string block = "alpha\nfoo bar\n\nbar foo\nfoo\n";
  struct Expect {
    const char* pattern;
    std::vector<std::size_t> begins;
  };
  const Expect cases[] = {
      {"foo", {6, 15, 23}},
      {"^foo", {6, 23}},
      {"foo$", {15, 23}},
      {"^$", {14}},
      {"", {0, 6, 14, 15, 23}},
      {"\\Afoo", {6, 23}},
      {"foo\\z", {15, 23}},
      {"(?-m)^foo$", {23}},
      {"o\\nb", {}},       // never across a line end
      {"a\nb", {}},        // a raw line feed in the pattern
      {"r\\s*$", {6}},     // white space stops at the line end
      {"a[^x]*b", {}},
  };
  for (const auto& c : cases) {
    auto compiled = Pattern::compile(c.pattern, false);
    ASSERT_TRUE(compiled) << c.pattern;
    LineMatcher matcher(*compiled);
    std::vector<std::size_t> begins;
    for (std::size_t from = 0; auto line = matcher.next_line(block, from);) {
      begins.push_back(line->begin);
      from = line->end + 1;
      if (from >= block.size()) break;
    }
    EXPECT_EQ(begins, c.begins) << c.pattern;
  }
  // The last line needs no line feed at the end of the data.
  auto compiled = Pattern::compile("z$", false);
  LineMatcher matcher(*compiled);
  auto line = matcher.next_line("a\nxyz", 0);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->begin, 2u);
  EXPECT_EQ(line->end, 5u);
}

}  // namespace
}  // namespace tarnwick::search
