// The "+++" front-matter split, profile parsing and the directory load.
#include "config/subagents.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/fixtures.hpp"
#include "config/front_matter.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick {
namespace {

TEST(FrontMatterSplit, MarkersAndBody) {
  struct Case {
    // The expected front matter has three states: nullopt when the text has no block, an empty
    // string for a block with nothing in it, and the marker text when the split must fail.
    std::string text;
    std::optional<std::string> front_matter;  // "(unterminated)" for the fault
    std::string body;
  };
  const std::string kOpen = "(unterminated)";
  // The cases fix these rules: one newline right after the opening marker is dropped, the block
  // ends at the next newline followed by "+++", and the rest of that closing line is discarded. So
  // "+++\n+++\n" has no newline left before its second marker and is unterminated, while one more
  // blank line makes an empty block. With CRLF the opening marker is followed by \r, so nothing is
  // dropped and the block keeps its leading "\r\n".
  const std::vector<Case> cases = {
      {"just a body\n", std::nullopt, "just a body\n"},
      {"", std::nullopt, ""},
      {"++", std::nullopt, "++"},
      {"+++\na = 1\n+++\nbody\n", "a = 1", "body\n"},
      {"\n \t\n+++\na = 1\n+++\nbody", "a = 1", "body"},
      {"\xEF\xBB\xBF+++\na = 1\n+++\nbody", std::nullopt, "\xEF\xBB\xBF+++\na = 1\n+++\nbody"},
      {"+++\n+++\nbody", kOpen, ""},
      {"+++\n\n+++\nbody", "", "body"},
      {"+++ a = 1\n+++\nbody", " a = 1", "body"},
      {"+++\na = 1\n+++ trailing words\nbody", "a = 1", "body"},
      {"+++\na = 1\n+++", "a = 1", ""},
      {"+++\r\na = 1\r\n+++\r\nbody", "\r\na = 1\r", "body"},
      {"+++\na = 1\n", kOpen, ""},
      {"+++\na = 1\n++++\nbody", "a = 1", "body"},
  };
  for (const Case& c : cases) {
    auto split = split_front_matter(c.text);
    // An absent front matter never equals the marker text, so only the unterminated cases leave
    // the loop body here.
    if (c.front_matter == kOpen) {
      EXPECT_FALSE(split) << c.text;
      continue;
    }
    ASSERT_TRUE(split) << c.text;
    // Presence is compared on its own, since the value check below is skipped when either side is
    // absent and would let a mismatch pass.
    EXPECT_EQ(split->front_matter.has_value(), c.front_matter.has_value()) << c.text;
    if (c.front_matter && split->front_matter)
      EXPECT_EQ(*split->front_matter, *c.front_matter) << c.text;
    EXPECT_EQ(split->body, c.body) << c.text;
  }
}

TEST(SubagentFile, FrontMatterAndBody) {
  // The name comes from the argument, not from the text. The "temperature" key is not part of a
  // definition and is ignored whatever its type, and the blank lines around the body are trimmed.
  auto reviewer = parse_subagent_file(
      "reviewer",
      "+++\ndescription = \"Reviews changes\"\ntools = [\"read_file\", \"search\"]\n"
      "max_iterations = 5\ntemperature = { any = [1] }\n+++\n\nCheck every line.\n");
  ASSERT_TRUE(reviewer) << reviewer.error().display();
  EXPECT_EQ(*reviewer, (SubagentDefinition{.name = "reviewer",
                                           .description = "Reviews changes",
                                           .tools = std::vector<std::string>{"read_file", "search"},
                                           .max_iterations = 5,
                                           .system_prompt = "Check every line."}));

  // U+00A0 is two bytes in UTF-8, so trimming only ASCII white space would leave it at the head of
  // the prompt.
  auto plain = parse_subagent_file("plain", "\n\u00A0 You help.\n\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (SubagentDefinition{.name = "plain", .system_prompt = "You help."}));

  auto empty_tools =
      parse_subagent_file("t", "+++\ntools = []\nmodel = \"m\"\nprovider = \"p\"\n+++\n");
  ASSERT_TRUE(empty_tools);
  EXPECT_EQ(empty_tools->tools, std::vector<std::string>{});
  EXPECT_EQ(empty_tools->model, "m");
  EXPECT_EQ(empty_tools->provider, "p");
  EXPECT_EQ(empty_tools->system_prompt, "");

  // With a byte-order mark the markers are part of the prompt.
  auto bom = parse_subagent_file("b", "\xEF\xBB\xBF+++\na = 1\n+++\nx");
  ASSERT_TRUE(bom);
  EXPECT_EQ(bom->system_prompt, "\xEF\xBB\xBF+++\na = 1\n+++\nx");
}

TEST(SubagentFile, Faults) {
  EXPECT_EQ(parse_subagent_file("x", "+++\n+++\nbody").error().display(),
            "Parse error: unterminated '+++' frontmatter block");
  auto bad = parse_subagent_file("x", "+++\nmax_iterations = -1\n+++\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(CoreError::Kind::ParseError));
  EXPECT_EQ(bad.error().text(),
            "invalid frontmatter: TOML parse error at line 1, column 18\n"
            "  |\n"
            "1 | max_iterations = -1\n"
            "  |                  ^^\n"
            "invalid value: integer `-1`, expected usize");
  // A lone string is not taken as a list of one tool.
  EXPECT_TRUE(parse_subagent_file("x", "+++\ntools = \"read_file\"\n+++\n")
                  .error()
                  .text()
                  .ends_with("invalid type: string \"read_file\", expected a sequence"));
  EXPECT_TRUE(parse_subagent_file("x", "+++\ndescription = \n+++\n")
                  .error()
                  .text()
                  .starts_with("invalid frontmatter: TOML parse error at line 1"));
}

TEST(SubagentDir, LoadsGoodFilesSortedAndLeavesOutTheRest) {
  test::TempDir root;
  std::filesystem::path agents = root / "agents";
  std::filesystem::create_directory(agents);
  test::write_file(agents / "b.md", "B body");
  test::write_file(agents / "a.md", "+++\ndescription = \"A\"\n+++\nA body");
  test::write_file(agents / "B.md", "upper");
  test::write_file(agents / "a.b.md", "dotted");
  for (const char* skipped : {".md", "Notes.MD", "a.md.bak", "readme.txt"})
    test::write_file(agents / skipped, "x");
  // Four entries that have the right extension but cannot become a definition: an unclosed block,
  // a value out of range, text that is not UTF-8, and a directory. Each is left out alone and the
  // load as a whole still succeeds.
  test::write_file(agents / "unclosed.md", "+++\ndescription = \"x\"\n");
  test::write_file(agents / "negative.md", "+++\nmax_iterations = -1\n+++\n");
  test::write_file(agents / "latin1.md", "caf\xE9");
  std::filesystem::create_directory(agents / "folder.md");

  auto definitions = load_subagents(agents);
  ASSERT_TRUE(definitions) << definitions.error().display();
  std::vector<std::string> names;
  for (const auto& d : *definitions) names.push_back(d.name);
  // The order is that of the names without extension. Sorting by file name would put "a.b.md"
  // before "a.md", because 'b' comes before 'm'.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a.b", "b"}));
  EXPECT_EQ((*definitions)[1].description, "A");
  EXPECT_EQ((*definitions)[1].system_prompt, "A body");

  // A missing directory means no subagents and is no error, unlike list_skills, which reports
  // IoError for it. A plain file in the directory's place is still an error.
  EXPECT_EQ(load_subagents(root / "missing"), std::vector<SubagentDefinition>{});
  test::write_file(root / "plain-file", "x");
  auto not_a_dir = load_subagents(root / "plain-file");
  ASSERT_FALSE(not_a_dir);
  EXPECT_TRUE(not_a_dir.error().is(CoreError::Kind::IoError));
}

}  // namespace
}  // namespace tarnwick
