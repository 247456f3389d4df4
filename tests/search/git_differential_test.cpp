// Our ignore engine against `git check-ignore` over generated trees and
// rules: negation, anchoring, "**", directory-only rules, escapes, nested
// ignore files, the repository's exclude file, the global excludes file and
// ignore files in parent directories outside the repository.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "peer_process.hpp"
#include "search/directory_rules.hpp"
#include "search/ignore_files.hpp"
#include "tree_fixture.hpp"

namespace tarnwick::search {
namespace {

namespace fs = std::filesystem;

// Names in the tree; some hold glob bytes, a space, "#" or "!" or end in a
// space, so that the escaped forms of the rules are put to the test.
const std::vector<std::string> kNames = {
    "a",     "b",   "ab",    "x.txt", "y.log", "build", "doc",  "a1",   "sp ace",
    "br[a]", "s*r", "q?",    "#hash", "!bang", "end ",  "tmp",  "bz.txt"};

// Rule pieces: the names as patterns (escaped where needed), and globs.
const std::vector<std::string> kLiteralPieces = {
    "a",      "b",         "ab",     "x.txt", "y.log",     "build",    "doc",     "a1",
    "sp ace", "br\\[a\\]", "s\\*r", "q\\?",  "\\#hash", "\\!bang", "end\\ ", "tmp"};
const std::vector<std::string> kGlobPieces = {
    "*",  "?",   "a*",  "*.txt", "*.log", "[ab]", "[!a]*", "[a-c]*", "b?", "*[[:digit:]]",
    "d*c", "**", "*z*", "[]a]*", "[^b]",  "br[a]", "s*r",  "q?",     "\\a", "[a-]*"};

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  const std::string& any(const std::vector<std::string>& v) {
    return v[static_cast<std::size_t>(pick(static_cast<int>(v.size())))];
  }
  bool chance(int percent) { return pick(100) < percent; }

  std::string rule() {
    std::string r;
    if (chance(25)) r += "!";
    if (chance(25)) r += "/";
    if (chance(10)) r += "**/";
    const int parts = 1 + (chance(35) ? 1 + pick(2) : 0);
    for (int i = 0; i < parts; ++i) {
      if (i > 0) r += "/";
      r += chance(60) ? any(kLiteralPieces) : any(kGlobPieces);
    }
    if (chance(10)) r += "/**";
    if (chance(25)) r += "/";
    if (chance(10)) r += "  ";
    return r;
  }

  std::string rules_file() {
    std::string text;
    const int n = 1 + pick(6);
    for (int i = 0; i < n; ++i) {
      if (chance(8)) text += "# comment\n";
      if (chance(5)) text += "\n";
      text += rule();
      text += chance(10) ? "\r\n" : "\n";
    }
    return text;
  }

  // A random tree below `dir`, `depth` levels deep at most.
  void tree(const test::Tree& t, const std::string& dir, int depth) {
    const int n = 3 + pick(5);
    std::set<std::string> used;
    for (int i = 0; i < n; ++i) {
      const std::string& name = any(kNames);
      if (!used.insert(name).second) continue;
      const std::string rel = dir.empty() ? name : dir + "/" + name;
      if (depth > 0 && chance(45)) {
        t.mkdir(rel);
        if (chance(40)) t.write(rel + "/.gitignore", rules_file());
        tree(t, rel, depth - 1);
      } else {
        t.write(rel, "x\n");
      }
    }
  }

 private:
  std::mt19937 rng_;
};

// Every path below `dir` (relative to `base`), with what our rules say.
void collect(const std::string& base, const std::string& dir,
             const std::shared_ptr<const DirectoryRules>& rules, bool parent_ignored,
             std::vector<std::string>& paths, std::set<std::string>& ignored) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name == ".git") continue;
    const std::string abs = entry.path().string();
    const bool is_dir = entry.symlink_status().type() == fs::file_type::directory;
    const std::string rel = abs.substr(base.size() + 1);
    paths.push_back(rel);
    // A path inside an ignored directory is ignored, whatever its own rules say.
    const bool is_ignored = parent_ignored || rules->ignores(abs, is_dir);
    if (is_ignored) ignored.insert(rel);
    if (is_dir) collect(base, abs, rules->enter(abs, -1), is_ignored, paths, ignored);
  }
}

TEST(GitDifferential, IgnoreDecisionsMatchGitCheckIgnore) {
  if (!test::have_program("git")) GTEST_SKIP() << "git is not installed";
  std::size_t compared = 0, ignored_total = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    test::Tree t;
    Generator gen(seed);
    // Rules above the repository, which git never reads.
    t.write(".gitignore", gen.rules_file() + "*\n");
    const std::string repo = "repo";
    t.mkdir(repo);
    ASSERT_TRUE(test::run_peer("git init -q " + test::shell_quote(t.path(repo))));
    t.write(repo + "/.gitignore", gen.rules_file());
    t.write(repo + "/.git/info/exclude", gen.rules_file());
    if (seed % 3 == 0) {
      t.write(t.home() + "/.gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n");
      t.write(t.home() + "/global-ignore", gen.rules_file());
    } else {
      t.write(t.home() + "/.config/git/ignore", gen.rules_file());
    }
    gen.tree(t, repo, 3);

    const std::string repo_dir = t.path(repo);
    auto rules = DirectoryRules::for_path(repo_dir, read_global_excludes());
    std::vector<std::string> paths;
    std::set<std::string> ours;
    collect(repo_dir, repo_dir, rules, false, paths, ours);

    std::string input;
    for (const auto& p : paths) input += p + '\0';
    auto out = test::run_peer("git -C " + test::shell_quote(repo_dir) +
                                  " check-ignore --stdin -z --no-index",
                              input, "01");
    ASSERT_TRUE(out) << "git check-ignore failed";
    std::set<std::string> git;
    std::istringstream stream(*out);
    for (std::string p; std::getline(stream, p, '\0');) git.insert(p);

    for (const auto& p : paths) {
      EXPECT_EQ(ours.count(p), git.count(p))
          << "seed " << seed << ": " << p << (git.count(p) ? " is" : " is not")
          << " ignored by git";
    }
    compared += paths.size();
    ignored_total += git.size();
  }
  // The corpus keeps both answers well represented.
  EXPECT_GT(ignored_total, 500u);
  EXPECT_GT(compared - ignored_total, 500u);
}

}  // namespace
}  // namespace tarnwick::search
