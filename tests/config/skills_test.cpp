// Skill names, reading with the containment check, and the listing.
#include "config/skills.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick {
namespace {

// A single dot inside or at the front of a name is allowed, but two adjacent dots are refused
// anywhere, even in "a..b", which would be an ordinary file name on disk.
TEST(SkillName, SingleNormalComponentWithoutDotDot) {
  const std::vector<std::string> valid = {"code-review", "v1.2", "my notes", ".hidden", "a_b"};
  // "notes/" would name "notes/.md", not "notes.md".
  const std::vector<std::string> invalid = {"../x", "a/b",    "/abs",  ".",       "..",
                                            "./x",  "",       "a..b",  "x..",     std::string("nu\0l", 4),
                                            "a/../b", "notes/", "notes/.", "notes//", "/"};
  for (const std::string& name : valid) EXPECT_TRUE(validate_skill_name(name)) << name;
  // The NUL name is built with an explicit length of 4. From the literal alone the string would
  // stop at "nu", which is a well-formed name, and the case would prove nothing.
  for (const std::string& name : invalid) {
    auto result = validate_skill_name(name);
    // ASSERT, not EXPECT, so that error() is not read from a result that holds no error.
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(result.error().is(CoreError::Kind::NotFound));
    EXPECT_EQ(result.error().display(),
              "Invalid skill name '" + name + "': must be a single path component without '..'");
  }
}

class SkillsDir : public ::testing::Test {
 protected:
  SkillsDir() { std::filesystem::create_directory(skills_); }
  test::TempDir root_;
  // Declared after root_ because its initializer uses root_; both exist before the constructor
  // body creates the directory. Whatever a test writes straight into root_ lies outside the skills
  // directory.
  std::filesystem::path skills_ = root_ / "skills";
};

TEST_F(SkillsDir, LoadsTheWholeTextUnchanged) {
  test::write_file(skills_ / "review.md", "\n\n  Review carefully.\n\n");
  EXPECT_EQ(load_skill(skills_, "review"), "\n\n  Review carefully.\n\n");
}

TEST_F(SkillsDir, LoadFailures) {
  auto missing = load_skill(skills_, "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(CoreError::Kind::NotFound));
  EXPECT_EQ(missing.error().display(),
            "Skill 'absent' not found at " + (skills_ / "absent.md").string());

  // A malformed name gives the same kind as an absent file, so a caller cannot tell the two apart
  // by kind.
  EXPECT_TRUE(load_skill(skills_, "../escape").error().is(CoreError::Kind::NotFound));
  EXPECT_TRUE(load_skill(root_ / "no-such-dir", "x").error().is(CoreError::Kind::NotFound));

  // 0xE9 begins a multi-byte UTF-8 sequence that never continues here. The file exists, so the
  // kind is IoError and not NotFound.
  test::write_file(skills_ / "latin1.md", "caf\xE9");
  EXPECT_TRUE(load_skill(skills_, "latin1").error().is(CoreError::Kind::IoError));
  std::filesystem::create_directory(skills_ / "folder.md");
  EXPECT_TRUE(load_skill(skills_, "folder").error().is(CoreError::Kind::IoError));
}

TEST_F(SkillsDir, SymbolicLinksMayNotLeadOutOfTheDirectory) {
  test::write_file(root_ / "secret.txt", "outside");
  test::write_file(skills_ / "real.md", "inside");
  std::filesystem::create_symlink(root_ / "secret.txt", skills_ / "escape.md");
  // A relative link target resolves against the directory holding the link, so this one stays
  // within skills_.
  std::filesystem::create_symlink("real.md", skills_ / "alias.md");
  std::filesystem::create_directory(root_ / "elsewhere");
  test::write_file(root_ / "elsewhere" / "far.md", "outside too");
  std::filesystem::create_directory_symlink(root_ / "elsewhere", skills_ / "sub");

  auto escape = load_skill(skills_, "escape");
  ASSERT_FALSE(escape);
  EXPECT_TRUE(escape.error().is(CoreError::Kind::NotFound));
  EXPECT_EQ(escape.error().display(), "Skill 'escape' resolves outside the skills directory");
  EXPECT_EQ(load_skill(skills_, "alias"), "inside");

  // The skills directory itself reached through a link is still inside.
  std::filesystem::create_directory_symlink(skills_, root_ / "linked-skills");
  // The file resolves to a path under skills_, not under linked-skills, so the directory must be
  // resolved as well before the two are compared.
  EXPECT_EQ(load_skill(root_ / "linked-skills", "real"), "inside");
  EXPECT_EQ(load_skill(root_ / "linked-skills", "escape").error().display(),
            "Skill 'escape' resolves outside the skills directory");

  // The target would lie outside, but it does not exist, and the missing file decides the message.
  std::filesystem::create_symlink(root_ / "gone.txt", skills_ / "dangling.md");
  EXPECT_EQ(load_skill(skills_, "dangling").error().display(),
            "Skill 'dangling' not found at " + (skills_ / "dangling.md").string());
}

TEST_F(SkillsDir, ListsValidMarkdownStemsInByteOrder) {
  for (const char* name :
       {"b.md", "a.md", "notes.txt", ".md", "c.MD", "x.y.md", "B.md", "a..b.md", "a.md.bak"}) {
    test::write_file(skills_ / name, "text");
  }
  std::filesystem::create_directory(skills_ / "dir.md");
  test::write_file(skills_ / "bad\xFF.md", "text");
  // Upper case sorts first (B is 0x42, a is 0x61). "c.MD" fails on case, "a..b" on the name rule,
  // and ".md" has no stem before an extension. A directory is listed too, though loading one
  // fails.
  EXPECT_EQ(list_skills(skills_), (std::vector<std::string>{"B", "a", "b", "dir", "x.y"}));

  auto missing = list_skills(root_ / "no-such-dir");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(CoreError::Kind::IoError));
}

}  // namespace
}  // namespace tarnwick
