/*
 * Turns the path text given to a tool into a location inside the work directory. Both directories
 * of the context are made canonical first, then the request is joined and normalised as text, and
 * only then is the file system asked about it. A path that exists is judged by its own real
 * location, a missing one by that of its nearest existing ancestor. Both branches give back the
 * opened work directory together with a path relative to it.
 */
#include "tools/confine.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/confinement.hpp"
#include "text/path_components.hpp"
#include "text/utf8.hpp"
#include "tools/blocking.hpp"

namespace tarnwick::tools {
namespace {

using platform::lies_within;

// Follows links, so a dangling symlink counts as missing, and so does a path whose stat fails for
// another reason, such as a denied permission.
bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Looks at the link itself rather than its target, which is how a dangling link is told apart from
// a name that is simply not there.
bool is_symlink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Component-wise equality: repeated separators, a trailing one and inner "."
// components do not count.
bool same_path(std::string_view a, std::string_view b) {
  return text::path_components(a) == text::path_components(b);
}

// `path` relative to `dir`, both canonical, `path` inside `dir`.
std::string relative_to(std::string_view path, std::string_view dir) {
  std::string_view rest = path.substr(dir == "/" ? 1 : dir.size());
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return rest.empty() ? std::string(".") : std::string(rest);
}

// The components of an absolute path with "." dropped and ".." applied as
// text; ".." at the root stays at the root.
std::vector<std::string_view> normalised_components(std::string_view absolute) {
  // The views point into `absolute`, so the caller must keep that text alive and unchanged while
  // it uses them. "/work/a/../b/./c" gives work, b, c.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= absolute.size()) {
    std::size_t end = absolute.find('/', start);
    if (end == std::string_view::npos) end = absolute.size();
    const std::string_view part = absolute.substr(start, end - start);
    if (part == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!part.empty() && part != ".") {
      out.push_back(part);
    }
    start = end + 1;
  }
  return out;
}

// Builds the path of the first `count` parts, which must not exceed their number; smaller counts
// give the ancestors, and zero gives the root.
std::string join_absolute(const std::vector<std::string_view>& parts, std::size_t count) {
  if (count == 0) return "/";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append("/").append(parts[i]);
  return out;
}

std::string shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return text::decode_utf8_lossy(out);
}

CoreError inaccessible(std::string_view dir) {
  return CoreError::tool_execution_error(fmt::format("directory '{}' is inaccessible", shown(dir)));
}

CoreError outside(std::string_view requested, std::string_view work_dir) {
  return CoreError::tool_execution_error(fmt::format(
      "path '{}' is outside the work directory '{}'", shown(requested), shown(work_dir)));
}

// Reads errno, so it belongs directly after the failing call, before another call can overwrite
// it.
CoreError last_os_error() {
  return CoreError::io_error(IoFailure(std::error_code(errno, std::system_category())));
}

}  // namespace

Result<ToolPath> resolve_tool_path(const ToolContext& context, std::string_view requested) {
  if (requested.find('\0') != std::string_view::npos) {
    return std::unexpected(CoreError::tool_execution_error(
        fmt::format("path '{}' contains a NUL character", shown(requested))));
  }

  // 1-2. The canonical work directory and current directory.
  const std::optional<std::string> work = platform::real_path(context.work_dir);
  if (!work) return std::unexpected(inaccessible(context.work_dir));
  std::optional<std::string> cwd = work;
  // The comparison is of text alone: a cwd that reaches the work directory through a link has
  // another spelling and is canonicalised on its own.
  if (!same_path(context.cwd, context.work_dir)) {
    cwd = platform::real_path(context.cwd);
    if (!cwd) return std::unexpected(inaccessible(context.cwd));
  }

  // 3-4. Join and normalise as text, before any link is looked at.
  std::string joined;
  if (!requested.empty() && requested.front() == '/') {
    joined = requested;
  } else {
    // A relative request starts from the real current directory, so a leading ".." climbs from
    // there and not from the spelling in the context. An empty request means the current directory
    // itself.
    joined = *cwd;
    if (!requested.empty()) joined.append("/").append(requested);
  }
  // `parts` holds views into `joined`, which must stay untouched until the function returns.
  const std::vector<std::string_view> parts = normalised_components(joined);
  std::string normalised = join_absolute(parts, parts.size());

  // The work directory is held from here on; every later open goes through it.
  auto root = platform::DirHandle::open(*work);
  if (!root) return std::unexpected(inaccessible(context.work_dir));
  auto held = std::make_shared<const platform::DirHandle>(std::move(*root));

  // 5. A path that exists: its canonical form must lie inside.
  if (exists(normalised)) {
    // Links still standing in the normalised text are resolved here, so a link inside the work
    // directory that leads elsewhere is refused by the next check.
    std::optional<std::string> real = platform::real_path(normalised);
    if (!real) return std::unexpected(last_os_error());
    if (!lies_within(*real, *work)) return std::unexpected(outside(requested, context.work_dir));
    // Both values are derived before the return moves the text out of `real`.
    std::string beneath = relative_to(*real, *work);
    std::string canonical_path = *real;
    return ToolPath{std::move(*real), std::move(held), std::move(beneath), std::move(canonical_path)};
  }

  // 6. A path that does not exist.
  if (is_symlink(normalised)) {
    // Without this refusal the loop below would take the link for a name not yet created and judge
    // only its parent.
    return std::unexpected(CoreError::tool_execution_error(
        fmt::format("path '{}' is a dangling symlink (work directory: '{}')", shown(requested),
                    shown(context.work_dir))));
  }
  // Walks upwards from the direct parent; the test comes before the decrement, so the last round
  // has `kept` at 0 and tries the root. For a missing "/work/new/x.txt" it tries "/work/new", then
  // "/work".
  for (std::size_t kept = parts.size(); kept-- > 0;) {
    const std::string ancestor = join_absolute(parts, kept);
    if (!exists(ancestor)) continue;
    std::optional<std::string> real = platform::real_path(ancestor);
    if (!real) return std::unexpected(last_os_error());
    if (!lies_within(*real, *work)) return std::unexpected(outside(requested, context.work_dir));
    // Reached through the ancestor's real location, so no link stands on the
    // way when it is opened; the result keeps the path as normalised.
    std::string beneath = relative_to(*real, *work);
    std::string canonical_path = *real;
    // Puts the missing names back onto the real ancestor. With "/work" as ancestor and work
    // directory, `beneath` goes from "." to "new" to "new/x.txt", and `canonical_path` ends as
    // "/work/new/x.txt".
    for (std::size_t i = kept; i < parts.size(); ++i) {
      if (beneath == ".") {
        beneath = parts[i];
      } else {
        beneath.append("/").append(parts[i]);
      }
      if (canonical_path != "/") canonical_path += '/';
      canonical_path.append(parts[i]);
    }
    return ToolPath{std::move(normalised), std::move(held), std::move(beneath),
                    std::move(canonical_path)};
  }
  return std::unexpected(CoreError::tool_execution_error(fmt::format(
      "path '{}' has no accessible ancestor within the filesystem", shown(requested))));
}

boost::asio::awaitable<Result<ToolPath>> resolve_tool_path_on_pool(ToolContext context,
                                                                   std::string requested) {
  // The job owns its strings, so it does not depend on the coroutine's frame. Just the two
  // directories are moved out of `context`, because `context.blocking` is still needed to start
  // the job.
  auto job = [work_dir = std::move(context.work_dir), cwd = std::move(context.cwd),
              requested = std::move(requested)] {
    ToolContext lent;
    lent.work_dir = work_dir;
    lent.cwd = cwd;
    return resolve_tool_path(lent, requested);
  };
  co_return co_await run_blocking(context.blocking, std::move(job));
}

}  // namespace tarnwick::tools
