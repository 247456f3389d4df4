// One step of the directory walk: what a directory contributes.
//
// The walk takes regular files and directories only. Hidden entries (names
// starting with ".") and ignored ones are left out, and symbolic links are
// never followed: a link to a directory is not entered and a link to a file
// is not searched. Devices, FIFOs and sockets are left out too.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "search/directory_rules.hpp"

namespace tarnwick::search {

// How the walk opens a directory or file by its absolute path: `flags` as for
// open(2), to which the opener adds O_CLOEXEC and refuses symbolic links
// (O_NOFOLLOW, or stricter: no link anywhere on the way). A descriptor, or -1.
using Opener = std::function<int(const std::string& path, int flags)>;

// Opens by the path text, with O_NOFOLLOW on its last component.
Opener open_by_path();

// Opens `path` for reading without blocking (a FIFO cannot hold the walk) and
// keeps it only when it is a regular file; -1 otherwise.
int open_regular_file(const Opener& open, const std::string& path);

struct WalkEntry {
  std::string path;  // absolute
  bool is_dir = false;
};

struct DirectoryListing {
  std::shared_ptr<const DirectoryRules> rules;  // in force inside the directory
  std::vector<WalkEntry> entries;               // in the order the system lists them
};

// Opens `dir` (absolute) through `open`, reads its ignore files on top of
// `around` (the rules in force in its parent) and lists the entries the walk
// takes. None when the directory cannot be opened; a read error part way
// keeps the entries listed before it.
std::optional<DirectoryListing> list_directory(const std::string& dir,
                                               const DirectoryRules& around, const Opener& open);

// `dir` + "/" + `name`, without doubling the "/" of the root.
std::string join_path(const std::string& dir, std::string_view name);

}  // namespace tarnwick::search
