// The rules of one ignore file (".gitignore", ".ignore", a repository's
// "info/exclude", the user's global excludes file), in git's syntax.
//
// One pattern per line. A UTF-8 byte-order mark at the start, a carriage
// return before each line feed and unescaped trailing spaces are dropped;
// blank lines and lines starting with "#" are skipped. "!" negates (re-includes
// what an earlier rule excluded), a trailing "/" limits the rule to
// directories, and a pattern with a "/" before its end is anchored to the
// directory holding the file, while one without matches the last component at
// any depth. Globs follow `wildmatch`. Within one file the last matching rule
// decides.
//
// Immutable after parsing; safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::search {

enum class Verdict : std::uint8_t { None, Ignore, Whitelist };

class IgnoreRules {
 public:
  IgnoreRules() = default;
  static IgnoreRules parse(std::string_view text);

  // The verdict on `path`, relative to the directory the rules belong to
  // ("a/b.txt", no leading "/"); `is_dir` says whether it names a directory.
  Verdict match(std::string_view path, bool is_dir) const;
  bool empty() const { return rules_.empty(); }

 private:
  enum class Shape : std::uint8_t { Literal, Suffix, Glob };
  struct Rule {
    std::string pattern;  // without "!", the leading "/" and the trailing "/"
    bool negated = false;
    bool dir_only = false;
    bool basename_only = false;  // no "/" in the pattern: matches the last component
    Shape shape = Shape::Glob;
  };
  static bool matches(const Rule& rule, std::string_view path, std::string_view basename);

  std::vector<Rule> rules_;
};

}  // namespace tarnwick::search
