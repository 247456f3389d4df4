// The agent's workspace as the page browses it: a listing of every entry,
// and one entry found by a relative path for reading or removal.
//
// Everything beneath the workspace is reached through directory descriptors
// and never by following a link the check did not see: entries are read
// with fstatat without following links, directories opened with O_NOFOLLOW,
// files opened beneath the workspace with no link allowed on the way, and
// entries removed with unlinkat relative to their directory. So an entry
// swapped for a symbolic link after it was checked is refused or removed
// itself, never followed out of the workspace.
//
// Failures are texts as the commands answer them; file errors are the
// operating system's description. Every call reads the file system afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::commands {

// A file larger than this is not read for a preview (10 MiB).
inline constexpr std::uint64_t kArtifactPreviewLimit = 10 * 1024 * 1024;

struct ArtifactEntry {
  std::string path;  // relative, "/"-joined, valid UTF-8
  std::string name;
  bool is_dir = false;  // a link never is, whatever it points to
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ms;  // none before 1970 or out of range
};

// Every entry beneath the workspace, each directory before its contents,
// sorted by path in ascending byte order (stable). Links are listed, never
// followed. An entry whose name is not UTF-8 is left out with everything
// beneath it: its path could not be sent back to address it. The first entry
// or directory that cannot be read fails the whole listing (an entry that
// vanished while listing included).
std::expected<std::vector<ArtifactEntry>, std::string> list_workspace(
    const std::filesystem::path& workspace);

// A file's preview content.
struct ArtifactFile {
  std::string name;                  // the resolved file's own name, for its media type
  std::uint64_t size = 0;            // as the file system reports it
  std::optional<std::string> bytes;  // none: larger than the preview limit
};

// Reads the file `path` names beneath the workspace. Links on the way and
// at the end are followed as long as they stay inside ("path '{}' escapes
// the workspace" otherwise). Fails with "path must not be empty", "artifact
// path must not contain a NUL byte", "invalid artifact path '{}'" (absolute,
// leading ".", any ".."), "'{}' is a directory", "'{}' is not a regular file"
// (a FIFO, socket or device, refused without opening it for reading, so
// nothing blocks), or a file error.
std::expected<ArtifactFile, std::string> read_workspace_file(const std::filesystem::path& workspace,
                                                             std::string_view path);

// Removes the entry `path` names, a directory with everything beneath it.
// Links on the way are followed inside the workspace; the last component is
// removed itself, so deleting a link removes the link and never its target,
// and the workspace itself can never be removed. A directory left partly
// emptied by a failure stays as it is. Paths are refused as for a read.
std::expected<void, std::string> remove_workspace_entry(const std::filesystem::path& workspace,
                                                        std::string_view path);

}  // namespace tarnwick::commands
