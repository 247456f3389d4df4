/*
 * Checks how a path splits into components and what name, stem, extension, parent and absoluteness
 * are read from it. One table holds a row per path with the expected answers side by side, and a
 * single loop puts the same path to each function. A second test covers component kinds and
 * equality, which the joined text of the first does not compare directly.
 */
#include "text/path_components.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::text {
namespace {

using Text = std::optional<std::string_view>;
// Absent is not the same as empty: "a" has no extension while "a." has the extension "", and the
// parent of "a" is "" while "/" has no parent.
constexpr Text kNone = std::nullopt;

// Components joined by "|"; the kind shows in the text, since a name is never
// "/", "." or "..".
std::string joined(std::string_view path) {
  std::string out;
  for (const auto& component : path_components(path)) {
    if (!out.empty()) out += '|';
    out += component.text;
  }
  return out;
}

// The parent is a piece of the path as written, not rebuilt from the components: "a/./c/b" splits
// into a, c and b, yet its parent is "a/./c".
struct Case {
  std::string_view path;
  std::string components;
  Text name;
  Text stem;
  Text ext;
  Text parent;
};

TEST(PathComponents, ReadPathsComponentByComponent) {
  const std::vector<Case> cases = {
      {"", "", kNone, kNone, kNone, kNone},
      {".", ".", kNone, kNone, kNone, ""},
      {"..", "..", kNone, kNone, kNone, ""},
      {"/", "/", kNone, kNone, kNone, kNone},
      {"//", "/", kNone, kNone, kNone, kNone},
      {"a", "a", "a", "a", kNone, ""},
      {"a/", "a", "a", "a", kNone, ""},
      {"a/.", "a", "a", "a", kNone, ""},
      {"./a", ".|a", "a", "a", kNone, "."},
      {"./", ".", kNone, kNone, kNone, ""},
      {"a/./b", "a|b", "b", "b", kNone, "a"},
      {"a//b", "a|b", "b", "b", kNone, "a"},
      {"a/./c/b", "a|c|b", "b", "b", kNone, "a/./c"},
      {"a/..", "a|..", kNone, kNone, kNone, "a"},
      {"../a", "..|a", "a", "a", kNone, ".."},
      {"/a", "/|a", "a", "a", kNone, "/"},
      {"/./a/", "/|a", "a", "a", kNone, "/"},
      {"/a/b/", "/|a|b", "b", "b", kNone, "/a"},
      {"/a/b/c.txt", "/|a|b|c.txt", "c.txt", "c", "txt", "/a/b"},
      {"dir/archive.tar.gz", "dir|archive.tar.gz", "archive.tar.gz", "archive.tar", "gz", "dir"},
      {".bashrc", ".bashrc", ".bashrc", ".bashrc", kNone, ""},
      {"notes/.md", "notes|.md", ".md", ".md", kNone, "notes"},
      {"a.", "a.", "a.", "a", "", ""},
      {"..a", "..a", "..a", ".", "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "path \"" << c.path << "\"");
    EXPECT_EQ(joined(c.path), c.components);
    EXPECT_EQ(file_name(c.path), c.name);
    EXPECT_EQ(file_stem(c.path), c.stem);
    EXPECT_EQ(extension(c.path), c.ext);
    EXPECT_EQ(parent(c.path), c.parent);
    // Absoluteness needs no column, as the first character decides it.
    EXPECT_EQ(is_absolute(c.path), c.path.starts_with('/'));
  }
}

TEST(PathComponents, KindsAndComponentWiseEquality) {
  using enum PathComponentKind;
  // ".." stays a component and does not cancel the one before it, so "/a/../b" is not reduced to
  // "/b".
  const std::vector<PathComponent> expected = {
      {RootDir, "/"}, {Normal, "a"}, {ParentDir, ".."}, {Normal, "b"}};
  EXPECT_EQ(path_components("/a/../b"), expected);
  EXPECT_EQ(path_components("./x").front().kind, CurDir);
  // Redundant separators and inner "." do not make paths differ.
  EXPECT_EQ(path_components("/w//d/./e/"), path_components("/w/d/e"));
  // The letters are the same and only a separator differs, so equality has to respect component
  // boundaries.
  EXPECT_NE(path_components("/w/de"), path_components("/w/d/e"));
}

}  // namespace
}  // namespace tarnwick::text
