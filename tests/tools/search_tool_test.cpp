/*
 * Runs the search tool over small trees and compares the exact text of matches and errors. The
 * fixture first points the home and config variables into its temporary folder, so ignore rules of
 * the machine cannot change a result. The tests then cover the published definition, how paths are
 * shown, arguments as an object or an array, cancellation, failures, and links that lead out of
 * the work directory. Taking a test apart must keep its order: the blocking pool stops before the
 * environment is restored.
 */
#include "tools/search.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/scoped_env.hpp"
#include "tools_fixture.hpp"

namespace tarnwick::tools::testing {
namespace {

// The user's global ignore rules stay out: HOME and XDG_CONFIG_HOME point
// inside the test's own folder.
class SearchToolTest : public ToolsTest {
 protected:
  // Only the home folder is created. The .config folder below it does not exist, so no global
  // ignore file can be found there.
  SearchToolTest() {
    const std::string home = (fs::canonical(temp_.path()) / "home").string();
    fs::create_directories(home);
    env_.set("HOME", home).set("XDG_CONFIG_HOME", home + "/.config");
  }
  // A cancelled call returns before its walk has ended; the walk reads the
  // environment, so it must be over before the old values come back.
  ~SearchToolTest() override { runtime_.blocking_pool().shutdown(); }
  // Members are destroyed after the destructor's body has run, so the old values return only once
  // the pool is shut down. Restoring them any earlier would change the environment under a walk
  // that is still running.
  test::ScopedEnv env_;
  SearchTool tool_;
};

TEST_F(SearchToolTest, DefinitionAndDescriptor) {
  const ToolDefinition definition = tool_.definition();
  EXPECT_EQ(definition.name, "search");
  // Only the start and the end are compared; the text inside the parentheses is left open.
  EXPECT_TRUE(definition.description.starts_with(
      "Search files under a path for lines matching a regex pattern ("));
  EXPECT_TRUE(definition.description.ends_with(
      "). Respects .gitignore and skips hidden and binary files. Returns matches as 'path:line: "
      "content', capped at 200 results."));
  // The schema is compared as dumped text, so the order of its keys matters as well as their
  // content.
  EXPECT_EQ(definition.parameters.dump(),
            R"({"type":"object","properties":{"pattern":{"type":"string","description":"The regex pattern to search for"},)"
            R"("path":{"type":"string","description":"The file or directory to search. Defaults to the current working directory if omitted."},)"
            R"("case_insensitive":{"type":"boolean","description":"Match case-insensitively. Defaults to false."}},"required":["pattern"]})");
  EXPECT_EQ(tool_.descriptor(), (ToolDescriptor{true, false, ToolKind::Search}));
}

TEST_F(SearchToolTest, PathsAndArguments) {
  put("src/notes.txt", "a needle\nnothing\n");
  put("top.txt", "NEEDLE\n");
  // Matching is case-sensitive by default, so "NEEDLE" in top.txt is not reported; null arguments
  // count as omitted.
  EXPECT_EQ(shown(run(tool_, R"({"pattern":"needle"})")), "ok: src/notes.txt:1: a needle");
  EXPECT_EQ(shown(run(tool_, R"({"pattern":"needle","path":null,"case_insensitive":null})")),
            "ok: src/notes.txt:1: a needle");
  // Paths relative to the searched directory; a file shows whole.
  EXPECT_EQ(shown(run(tool_, R"({"pattern":"needle","path":"src"})")), "ok: notes.txt:1: a needle");
  // There is no searched directory to be relative to, so the absolute path is shown.
  EXPECT_EQ(shown(run(tool_, R"({"pattern":"needle","path":"src/notes.txt"})")),
            "ok: " + (work_ / "src/notes.txt").string() + ":1: a needle");
  ToolContext in_src = context();
  in_src.cwd = (work_ / "src").string();
  // An empty path means the cwd, here src, and so the name has no "src/" in front.
  EXPECT_EQ(shown(run(tool_, R"({"pattern":"needle","path":""})", in_src)), "ok: notes.txt:1: a needle");
  // The two files are looked for separately, so the test does not depend on which is reported
  // first.
  const std::string both = shown(run(tool_, R"({"pattern":"needle","case_insensitive":true})"));
  EXPECT_NE(both.find("top.txt:1: NEEDLE"), std::string::npos);
  EXPECT_NE(both.find("src/notes.txt:1: a needle"), std::string::npos);
  // A missing path is no error here; it reads like a search without matches.
  EXPECT_EQ(shown(run(tool_, R"({"pattern":"needle","path":"missing/file.txt"})")),
            "ok: (no matches found)");
}

// The arguments may also come as an array, in the order pattern, path,
// case_insensitive.
TEST_F(SearchToolTest, ArgumentsAsAnArray) {
  put("src/notes.txt", "a needle\nA NEEDLE\n");
  // Trailing elements may be left out or null, but the pattern is required, so an empty array
  // fails. Text after the array fails too: in the last row the x is character 12.
  const std::pair<std::string, std::string> cases[] = {
      {R"(["needle"])", "ok: src/notes.txt:1: a needle"},
      {R"(["needle", "src", true])", "ok: notes.txt:1: a needle\nnotes.txt:2: A NEEDLE"},
      {R"( ["needle", null, null] )", "ok: src/notes.txt:1: a needle"},
      {R"(["needle", "src"])", "ok: notes.txt:1: a needle"},
      {R"([])", "Parse error: failed to parse arguments: invalid length 0, expected struct SearchArgs with 3 elements at line 1 column 2"},
      {R"([1])", "Parse error: failed to parse arguments: invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["needle"] x)", "Parse error: failed to parse arguments: trailing characters at line 1 column 12"},
  };
  for (const auto& [arguments, expected] : cases) EXPECT_EQ(shown(run(tool_, arguments)), expected) << arguments;
}

// A cancelled turn ends the call at once, whatever the walk is doing.
TEST_F(SearchToolTest, ACancelledTurnEndsTheSearch) {
  // The file holds a match, so a search that ran to its end would show it instead of the error.
  put("a.txt", "needle\n");
  ToolContext cancelled = context();
  cancelled.cancel.cancel();
  EXPECT_EQ(shown(run(tool_, R"({"pattern":"needle"})", cancelled)), "Tool execution error: search cancelled");
}

TEST_F(SearchToolTest, Failures) {
  // A missing field is noticed only at the closing brace, column 12; a duplicate is noticed as
  // soon as its second key ends, column 24.
  EXPECT_EQ(shown(run(tool_, R"({"path":"."})")),
            "Parse error: failed to parse arguments: missing field `pattern` at line 1 column 12");
  EXPECT_EQ(shown(run(tool_, R"({"pattern":"a","pattern":"b"})")),
            "Parse error: failed to parse arguments: duplicate field `pattern` at line 1 column 24");
  // rfind with position 0 tests for a prefix, which leaves the rest of the message and its column
  // open.
  EXPECT_EQ(shown(run(tool_, R"({"pattern":"a","case_insensitive":"yes"})")).rfind(
                "Parse error: failed to parse arguments: invalid type: string", 0),
            0u);
  EXPECT_EQ(shown(run(tool_, R"({"pattern":"("})")),
            "Tool execution error: Invalid pattern '(': missing ): (");
  EXPECT_EQ(shown(run(tool_, R"({"pattern":"x","path":"/etc"})")),
            "Tool execution error: path '/etc' is outside the work directory '" + work_.string() + "'");
}

TEST_F(SearchToolTest, WalkStaysBeneathTheWorkDirectory) {
  // A link inside the tree that leads out is never followed.
  put("inside.txt", "secret-looking needle\n");
  // This folder lies beside the work directory and its file holds the pattern, so following either
  // link would add a second match. One link leads to the folder and one straight to the file, as a
  // walk may treat the two differently.
  fs::create_directories(temp_.path() / "outside");
  std::ofstream(temp_.path() / "outside" / "x.txt") << "needle outside\n";
  fs::create_symlink(temp_.path() / "outside", work_ / "escape");
  fs::create_symlink(temp_.path() / "outside" / "x.txt", work_ / "escape.txt");
  EXPECT_EQ(shown(run(tool_, R"({"pattern":"needle"})")), "ok: inside.txt:1: secret-looking needle");
}

}  // namespace
}  // namespace tarnwick::tools::testing
