// Work-directory confinement: the one place where a file tool turns the
// model's path into the location it may touch.
//
// `resolve_tool_path` interprets the requested text relative to the session's
// current directory (`.` and `..` resolved as text first), and refuses any
// path whose real location is not inside the work directory. It keeps no
// state and reads the file system afresh on every call (realpath, stat),
// which may block on a slow disk or a hung mount: tools call
// `resolve_tool_path_on_pool`, which runs it as a job on the context's
// blocking pool.
//
// What it returns also closes the gap between the check and the use: the
// work directory is held open (`root`) and the location is given relative to
// it (`beneath`, free of links when checked). Tools open files only through
// `root->open_beneath(beneath, ...)`, so a component swapped for a link after
// the check fails the open instead of leading outside.
//
// Messages (CoreError ToolExecutionError unless noted), with the requested
// text exactly as received and a directory exactly as the context holds it:
//   "directory '{}' is inaccessible"                 work_dir or cwd
//   "path '{}' is outside the work directory '{}'"
//   "path '{}' is a dangling symlink (work directory: '{}')"
//   "path '{}' has no accessible ancestor within the filesystem"
//   "path '{}' contains a NUL character"              (shown as \0)
//   IoError with the system's error: the path or its nearest existing
//   ancestor exists but cannot be canonicalised.
// A NUL byte is refused before anything is resolved: the system calls would
// act on the text before it, not on the path that was checked.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "errors/core_error.hpp"
#include "platform/dir_handle.hpp"
#include "tool_api/tool.hpp"

namespace tarnwick::tools {

struct ToolPath {
  // The absolute path: canonical for a path that exists; for one that does
  // not, the lexically normalised path (links among its ancestors kept).
  // Shown in results (decode it lossily: it may hold any bytes).
  std::string path;
  // The canonical work directory, opened when the path was checked.
  std::shared_ptr<const platform::DirHandle> root;
  // The same location relative to `root`: "." for the work directory itself.
  std::string beneath;
  // The real location: `path` for a path that exists; for one that does not,
  // its nearest existing ancestor's real path and the rest. Every spelling
  // of one file gives the same text.
  std::string canonical;
};

Result<ToolPath> resolve_tool_path(const ToolContext& context, std::string_view requested);

// The same, as a job on `context.blocking`; IoError "background task failed"
// when the job cannot run (blocking.hpp).
boost::asio::awaitable<Result<ToolPath>> resolve_tool_path_on_pool(ToolContext context,
                                                                   std::string requested);

}  // namespace tarnwick::tools
