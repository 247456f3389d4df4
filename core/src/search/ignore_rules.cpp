/*
 * Turns the text of an ignore file into a list of rules and finds the one that decides a path.
 * parse does the work per line once: it strips the markers into flags and separates patterns that
 * a plain comparison settles from those that need wildmatch. match then walks the list backwards
 * and stops at the first hit, so the rules must stay in file order. Paths are relative to the
 * directory the rules belong to, without a leading slash.
 */
#include "search/ignore_rules.hpp"

#include <algorithm>

#include "search/wildmatch.hpp"

namespace tarnwick::search {
namespace {

bool has_glob_byte(std::string_view s) {
  // The backslash counts because an escape such as "\#a" has to go through wildmatch; compared
  // literally, it would keep its backslash.
  return s.find_first_of("*?[\\") != std::string_view::npos;
}

// Drops trailing spaces that no backslash escapes, as git does; a tab stays.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t keep = line.size();
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
    } else if (line[i] == '\\') {
      // Skips the byte after a backslash, so "a\" followed by two spaces keeps the first space and
      // loses the second.
      if (++i == line.size()) return line;
      last_space = std::string_view::npos;
    } else {
      last_space = std::string_view::npos;
    }
  }
  if (last_space != std::string_view::npos) keep = last_space;
  return line.substr(0, keep);
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // git reads each line as a C string.
    line = line.substr(0, line.find('\0'));
    if (line.empty() || line.front() == '#') continue;
    line = trim_trailing_spaces(line);

    Rule rule;
    if (line.starts_with('!')) {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    // The position of this test matters. The trailing slash is already gone, so "foo/" still
    // matches by last component, but a leading one is still there, so "/foo" is compared with the
    // whole path.
    rule.basename_only = line.find('/') == std::string_view::npos;
    if (line.starts_with('/')) line.remove_prefix(1);
    if (line.empty()) continue;  // matches no name
    if (!has_glob_byte(line)) {
      rule.shape = Shape::Literal;
    } else if (rule.basename_only && line.front() == '*' && !has_glob_byte(line.substr(1))) {
      // "*.o" becomes a test for the ending ".o", and a lone "*" one for an empty ending, which
      // fits each name.
      rule.shape = Shape::Suffix;
    }
    rule.pattern = std::string(line);
    out.rules_.push_back(std::move(rule));
  }
  return out;
}

bool IgnoreRules::matches(const Rule& rule, std::string_view path, std::string_view basename) {
  const std::string_view subject = rule.basename_only ? basename : path;
  switch (rule.shape) {
    case Shape::Literal:
      return subject == rule.pattern;
    case Shape::Suffix:
      return subject.ends_with(std::string_view(rule.pattern).substr(1));
    case Shape::Glob:
      // A last component holds no "/", so only anchored rules need the
      // path-aware form.
      return wildmatch(rule.pattern, subject, !rule.basename_only);
  }
  return false;
}

Verdict IgnoreRules::match(std::string_view path, bool is_dir) const {
  const std::size_t slash = path.rfind('/');
  const std::string_view basename =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    // Only the path itself is tested, not its parents: the rule "build" gives None for "build/x".
    if (matches(*it, path, basename)) return it->negated ? Verdict::Whitelist : Verdict::Ignore;
  }
  return Verdict::None;
}

}  // namespace tarnwick::search
