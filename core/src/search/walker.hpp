// One step of the directory walk: what a directory contributes.
//
// The walk takes regular files and directories only. Hidden entries (names
// starting with ".") and ignored ones are left out, and symbolic links are
// never followed: a link to a directory is not entered and a link to a file
// is not searched. Devices, FIFOs and sockets are left out too.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "search/directory_rules.hpp"

namespace tarnwick::search {

struct WalkEntry {
  std::string path;  // absolute
  bool is_dir = false;
};

struct DirectoryListing {
  std::shared_ptr<const DirectoryRules> rules;  // in force inside the directory
  std::vector<WalkEntry> entries;               // in the order the system lists them
};

// Opens `dir` (absolute), reads its ignore files on top of `around` (the
// rules in force in its parent) and lists the entries the walk takes. None
// when the directory cannot be opened; a read error part way keeps the
// entries listed before it.
std::optional<DirectoryListing> list_directory(const std::string& dir,
                                               const DirectoryRules& around);

// `dir` + "/" + `name`, without doubling the "/" of the root.
std::string join_path(const std::string& dir, std::string_view name);

}  // namespace tarnwick::search
