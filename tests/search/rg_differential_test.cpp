// Our search against Debian's ripgrep on generated trees: the same ignore
// files, the same pattern, the same set of matching files and lines.
//
// Where the tool is specified to differ, the comparison leaves the case out
// and a test of its own below states the difference:
// - trailing white space of a reported line is cut (compared after cutting);
// - a file with a NUL byte reports its lines before the NUL, where ripgrep
//   drops the whole file when the NUL is in its first block;
// - hidden entries are never searched, even when an ignore rule whitelists
//   them by name, where ripgrep searches a whitelisted hidden entry;
// - a matching line that is not valid UTF-8 ends the search of its file
//   unreported, where ripgrep reports it;
// - a ".jj" directory marks a repository, which this ripgrep does not know;
// - `\b` is ASCII, where ripgrep's is Unicode (see pattern_test.cpp).
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <tuple>

#include "peer_process.hpp"
#include "text/unicode.hpp"
#include "tree_fixture.hpp"

namespace tarnwick::search {
namespace rg_differential_test {

using Hit = std::tuple<std::string, std::uint64_t, std::string>;  // path, line, text

const SearchLimits kNoLimits{1'000'000, 1'000'000};

std::set<Hit> parse_ours(const std::string& result) {
  std::set<Hit> hits;
  if (result.starts_with("(no matches found")) return hits;
  std::istringstream in(result);
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(':');
    const std::size_t second = line.find(": ", colon + 1);
    EXPECT_NE(second, std::string::npos) << line;
    if (second == std::string::npos) continue;
    hits.emplace(line.substr(0, colon), std::stoull(line.substr(colon + 1, second - colon - 1)),
                 line.substr(second + 2));
  }
  return hits;
}

// ripgrep's matches under `root` (paths relative to it, the line cut like
// ours), or none when it failed.
std::optional<std::set<Hit>> ripgrep(const std::string& root, const std::string& pattern,
                                     bool case_insensitive) {
  const std::string command = "cd " + test::shell_quote(root) +
                              " && rg --no-config --no-messages --null --line-number --no-heading"
                              " --with-filename --color never " +
                              (case_insensitive ? "-i " : "") + "-e " + test::shell_quote(pattern) + " ./";
  auto out = test::run_peer(command, {}, "01");
  if (!out) return std::nullopt;
  std::set<Hit> hits;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) {
    const std::size_t nul = line.find('\0');
    const std::size_t colon = line.find(':', nul);
    if (nul == std::string::npos || colon == std::string::npos) continue;  // a warning
    // "./" names the root: without a path ripgrep would read its standard input.
    hits.emplace(line.substr(2, nul - 2), std::stoull(line.substr(nul + 1, colon - nul - 1)),
                 std::string(text::trim_end(std::string_view(line).substr(colon + 1))));
  }
  return hits;
}

std::set<Hit> ours(const std::string& root, const std::string& pattern, bool case_insensitive) {
  return parse_ours(test::search(root, pattern, case_insensitive, 4, kNoLimits));
}

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }
  template <typename T>
  const T& any(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(pick(static_cast<int>(v.size())))];
  }

  // Rules in the syntax both tools read alike.
  std::string rules() {
    static const std::vector<std::string> kRules = {
        "*.log",     "build/",   "/top.txt", "!keep.log", "doc/*.txt", "**/gen",  "a/**/z.txt",
        "tmp",       "*.bin",    "!*.txt",   "data/",     "/sub",      "notes*",  "!notes1.md",
        "x?.txt",    "[ab].txt", "src/**",   "!src/main.rs", "*~",     "cache/"};
    std::string text;
    for (int n = 1 + pick(4); n > 0; --n) text += any(kRules) + "\n";
    return text;
  }

  std::string content() {
    static const std::vector<std::string> kLines = {
        "needle",          "a needle in hay",    "NEEDLE upper",      "fn main() {",
        "  fn helper(x)",  "nothing to see",     "code 123 and 4567", "caf\xC3\xA9 na\xC3\xAFve \xC3\xA9t\xC3\xA9",
        "tab\tneedle\t",   "trailing needle   ", "crlf needle\r",     "\xE6\x97\xA5\xE6\x9C\xAC needle",
        "",                "needleneedle",       "x = 1 # needle",    "\xC3\x89LAN fn"};
    std::string text;
    for (int n = pick(12); n > 0; --n) text += any(kLines) + "\n";
    if (chance(20)) text += any(kLines);  // no final line feed
    return text;
  }

  void tree(const test::Tree& t, const std::string& dir, int depth) {
    static const std::vector<std::string> kNames = {
        "a",     "b",       "doc",     "src",     "build", "gen",      "data",  "cache",
        "sub",   "z.txt",   "a.txt",   "b.txt",   "x1.txt", "keep.log", "out.log", "notes1.md",
        "notes2.md", "main.rs", "top.txt", "lib.rs", "file~", "tmp",    "sp ace.txt", ".hid",
        ".hidden.txt"};
    std::set<std::string> used;
    for (int n = 3 + pick(5); n > 0; --n) {
      const std::string& name = any(kNames);
      if (!used.insert(name).second) continue;
      const std::string rel = dir + "/" + name;
      if (depth > 0 && chance(40)) {
        t.mkdir(rel);
        if (chance(30)) t.write(rel + "/.gitignore", rules());
        if (chance(15)) t.write(rel + "/.ignore", rules());
        tree(t, rel, depth - 1);
      } else if (chance(5)) {
        t.symlink(t.path("outside/target.txt"), rel);
      } else {
        t.write(rel, content());
      }
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(RipgrepDifferential, SameMatchingFilesAndLines) {
  if (!test::have_program("rg")) GTEST_SKIP() << "ripgrep is not installed";
  const std::vector<std::pair<std::string, bool>> patterns = {
      {"needle", false},          {"needle", true},  {"^\\s*fn \\w+", false},
      {"\\d{3,}", false},         {"\\w+\\s+needle$", false}, {"(?i)\xC3\xA9\\w+", false},
      {"", false},                {"[^\\x00-\\x7F]+", false}};
  std::size_t compared = 0;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    test::Tree t;
    Generator gen(seed);
    t.write("outside/target.txt", "needle outside\n");
    t.write(".gitignore", "*\n");  // above the repository: never applies
    t.mkdir("repo/.git/info");
    t.write("repo/.git/info/exclude", gen.rules());
    t.write(t.home() + "/.config/git/ignore", gen.rules());
    t.write("repo/.gitignore", gen.rules());
    if (gen.chance(50)) t.write("repo/.ignore", gen.rules());
    gen.tree(t, "repo", 3);
    gen.tree(t, "plain", 2);  // outside any repository

    // The repository, a directory inside it (its parents' rules apply) and a
    // tree outside any repository.
    for (const std::string& root : {t.path("repo"), t.path("repo/src"), t.path("repo/doc"), t.path("plain")}) {
      if (!std::filesystem::is_directory(root)) continue;
      for (const auto& [pattern, ci] : patterns) {
        auto theirs = ripgrep(root, pattern, ci);
        ASSERT_TRUE(theirs) << "rg failed";
        // Hidden entries that a rule whitelists are ripgrep's alone (stated below).
        std::erase_if(*theirs, [](const Hit& hit) {
          const std::string& path = std::get<0>(hit);
          return path.starts_with('.') || path.find("/.") != std::string::npos;
        });
        const auto mine = ours(root, pattern, ci);
        EXPECT_EQ(mine, *theirs) << "seed " << seed << ", root " << root << ", pattern " << pattern;
        compared += theirs->size();
      }
    }
  }
  EXPECT_GT(compared, 2000u);
}

// Each stated difference, shown on a tree where it shows.
TEST(RipgrepDifferential, StatedDifferences) {
  if (!test::have_program("rg")) GTEST_SKIP() << "ripgrep is not installed";
  test::Tree t;
  t.mkdir("repo/.git");
  t.write("repo/nul.txt", std::string("needle one\n\0needle two\n", 23));
  t.write("repo/.gitignore", "!.keep/\n");
  t.write("repo/.keep/a.txt", "needle kept\n");
  t.write("repo/bad.txt", "needle \xFF\nneedle after\n");
  const std::string root = t.path("repo");
  auto theirs = ripgrep(root, "needle", false);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*theirs, (std::set<Hit>{{".keep/a.txt", 1, "needle kept"},
                                    {"bad.txt", 1, "needle \xFF"},
                                    {"bad.txt", 2, "needle after"}}));
  EXPECT_EQ(ours(root, "needle", false), (std::set<Hit>{{"nul.txt", 1, "needle one"}}));

  // A ".jj" repository: its .gitignore counts here, not for this ripgrep.
  t.mkdir("jj/.jj");
  t.write("jj/.gitignore", "ignored.txt\n");
  t.write("jj/ignored.txt", "needle\n");
  EXPECT_EQ(ripgrep(t.path("jj"), "needle", false)->size(), 1u);
  EXPECT_TRUE(ours(t.path("jj"), "needle", false).empty());
}

}  // namespace rg_differential_test
}  // namespace tarnwick::search
