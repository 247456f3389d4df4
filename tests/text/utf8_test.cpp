/*
 * Checks UTF-8 handling on well-formed and broken bytes: lossy decoding, validation, finding the
 * first defect, streaming, counting and cutting. The table of lossy cases serves twice, first row
 * by row for the one-shot decoder and the validator, then joined into one stream that the
 * streaming decoder must turn into the same text however it is cut. The other tests use small
 * tables of their own with byte offsets and counts.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::text {
namespace {

// Must stay above kLossyCases: objects at namespace scope that are initialised at run time are
// built in order of definition within a file, and the table concatenates R.
const std::string R(kReplacementCharacter);

struct LossyCase {
  std::string bytes;
  std::string text;
};

// Each ill-formed sequence becomes as many U+FFFD as it has maximal subparts.
const std::vector<LossyCase> kLossyCases = {
    {"", ""},
    {"plain ascii", "plain ascii"},
    {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
    // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
    {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    {"\xC0\xAF", R + R},                  // overlong "/"
    {"\xE0\x80\xAF", R + R + R},          // overlong, three bytes
    {"\xF0\x80\x80\xAF", R + R + R + R},  // overlong, four bytes
    {"\xED\xA0\x80", R + R + R},          // surrogate U+D800
    {"\xED\xBF\xBF", R + R + R},          // surrogate U+DFFF
    {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
    {"\xF5\xFF", R + R},
    {"ab\xF0\x9F\x98", "ab" + R},    // truncated at the end
    {"\xE2\x82x\xE2", R + "x" + R},  // truncated inside and at the end
    {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
};

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  for (const auto& c : kLossyCases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
    // Decoding leaves valid input unchanged and alters ill-formed input, so comparing the two
    // columns gives the expected verdict without a third one.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, FindsTheFirstDefectAndTellsAnIncompleteEnd) {
  struct Case {
    std::string bytes;
    std::optional<Utf8Defect> defect;
  };
  // A defect is the byte offset where the bad sequence starts and its length, with length 0 when
  // the input merely stops inside a character. In "ok\xE2\x82x" the x breaks a sequence of two
  // bytes at offset 2, giving {2, 2}; "a\xF0\x9F\x98" could still be completed, giving {1, 0}.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"\xF0\x9F\x98\x80", std::nullopt},
      {"a\x80", Utf8Defect{1, 1}},
      {"\xC0\xAF", Utf8Defect{0, 1}},
      {"\xE0\x80\x80", Utf8Defect{0, 1}},
      {"\xED\xA0\x80", Utf8Defect{0, 1}},
      {"ok\xE2\x82x", Utf8Defect{2, 2}},
      {"\xE2\x82\xAC\xE2\x82", Utf8Defect{3, 0}},
      {"a\xF0\x9F\x98", Utf8Defect{1, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_utf8_defect(c.bytes), c.defect) << testing::PrintToString(c.bytes);
  }
  EXPECT_TRUE(find_utf8_defect("a\xF0\x9F")->is_incomplete_end());
  // The literal is split because a hexadecimal escape takes in every hex digit that follows, and
  // "b" is one.
  EXPECT_FALSE(find_utf8_defect("a\xF0\x9F"
                                "b")
                   ->is_incomplete_end());
}

TEST(Utf8StreamDecoder, AnySplitOfTheStreamDecodesLikeTheWhole) {
  std::string stream;
  for (const auto& c : kLossyCases) stream += c.bytes;
  // The joined bytes are decoded afresh, so bytes that meet at the seam of two rows are judged
  // together.
  const std::string whole = decode_utf8_lossy(stream);

  Utf8StreamDecoder bytewise;
  std::string text;
  // The view covers a loop variable that ends with the iteration, so held bytes cannot be left in
  // the caller's memory.
  for (char byte : stream) text += bytewise.feed(std::string_view(&byte, 1));
  text += bytewise.finish();
  EXPECT_EQ(text, whole);

  // Both ends are included, so the first or the second piece may be empty.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    Utf8StreamDecoder decoder;
    const std::string_view view(stream);
    std::string pieces = decoder.feed(view.substr(0, cut));
    pieces += decoder.feed(view.substr(cut));
    pieces += decoder.finish();
    ASSERT_EQ(pieces, whole) << "cut at " << cut;
  }
}

TEST(Utf8StreamDecoder, HoldsAnUnfinishedCharacterUntilTheNextChunk) {
  Utf8StreamDecoder decoder;
  EXPECT_EQ(decoder.feed("a\xE2"), "a");
  EXPECT_TRUE(decoder.has_pending());
  // An empty chunk neither flushes nor drops the held byte; the character completes two feeds
  // later.
  EXPECT_EQ(decoder.feed(""), "");
  EXPECT_EQ(decoder.feed("\x82"), "");
  EXPECT_EQ(decoder.feed("\xAC"
                         "b"),
            "\xE2\x82\xAC"
            "b");
  EXPECT_FALSE(decoder.has_pending());

  EXPECT_EQ(decoder.feed("\xF0\x9F"), "");
  // Two held bytes form one maximal subpart and so give one replacement. Finishing also clears
  // them, which is why a second call yields nothing and the decoder can be fed again.
  EXPECT_EQ(decoder.finish(), R);
  EXPECT_EQ(decoder.finish(), "");
  // A held beginning that the next byte breaks is one replacement; the
  // breaking byte starts afresh.
  EXPECT_EQ(decoder.feed("\xE2"), "");
  EXPECT_EQ(decoder.feed("z"), R + "z");
}

TEST(Utf8, CountsAndTruncatesByScalarValues) {
  struct Case {
    std::string text;
    std::size_t count;
    std::size_t max;
    std::string truncated;
  };
  // Cutting counts scalar values but returns the original bytes: "\xC0" in the last row stays as
  // it is and is not replaced by U+FFFD.
  const std::vector<Case> cases = {
      {"", 0, 3, ""},
      {"abc", 3, 10, "abc"},
      {"abc", 3, 0, ""},
      {"h\xC3\xA9llo", 5, 2, "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, 1, "\xF0\x9F\x98\x80"},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 3, 3, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
      {"\xC0\xAF"
       "a",
       3, 1, "\xC0"},  // ill-formed: counted as decoded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_scalars(c.text), c.count) << testing::PrintToString(c.text);
    EXPECT_EQ(truncate_scalars(c.text, c.max), c.truncated) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, FloorCharBoundaryStepsBackOverContinuationBytes) {
  const std::string text =
      "a\xE2\x82\xAC"
      "b";  // "a€b"
  // The euro sign fills bytes 1 to 3, so indexes 2 and 3 step back to 1, while 4 already starts
  // "b". An index past the end, such as 100, is clamped to the size, 5.
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{0, 0}, {1, 1}, {2, 1},  {3, 1},
                                                                  {4, 4}, {5, 5}, {100, 5}};
  for (const auto& [index, boundary] : cases) {
    EXPECT_EQ(floor_char_boundary(text, index), boundary) << index;
  }
}

}  // namespace
}  // namespace tarnwick::text
