// Where the ignore files of a walk are found, and how they are read.
//
// Besides the ".gitignore" and ".ignore" files of each directory, two files
// hold git rules: the repository's own exclude file ("info/exclude" in its git
// directory, which a ".git" file may point elsewhere) and the user's global
// excludes file (git's `core.excludesFile`, else "git/ignore" under
// XDG_CONFIG_HOME or ~/.config). Nothing here fails: a file that is missing,
// unreadable or not a regular file counts as absent.
#pragma once

#include <optional>
#include <string>

#include "search/ignore_rules.hpp"

namespace tarnwick::search {

enum class Links : bool { Refuse, Follow };

// The whole content of the regular file `name` in the directory `dir_fd`
// (AT_FDCWD with an absolute name reads by path). Opening never blocks (a FIFO
// counts as absent). The ignore files inside a tree are read with
// `Links::Refuse`, as git reads them; the user's own files (configuration,
// global excludes, often links into a dotfiles checkout) with `Links::Follow`.
std::optional<std::string> read_rule_file(int dir_fd, const char* name, Links links);

// The rules of the repository whose work tree root is `repo_root`, read from
// its exclude file.
IgnoreRules read_repository_excludes(const std::string& repo_root);

// The rules of the user's global excludes file, located through HOME,
// XDG_CONFIG_HOME and the user's git configuration as they are now.
IgnoreRules read_global_excludes();

// The value of `core.excludesFile` in git configuration text, the last one
// given; none when unset. Exposed for tests.
std::optional<std::string> excludes_file_setting(std::string_view config_text);

}  // namespace tarnwick::search
