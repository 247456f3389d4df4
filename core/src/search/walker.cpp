/*
 * Lists one directory for the walk and opens the files it finds. `list_directory` opens the
 * directory through the caller's `Opener`, derives the rules in force there, and returns the
 * visible regular files and subdirectories those rules admit, in system order. The rules travel
 * with the listing so that the caller can pass them on when it descends.
 */
#include "search/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace tarnwick::search {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

enum class Kind { File, Directory, Other };

Kind kind_of(int dir_fd, const dirent& entry) {
  switch (entry.d_type) {
    case DT_REG:
      return Kind::File;
    case DT_DIR:
      return Kind::Directory;
    case DT_UNKNOWN: {
      // Some file systems do not report types in listings.
      struct stat st {};
      // Not following links makes a symbolic link `Other` here too, just as DT_LNK falls to the
      // default case.
      if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Other;
      if (S_ISREG(st.st_mode)) return Kind::File;
      if (S_ISDIR(st.st_mode)) return Kind::Directory;
      return Kind::Other;
    }
    default:
      return Kind::Other;
  }
}

}  // namespace

std::string join_path(const std::string& dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path += dir;
  // Keeps "/" and "etc" from becoming "//etc".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

Opener open_by_path() {
  return [](const std::string& path, int flags) {
    return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  };
}

int open_regular_file(const Opener& open, const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is checked on the
  // open descriptor, so it describes the very file that will be read.
  platform::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return fd.release();
}

std::optional<DirectoryListing> list_directory(const std::string& dir,
                                               const DirectoryRules& around, const Opener& open) {
  const int fd = open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return std::nullopt;
  DirectoryListing listing;
  listing.rules = around.enter(dir, fd);
  // On success the stream owns `fd` and closes it; `kind_of` may use `fd` only while the stream
  // lives. On failure `fd` is still ours to close.
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd));
  if (!stream) {
    ::close(fd);
    return std::nullopt;
  }
  const DirectoryRules& rules = *listing.rules;
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (name.starts_with('.')) continue;  // hidden, and "." and ".."
    const Kind kind = kind_of(fd, *entry);
    if (kind == Kind::Other) continue;
    std::string path = join_path(dir, name);
    const bool is_dir = kind == Kind::Directory;
    // An ignored directory is left out of the listing, so a caller that descends through the
    // entries skips everything below it.
    if (rules.ignores(path, is_dir)) continue;
    listing.entries.push_back(WalkEntry{std::move(path), is_dir});
  }
  return listing;
}

}  // namespace tarnwick::search
