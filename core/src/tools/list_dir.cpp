/*
 * Turns one directory into newline-joined text, sorted by name, with directories and links marked.
 * The coroutine parses its arguments, resolves the path and then passes the whole listing to a
 * blocking job, since reading a directory may wait on the disk. The listing walks all entries but
 * holds a bounded number of them in a heap, with a separate running count from which the closing
 * note about omitted entries is worked out.
 */
#include "tools/list_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <queue>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "text/utf8.hpp"
#include "tool_api/arguments.hpp"
#include "tools/blocking.hpp"
#include "tools/confine.hpp"
#include "tools/local_file.hpp"

namespace tarnwick::tools {
namespace {

// (name, line), ordered by name and then line, byte by byte.
using Entry = std::pair<std::string, std::string>;

// The link's target text as stored; none when it cannot be read.
std::optional<std::string> link_target(int dirfd, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t got = ::readlinkat(dirfd, name, target.data(), target.size());
    if (got < 0) return std::nullopt;
    // readlinkat neither reports truncation nor adds a terminator, so a result that fills the
    // buffer may have been cut. A 256-byte target fills the first buffer and is read again with
    // 512.
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

Result<std::string> list_locally(const ToolPath& path) {
  auto opened = path.root->open_beneath(path.beneath, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(opened->get()));
  if (!dir) return std::unexpected(os_error(errno));
  // Ownership passes only once fdopendir has succeeded: on failure `opened` still closes the
  // descriptor, and without this release it would be closed twice.
  opened->release();  // the stream owns it now
  const int dirfd = ::dirfd(dir.get());

  // A max-heap keeps the kListDirMaxEntries smallest pairs seen so far.
  std::vector<Entry> storage;
  // One slot over the limit, because an entry is pushed before the largest is popped.
  storage.reserve(kListDirMaxEntries + 1);
  std::priority_queue<Entry, std::vector<Entry>> heap(std::less<Entry>(), std::move(storage));
  std::uint64_t count = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared before the call
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(os_error(errno));
      break;
    }
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    unsigned char type = entry->d_type;
    // Some file systems leave d_type unset. The link itself is examined, not its target, so a link
    // to a directory is still listed as a link.
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(dirfd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(os_error(errno));
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
    }
    // The decoded name serves for sorting and display; system calls keep using the raw bytes in
    // d_name, which decoding may have changed.
    std::string name = text::decode_utf8_lossy(raw);
    std::string line;
    if (type == DT_DIR) {
      line = name + "/";
    } else if (type == DT_LNK) {
      auto target = link_target(dirfd, entry->d_name);
      line = target ? fmt::format("{} -> {}", name, text::decode_utf8_lossy(*target)) : name;
    } else {
      line = name;
    }
    ++count;
    heap.emplace(std::move(name), std::move(line));
    if (heap.size() > kListDirMaxEntries) heap.pop();
  }

  if (count == 0) return std::string("(empty directory)");
  std::vector<std::string> lines(heap.size());
  // The heap yields its largest entry first, so the lines are filled from the back to come out
  // ascending.
  for (std::size_t i = heap.size(); i-- > 0;) {
    lines[i] = std::move(const_cast<Entry&>(heap.top()).second);
    heap.pop();
  }
  // With 503 entries the heap holds 500 and the note says 3.
  if (count > kListDirMaxEntries)
    lines.push_back(fmt::format("... [{} more entries omitted]", count - kListDirMaxEntries));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace

ToolDefinition ListDirTool::definition() const {
  nlohmann::ordered_json parameters = {
      {"type", "object"},
      {"properties",
       {{"path",
         {{"type", "string"},
          {"description",
           "The directory to list. Defaults to the current working directory if omitted."}}}}}};
  return make_tool_definition(
      "list_dir",
      "List the immediate contents of a directory (not recursive). Directories are suffixed with "
      "'/' and symlinks are shown as 'name -> target'. Defaults to the current working directory "
      "if no path is given.",
      std::move(parameters));
}

ToolDescriptor ListDirTool::descriptor() const {
  return {.read_only = true, .per_arguments = false, .kind = ToolKind::Read};
}

boost::asio::awaitable<Result<std::string>> ListDirTool::call(std::string arguments,
                                                              ToolContext context) const {
  auto args = read_arguments<ListDirArgs>(arguments);
  if (!args) co_return std::unexpected(args.error());
  auto path = co_await resolve_tool_path_on_pool(context, args->path.value_or("."));
  if (!path) co_return std::unexpected(path.error());
  auto job = [path = std::move(*path)] { return list_locally(path); };
  co_return co_await run_blocking(context.blocking, std::move(job));
}

}  // namespace tarnwick::tools
