#include "tools/confine.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tools_fixture.hpp"

namespace tarnwick::tools::testing {
namespace {

// work/docs/ (a file in it), work2/ beside work, outside.txt beside work,
// and links inside work: to outside.txt, to nothing, to work/docs.
class ConfineTest : public ToolsTest {
 protected:
  ConfineTest() {
    put("docs/readme.md", "hi\n");
    base_ = work_.parent_path();
    fs::create_directory(base_ / "work2");
    std::ofstream(base_ / "outside.txt") << "secret\n";
    fs::create_symlink(base_ / "outside.txt", work_ / "out_link");
    fs::create_symlink(base_ / "missing.txt", work_ / "dangling");
    fs::create_symlink(work_ / "docs", work_ / "in_link");
  }

  std::string resolve(std::string_view requested, std::string cwd = {}) {
    ToolContext c = context();
    if (!cwd.empty()) c.cwd = std::move(cwd);
    auto path = resolve_tool_path(c, requested);
    return path ? "ok: " + path->path + " | " + path->beneath : path.error().display();
  }

  fs::path base_;
};

TEST_F(ConfineTest, ResolvesInsideAndRefusesOutside) {
  const std::string w = work_.string();
  const std::string outside = "Tool execution error: path '{}' is outside the work directory '" + w + "'";
  auto refused = [&](std::string_view path) {
    std::string text = outside;
    return text.replace(text.find("{}"), 2, path);
  };
  struct Case {
    std::string requested;
    std::string expected;
  };
  const Case cases[] = {
      {"", "ok: " + w + " | ."},
      {".", "ok: " + w + " | ."},
      {"docs/readme.md", "ok: " + w + "/docs/readme.md | docs/readme.md"},
      {w + "/docs//./readme.md", "ok: " + w + "/docs/readme.md | docs/readme.md"},
      {"new/dir/file.txt", "ok: " + w + "/new/dir/file.txt | new/dir/file.txt"},
      {"~/x", "ok: " + w + "/~/x | ~/x"},
      {"a//b/./c/", "ok: " + w + "/a/b/c | a/b/c"},
      // A link inside to inside resolves to its target; ".." after a link is text.
      {"in_link", "ok: " + w + "/docs | docs"},
      {"in_link/../x", "ok: " + w + "/x | x"},
      // A new file below a link keeps the link in its path and is reached through its target.
      {"in_link/sub/new.txt", "ok: " + w + "/in_link/sub/new.txt | docs/sub/new.txt"},
      {"notes/../../outside.txt", refused("notes/../../outside.txt")},
      {"/etc/passwd", refused("/etc/passwd")},
      {"/..", refused("/..")},
      {base_.string() + "/work2/x", refused(base_.string() + "/work2/x")},
      {"out_link", refused("out_link")},
      {"dangling",
       "Tool execution error: path 'dangling' is a dangling symlink (work directory: '" + w + "')"},
      {std::string("a\0b", 3), "Tool execution error: path 'a\\0b' contains a NUL character"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.requested), c.expected) << c.requested;
}

TEST_F(ConfineTest, RelativePathsStartAtTheSessionDirectory) {
  const std::string w = work_.string();
  EXPECT_EQ(resolve("readme.md", w + "/docs"), "ok: " + w + "/docs/readme.md | docs/readme.md");
  EXPECT_EQ(resolve("..", w + "/docs/"), "ok: " + w + " | .");
  EXPECT_EQ(resolve("../..", w + "/docs"),
            "Tool execution error: path '../..' is outside the work directory '" + w + "'");
  EXPECT_EQ(resolve("x", w + "/nowhere"),
            "Tool execution error: directory '" + w + "/nowhere' is inaccessible");
  // The same directory spelled differently counts as the work directory.
  EXPECT_EQ(resolve("docs", w + "//./"), "ok: " + w + "/docs | docs");
}

TEST_F(ConfineTest, MessagesShowTheDirectoriesAsHeld) {
  // A work directory held with a trailing "/." is shown so, not canonical.
  ToolContext c = context();
  c.work_dir = work_.string() + "/.";
  c.cwd = c.work_dir;
  auto refused = resolve_tool_path(c, "/etc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Tool execution error: path '/etc' is outside the work directory '" +
                                           work_.string() + "/.'");

  fs::remove_all(work_);
  EXPECT_EQ(resolve("x"), "Tool execution error: directory '" + work_.string() + "' is inaccessible");
  c.work_dir = work_.string() + std::string("\0x", 2);
  auto nul = resolve_tool_path(c, "x");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().display(),
            "Tool execution error: directory '" + work_.string() + "\\0x' is inaccessible");
}

}  // namespace
}  // namespace tarnwick::tools::testing
