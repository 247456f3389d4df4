/*
 * Tests the ignore engine from the bottom up: single glob matches, then the parsing and matching
 * of one rules text, then the reading of git's excludes setting, and last the rules in force in a
 * directory. The first three work on strings in memory. The directory tests lay out rules files in
 * a temporary tree, load them through rules_in and ask about paths below. Layout comes before
 * loading, since the rules and the global excludes are read from what the tree holds by then.
 */
#include <gtest/gtest.h>

#include "search/directory_rules.hpp"
#include "search/ignore_files.hpp"
#include "search/ignore_rules.hpp"
#include "search/wildmatch.hpp"
#include "tree_fixture.hpp"

namespace tarnwick::search {
namespace {

// One row of the glob table: whether the whole of text, not a part of it, matches pattern. "foo"
// against "foobar" is therefore false.
struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(Wildmatch, PathnameSemantics) {
  const GlobCase cases[] = {
      {"foo", "foo", true},
      {"foo", "foobar", false},
      {"???", "foo", true},
      {"??", "foo", false},
      {"*ob*a*r*", "foobar", true},
      {"*ab", "aaaaaaabababab", true},
      {"foo\\*", "foo*", true},
      {"foo\\*bar", "foobar", false},
      {"f\\\\oo", "f\\oo", true},
      {"\\", "\\", false},  // a trailing backslash matches nothing
      {"*[al]?", "ball", true},
      {"t[a-g]n", "ten", true},
      {"t[!a-g]n", "ten", false},
      {"t[^a-g]n", "ton", true},
      {"a[]]b", "a]b", true},
      {"a[]-]b", "a-b", true},
      {"a[]a-]b", "aab", true},
      {"[!]-]", "]", false},
      {"[", "[", false},  // unclosed bracket
      {"[[:digit:][:upper:]]", "A", true},
      {"[[:digit:][:upper:]]", "a", false},
      {"[a-c[:digit:]x-z]", "5", true},
      {"[a-c[:digit:]x-z]", "q", false},
      {"[[:nope:]]", "n", false},  // unknown class
      {"[[:alpha:]", "[", false},
      // Slashes: one star stays in its component, two cross components.
      {"foo*bar", "foo/baz/bar", false},
      {"foo**bar", "foo/baz/bar", false},
      {"foo/*/bar", "foo/baz/bar", true},
      {"foo/**/bar", "foo/b/a/z/bar", true},
      {"foo/**/bar", "foo/bar", true},
      {"foo/**/**/bar", "foo/bar", true},
      {"**/foo", "foo", true},
      {"**/foo", "bar/baz/foo", true},
      {"*/foo", "bar/baz/foo", false},
      {"**/bar/*", "deep/foo/bar/baz", true},
      {"**/bar/*", "deep/foo/bar", false},
      {"**/bar/**", "deep/foo/bar/baz/x", true},
      {"a/**", "a", false},
      {"a/**", "a/b/c", true},
      {"?", "/", false},
      {"[/]", "/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildmatch(c.pattern, c.text, true), c.matches) << c.pattern << " ~ " << c.text;
  }
  // With the last argument false a slash is an ordinary character, so one star spans "/baz/". The
  // same pair is false in the table above, where the argument is true.
  EXPECT_TRUE(wildmatch("foo*bar", "foo/baz/bar", false));
}

// A path relative to the directory of the rules. The verdict has three values because None, where
// no rule matched, leaves the decision to other rules files, while Whitelist settles it.
struct RuleCase {
  const char* path;
  bool is_dir;
  Verdict verdict;
};

// Parses the text once and matches each path on its own. Nothing is looked up on disk, so is_dir
// is the only source for directory-only rules.
void expect_verdicts(const char* rules_text, std::initializer_list<RuleCase> cases) {
  const IgnoreRules rules = IgnoreRules::parse(rules_text);
  for (const auto& c : cases) {
    EXPECT_EQ(rules.match(c.path, c.is_dir), c.verdict)
        << "rules:\n" << rules_text << "\npath: " << c.path << (c.is_dir ? "/" : "");
  }
}

TEST(IgnoreRules, LineSyntax) {
  // A byte-order mark, CRLF endings, comments, escaped "#" and "!", trailing
  // spaces cut unless escaped, a tab kept.
  expect_verdicts("\xEF\xBB\xBF" "a\r\n# b\r\n\\#c\n\\!d\ne   \nf\\ \ng\t\n",
                  {{"a", false, Verdict::Ignore},
                   {"# b", false, Verdict::None},
                   {"#c", false, Verdict::Ignore},
                   {"!d", false, Verdict::Ignore},
                   {"e", false, Verdict::Ignore},
                   {"f ", false, Verdict::Ignore},
                   {"f", false, Verdict::None},
                   {"g\t", false, Verdict::Ignore},
                   {"g", false, Verdict::None}});
}

TEST(IgnoreRules, AnchoringDirectoriesAndNegation) {
  expect_verdicts("*.log\n!keep.log\n/top\nbuild/\ndoc/*.txt\n**/deep/x\n",
                  {{"a.log", false, Verdict::Ignore},
                   {"sub/b.log", false, Verdict::Ignore},
                   {"sub/keep.log", false, Verdict::Whitelist},
                   {"top", false, Verdict::Ignore},
                   {"sub/top", false, Verdict::None},
                   {"build", true, Verdict::Ignore},
                   {"build", false, Verdict::None},
                   {"sub/build", true, Verdict::Ignore},
                   {"doc/a.txt", false, Verdict::Ignore},
                   {"doc/sub/a.txt", false, Verdict::None},
                   {"sub/doc/a.txt", false, Verdict::None},
                   {"deep/x", false, Verdict::Ignore},
                   {"a/b/deep/x", false, Verdict::Ignore}});
  // The last matching rule wins.
  expect_verdicts("!a\na\n", {{"a", false, Verdict::Ignore}});
  expect_verdicts("a\n!a\n", {{"a", false, Verdict::Whitelist}});
}

TEST(IgnoreFiles, ExcludesFileSettingReadsGitConfigSyntax) {
  // The tilde comes back unexpanded; this function only extracts the value.
  EXPECT_EQ(excludes_file_setting("[core]\n\texcludesFile = ~/.gitignore_global\n"),
            "~/.gitignore_global");
  // Section and key names ignore case, quotes protect the space, and the text after ";" is
  // dropped.
  EXPECT_EQ(excludes_file_setting("[Core]\nEXCLUDESFILE=\"/a b/x\" ; comment\n"), "/a b/x");
  // A key may follow its section header on the same line, and the last value set wins.
  EXPECT_EQ(excludes_file_setting("[core] excludesfile = /one\n[core]\nexcludesfile = /two\n"),
            "/two");
  // A subsection is a section of its own, so its key does not count as core's.
  EXPECT_EQ(excludes_file_setting("[core \"sub\"]\nexcludesfile = /x\n"), std::nullopt);
  EXPECT_EQ(excludes_file_setting("[user]\nexcludesfile = /x\n"), std::nullopt);
  // A backslash at the line end joins the next line: "/a" and "/b" give "/a/b".
  EXPECT_EQ(excludes_file_setting("[core]\nexcludesfile = /a\\\n/b\n"), "/a/b");
}

// The rules in force in `dir`, read from the file system.
std::shared_ptr<const DirectoryRules> rules_in(const std::string& dir) {
  // The global excludes are read anew on each call, so files in the tree's home must be written
  // first.
  return DirectoryRules::for_path(dir, read_global_excludes());
}

TEST(DirectoryRules, GitRulesNeedARepositoryAndStopAtItsRoot) {
  test::Tree tree;
  tree.write(".gitignore", "a.txt\n");  // above the repository: never applies
  tree.write("repo/.gitignore", "b.txt\n");
  tree.mkdir("repo/.git/info");
  tree.write("repo/.git/info/exclude", "c.txt\n");
  tree.write("plain/.gitignore", "b.txt\n");  // no repository: no git rules
  tree.write("plain/.ignore", "d.txt\n");     // .ignore needs none
  // A ".jj" directory marks a repository just as ".git" does, so the .gitignore beside it applies.
  tree.mkdir("jj/.jj");
  tree.write("jj/.gitignore", "b.txt\n");

  auto repo = rules_in(tree.path("repo"));
  EXPECT_FALSE(repo->ignores(tree.path("repo/a.txt"), false));
  EXPECT_TRUE(repo->ignores(tree.path("repo/b.txt"), false));
  EXPECT_TRUE(repo->ignores(tree.path("repo/c.txt"), false));
  auto plain = rules_in(tree.path("plain"));
  EXPECT_FALSE(plain->ignores(tree.path("plain/b.txt"), false));
  EXPECT_TRUE(plain->ignores(tree.path("plain/d.txt"), false));
  EXPECT_TRUE(rules_in(tree.path("jj"))->ignores(tree.path("jj/b.txt"), false));

  // A nested repository leaves its parent's rules behind.
  tree.mkdir("repo/inner/.git");
  // An empty ".git" directory is enough to make a new root. Both the outer .gitignore (b.txt) and
  // the outer exclude file (c.txt) stop applying there.
  auto inner = rules_in(tree.path("repo/inner"));
  EXPECT_FALSE(inner->ignores(tree.path("repo/inner/b.txt"), false));
  EXPECT_FALSE(inner->ignores(tree.path("repo/inner/c.txt"), false));
}

// From strongest to weakest: .ignore files, .gitignore files, the exclude file, the global file;
// within the first two kinds the deeper file wins. Each name below is ruled on by two sources that
// disagree, except "ex" and "global", which show that the weakest two are consulted at all.
TEST(DirectoryRules, PrecedenceAcrossFiles) {
  test::Tree tree;
  tree.mkdir("r/.git/info");
  tree.write("r/.git/info/exclude", "ex\n!glob\n");
  tree.write(tree.home() + "/.config/git/ignore", "glob\nglobal\n");
  tree.write("r/.gitignore", "deep\n!shallow\n");
  tree.write("r/sub/.gitignore", "!deep\nshallow\nex_back\n");
  tree.write("r/.ignore", "!ex_back\nplain\n");
  tree.write("r/sub/.ignore", "!plain\n");

  auto sub = rules_in(tree.path("r/sub"));
  // The queried files are never created; the answer comes from the path and the is_dir flag alone.
  auto at = [&](const char* name) { return sub->ignores(tree.path(std::string("r/sub/") + name), false); };
  EXPECT_FALSE(at("deep"));     // the deeper .gitignore wins
  EXPECT_TRUE(at("shallow"));
  EXPECT_FALSE(at("ex_back"));  // .ignore wins over .gitignore at any depth
  EXPECT_FALSE(at("plain"));    // the deeper .ignore wins
  EXPECT_TRUE(at("ex"));        // the exclude file
  EXPECT_FALSE(at("glob"));     // the exclude file wins over the global file
  EXPECT_TRUE(at("global"));    // the global file, under XDG_CONFIG_HOME
}

TEST(DirectoryRules, GlobalExcludesFileFromGitConfig) {
  test::Tree tree;
  tree.write(tree.home() + "/.gitconfig", "[core]\n\texcludesfile = ~/my-ignores\n");
  tree.write(tree.home() + "/my-ignores", "/anchored\nanywhere\n");
  tree.write(tree.home() + "/.config/git/ignore", "unused\n");  // the setting replaces it
  tree.mkdir("r/.git");
  // "r/sub" does not exist on disk, yet its rules must still load from the repository above it.
  auto sub = rules_in(tree.path("r/sub"));
  auto top = rules_in(tree.path("r"));
  EXPECT_TRUE(top->ignores(tree.path("r/anchored"), false));
  EXPECT_FALSE(sub->ignores(tree.path("r/sub/anchored"), false));  // anchored to the repository
  EXPECT_TRUE(sub->ignores(tree.path("r/sub/anywhere"), false));
  EXPECT_FALSE(sub->ignores(tree.path("r/sub/unused"), false));
  // Outside a repository the global file has no say.
  EXPECT_FALSE(rules_in(tree.root())->ignores(tree.path("anywhere"), false));
}

// Follows the chain from the work tree to the shared exclude file: the ".git" file names a
// directory, whose commondir entry "../.." leads from main/.git/worktrees/wt back to main/.git,
// where info/exclude lies.
TEST(DirectoryRules, LinkedWorkTreeUsesTheCommonExcludeFile) {
  test::Tree tree;
  tree.write("main/.git/info/exclude", "shared\n");
  tree.mkdir("main/.git/worktrees/wt");
  tree.write("main/.git/worktrees/wt/commondir", "../..\n");
  tree.write("wt/.git", "gitdir: " + tree.path("main/.git/worktrees/wt") + "\n");
  EXPECT_TRUE(rules_in(tree.path("wt"))->ignores(tree.path("wt/shared"), false));
}

}  // namespace
}  // namespace tarnwick::search
