/*
 * Builds a directory's ignore rules by copying its parent's and adding what its own files hold,
 * then tests entries against the result. for_path starts from top and calls enter once for "/" and
 * once per path component; a walk can call enter itself as it descends. Each rule set is paired
 * with the length of its directory's prefix, so ignores can cut one absolute path down to what
 * that level expects. A missing or empty rule file adds no level.
 */
#include "search/directory_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "search/ignore_files.hpp"

namespace tarnwick::search {
namespace {

// Counts the slash after the directory too: "/a/b" gives 5, so "/a/b/c" is cut to "c". "/" already
// ends in its slash and gives 1. The result is at least 1, which leaves 0 free to mean no
// repository in repo_prefix_.
std::size_t prefix_of(const std::string& dir) { return dir == "/" ? 1 : dir.size() + 1; }

std::optional<std::string> read_in(const std::string& dir, int dir_fd, const char* name) {
  if (dir_fd >= 0) return read_rule_file(dir_fd, name, Links::Refuse);
  return read_rule_file(AT_FDCWD, (prefix_of(dir) == 1 ? "/" + std::string(name)
                                                       : dir + "/" + name).c_str(),
                        Links::Refuse);
}

bool exists_in(const std::string& dir, int dir_fd, const char* name) {
  struct stat st {};
  if (dir_fd >= 0) return ::fstatat(dir_fd, name, &st, 0) == 0;
  return ::stat((dir == "/" ? "/" + std::string(name) : dir + "/" + name).c_str(), &st) == 0;
}

std::shared_ptr<const IgnoreRules> rules_of(std::optional<std::string> text) {
  if (!text) return nullptr;
  auto rules = std::make_shared<IgnoreRules>(IgnoreRules::parse(*text));
  return rules->empty() ? nullptr : rules;
}

}  // namespace

std::shared_ptr<const DirectoryRules> DirectoryRules::top(IgnoreRules global_excludes) {
  auto rules = std::make_shared<DirectoryRules>();
  if (!global_excludes.empty()) {
    rules->global_excludes_ = std::make_shared<IgnoreRules>(std::move(global_excludes));
  }
  return rules;
}

std::shared_ptr<const DirectoryRules> DirectoryRules::for_path(const std::string& dir,
                                                               IgnoreRules global_excludes) {
  auto rules = top(std::move(global_excludes))->enter("/", -1);
  for (std::size_t pos = 1; pos < dir.size();) {
    std::size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    // For "/a/b" the slash at 2 and then the end of the string give enter("/a") and enter("/a/b");
    // for "/" the loop does not run.
    rules = rules->enter(dir.substr(0, slash), -1);
    pos = slash + 1;
  }
  return rules;
}

std::shared_ptr<const DirectoryRules> DirectoryRules::enter(std::string dir, int dir_fd) const {
  auto rules = std::make_shared<DirectoryRules>(*this);
  rules->path_ = std::move(dir);
  const std::string& here = rules->path_;
  const std::size_t prefix = prefix_of(here);

  if (auto ignore = rules_of(read_in(here, dir_fd, ".ignore"))) {
    rules->ignore_files_.insert(rules->ignore_files_.begin(), Level{prefix, std::move(ignore)});
  }
  // This must come before the ".gitignore" below is read, or the clearing would drop the
  // repository root's own file.
  if (exists_in(here, dir_fd, ".git") || exists_in(here, dir_fd, ".jj")) {
    // A repository starts here; an enclosing one's git rules stop applying.
    rules->git_files_.clear();
    rules->repo_prefix_ = prefix;
    auto excludes = std::make_shared<IgnoreRules>(read_repository_excludes(here));
    // Assigned even when there are no rules, so that an enclosing repository's excludes do not
    // carry over.
    rules->repo_excludes_ = excludes->empty() ? nullptr : std::move(excludes);
  }
  if (rules->in_repository()) {
    if (auto git = rules_of(read_in(here, dir_fd, ".gitignore"))) {
      rules->git_files_.insert(rules->git_files_.begin(), Level{prefix, std::move(git)});
    }
  }
  return rules;
}

bool DirectoryRules::ignores(std::string_view path, bool is_dir) const {
  auto decide = [&](const IgnoreRules& rules, std::size_t prefix) {
    return rules.match(path.substr(prefix), is_dir);
  };
  for (const Level& level : ignore_files_) {
    if (Verdict v = decide(*level.rules, level.prefix); v != Verdict::None) {
      // A whitelist verdict ends the search too: "!x" in a ".ignore" file keeps x even when a
      // ".gitignore" lists it.
      return v == Verdict::Ignore;
    }
  }
  if (!in_repository()) return false;
  for (const Level& level : git_files_) {
    if (Verdict v = decide(*level.rules, level.prefix); v != Verdict::None) {
      return v == Verdict::Ignore;
    }
  }
  for (const auto* rules : {repo_excludes_.get(), global_excludes_.get()}) {
    if (rules == nullptr) continue;
    if (Verdict v = decide(*rules, repo_prefix_); v != Verdict::None) return v == Verdict::Ignore;
  }
  return false;
}

}  // namespace tarnwick::search
