/*
 * Checks reading, writing, generating and hashing of UUIDs. The accepted spellings must come out
 * as one canonical text, refused text must give an exact reason, and new ids must survive a round
 * trip through both written forms. Parsing returns either an id or an error text, so the tests
 * establish which one they hold before using it, except where the input is the known good
 * constant.
 */
#include "text/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ReadsEveryAcceptedFormAndWritesLowerCaseHyphenated) {
  // Hyphens may be left out only in the bare form; the table of refusals below shows the same 32
  // digits turned down inside braces and after the prefix.
  const std::vector<std::string> forms = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10b1-426F-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const auto& form : forms) {
    const auto id = Uuid::parse(form);
    ASSERT_TRUE(id.has_value()) << form << ": " << id.error();
    EXPECT_EQ(id->to_string(), kCanonical) << form;
    EXPECT_EQ(id->to_simple(), "67e5504410b1426f9247bb680e5fe0c8") << form;
  }
  // The first and last bytes pin the order: bytes follow the text from left to right.
  EXPECT_EQ(Uuid::parse(kCanonical)->bytes()[0], 0x67);
  EXPECT_EQ(Uuid::parse(kCanonical)->bytes()[15], 0xc8);
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, RejectsOtherTextWithAReason) {
  const std::string invalid_character =
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
      "found ";
  // Positions count characters from 1 in the whole text, prefix included: after the nine
  // characters of `urn:uuid:` a brace is at 10. The group count is judged before group lengths,
  // and the first bad group is the one named. A leading hyphen makes an empty first group, so
  // "-67e5504410b1-426f-9247-bb680e5fe0c8" still has five groups and fails on group 1 with length
  // 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"0123456", "invalid length: expected length 32 for simple format, found 7"},
      {"67e5504410b1426f9247bb680e5fe0c8a",
       "invalid length: expected length 32 for simple format, found 33"},
      {"67z55044-10b1-426f-9247-bb680e5fe0c8", invalid_character + "`z` at 3"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", invalid_character + "` ` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\u00E9", invalid_character + "`\u00E9` at 36"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8}", invalid_character + "`}` at 37"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", invalid_character + "`U` at 1"},
      {"urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}", invalid_character + "`{` at 10"},
      {"67e55044-10b1-426f", "invalid group count: expected 5, found 3"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8-", "invalid group count: expected 5, found 6"},
      {"67e55044-10b-1426f-9247-bb680e5fe0c8",
       "invalid group length in group 2: expected 4, found 3"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid group length in group 5: expected 12, found 11"},
      {"-67e5504410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 1: expected 8, found 0"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid group count: expected 5, found 1"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8",
       "unbalanced braces: expected `}` at the end to close the `{` at 1"},
      {"{", "unbalanced braces: expected `}` at the end to close the `{` at 1"},
  };
  for (const auto& [text, reason] : cases) {
    const auto id = Uuid::parse(text);
    ASSERT_FALSE(id.has_value()) << text;
    EXPECT_EQ(id.error(), reason) << text;
  }
}

TEST(Uuid, NewVersionFourIdsAreRandomAndCarryTheirBits) {
  std::set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid id = Uuid::new_v4();
    // Version 4 fixes the high four bits of byte 6 and the variant fixes the top two bits of byte
    // 8 to 10. The other 122 bits are left to chance.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] >> 6, 0b10);
    EXPECT_EQ(Uuid::parse(id.to_string()), id);
    EXPECT_EQ(Uuid::parse(id.to_simple()), id);
    seen.insert(id);
  }
  // With that many random bits a repeat among 64 ids is practically impossible, so a smaller set
  // means the ids are not random.
  EXPECT_EQ(seen.size(), 64U);
  // Equal ids must hash alike whichever spelling they were read from, or unordered containers
  // would miss them.
  EXPECT_EQ(std::hash<Uuid>{}(*Uuid::parse(kCanonical)),
            std::hash<Uuid>{}(*Uuid::parse("{" + std::string(kCanonical) + "}")));
}

}  // namespace
}  // namespace tarnwick
