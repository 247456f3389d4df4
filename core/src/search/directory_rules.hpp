// The ignore rules in force in one directory of a walk.
//
// Each directory adds its own ".ignore" and ".gitignore" files to those of
// its parent. Git's rules (".gitignore", the repository's exclude file, the
// user's global excludes) apply only inside a repository: below a directory
// holding ".git" or ".jj". A repository's ".gitignore" files are those from
// its root down; files above it, outside it, do not count, which also keeps
// an enclosing repository's rules out of a nested one.
//
// Precedence, first decisive match wins:
//   1. ".ignore" files, the deepest directory first;
//   2. ".gitignore" files of the repository, the deepest first;
//   3. the repository's exclude file;
//   4. the user's global excludes file.
// Within one file the last matching rule decides (see ignore_rules.hpp).
//
// Immutable once built and shared between threads through shared_ptr: each
// directory's rules point at the files of its ancestors, never copy them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "search/ignore_rules.hpp"

namespace tarnwick::search {

class DirectoryRules {
 public:
  // The rules above "/": none, with the user's global excludes to use once a
  // repository is entered.
  static std::shared_ptr<const DirectoryRules> top(IgnoreRules global_excludes);

  // The rules in force inside `dir` (absolute, canonical): those of every
  // directory from "/" down to `dir`, each read by path.
  static std::shared_ptr<const DirectoryRules> for_path(const std::string& dir,
                                                        IgnoreRules global_excludes);

  // The rules in force inside `dir`, a directory directly below this one (or
  // "/" below `top`). Reads its files through `dir_fd` when that is open, else
  // by path.
  std::shared_ptr<const DirectoryRules> enter(std::string dir, int dir_fd) const;

  // Whether `path` (absolute), an entry directly inside this directory, is
  // ignored; `is_dir` says whether it is a directory.
  bool ignores(std::string_view path, bool is_dir) const;

  const std::string& path() const { return path_; }
  bool in_repository() const { return repo_prefix_ != 0; }

 private:
  struct Level {
    std::size_t prefix;  // bytes that turn an absolute path into one relative to the level
    std::shared_ptr<const IgnoreRules> rules;
  };

  std::string path_;
  std::vector<Level> ignore_files_;  // ".ignore", deepest first
  std::vector<Level> git_files_;     // ".gitignore" of the repository, deepest first
  std::size_t repo_prefix_ = 0;      // 0 outside a repository
  std::shared_ptr<const IgnoreRules> repo_excludes_;
  std::shared_ptr<const IgnoreRules> global_excludes_;
};

}  // namespace tarnwick::search
