/*
 * Checks the text a directory listing gives back: how entries are marked and ordered, what
 * failures say, and where a long listing is cut. Each test fills the fixture's work directory,
 * runs the tool with JSON arguments and compares the shown result, in which "ok: " stands before a
 * success. The last test looks at the raw listing instead, since it counts and matches parts of
 * it.
 */
#include "tools/list_dir.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tools_fixture.hpp"

namespace tarnwick::tools::testing {
namespace {

using ListDirTest = ToolsTest;

TEST_F(ListDirTest, MarksDirectoriesAndLinksAndSortsByBytes) {
  put("B", "");
  put("a", "");
  put("C", "");
  put(".hidden", "");
  put("docs/x", "");
  put("releases/current/y", "");
  fs::create_symlink("releases/current", work_ / "latest");
  fs::create_symlink("nowhere/at/all", work_ / "broken");
  put(std::string("bad\xFFname"), "");
  ListDirTool tool;
  // Order is by byte value, so '.' (0x2E) comes before 'B' (0x42) and 'a' (0x61). The stray 0xFF
  // byte is shown as U+FFFD. Links print their own target and are not followed: "latest" leads to
  // a directory yet gets no slash, and "broken" needs no target at all.
  const std::string expected =
      "ok: .hidden\nB\nC\na\nbad\xEF\xBF\xBDname\nbroken -> nowhere/at/all\ndocs/\n"
      "latest -> releases/current\nreleases/";
  for (const char* arguments : {"{}", R"({"path":null})", R"({"path":""})", R"({"path":"."})"})
    EXPECT_EQ(shown(run(tool, arguments)), expected) << arguments;
  // The default is the context's cwd, not the top of the work directory.
  ToolContext in_docs = context();
  in_docs.cwd = (work_ / "docs").string();
  EXPECT_EQ(shown(run(tool, "{}", in_docs)), "ok: x");
}

TEST_F(ListDirTest, EmptyAndFailures) {
  ListDirTool tool;
  EXPECT_EQ(shown(run(tool, "{}")), "ok: (empty directory)");
  put("file.txt", "x");
  EXPECT_EQ(shown(run(tool, R"({"path":"file.txt"})")), "IO error: Not a directory (os error 20)");
  EXPECT_EQ(shown(run(tool, R"({"path":"none"})")), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(shown(run(tool, R"({"path":"/"})")),
            "Tool execution error: path '/' is outside the work directory '" + work_.string() + "'");
  // Column 9 is the 7 itself; in the duplicate case below, column 18 is where the second key ends.
  EXPECT_EQ(shown(run(tool, R"({"path":7})")),
            "Parse error: failed to parse arguments: invalid type: integer `7`, expected a string "
            "at line 1 column 9");
  EXPECT_EQ(shown(run(tool, R"({"path":"a","path":"b"})")),
            "Parse error: failed to parse arguments: duplicate field `path` at line 1 column 18");
}

TEST_F(ListDirTest, KeepsTheFiveHundredSmallestNames) {
  // Names made in shuffled order, so the order the system returns says nothing.
  std::vector<std::string> names;
  // Four padded digits make byte order equal number order, f0000 to f0500.
  for (int i = 0; i < 501; ++i) names.push_back(fmt::format("f{:04}", i));
  std::shuffle(names.begin(), names.end(), std::mt19937(7));
  for (const std::string& name : names) {
    // Holding f0500 back leaves exactly 500 entries, the most that are listed without a note.
    if (name != "f0500") put(name, "");
  }
  ListDirTool tool;
  auto listing = run(tool, "{}");
  ASSERT_TRUE(listing);
  // Newlines stand between names only, so 500 names hold 499.
  EXPECT_EQ(std::count(listing->begin(), listing->end(), '\n'), 499);
  EXPECT_FALSE(listing->contains("omitted"));

  // One entry over the limit: the largest name drops out and the note counts 501 - 500 = 1.
  put("f0500", "");
  listing = run(tool, "{}");
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->starts_with("f0000\nf0001\n"));
  EXPECT_TRUE(listing->ends_with("f0499\n... [1 more entries omitted]")) << listing->substr(listing->size() - 60);
  EXPECT_FALSE(listing->contains("f0500"));
}

}  // namespace
}  // namespace tarnwick::tools::testing
