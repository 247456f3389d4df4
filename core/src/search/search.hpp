// One search: walk a tree, match every admitted file line by line, and write
// the result text the `search` tool returns.
//
// The result lists matching lines as "path:line: text", in walk order: depth
// first, each directory's entries in the order the system lists them, the
// root's own entries first (see walker.hpp for what the walk admits). A path
// is shown relative to the root, or whole when the root is the file itself.
// The search ends at `max_lines` matching lines (the result then ends with
// "\n... [results truncated at 200 matches]") or before the file after the
// `max_files`-th regular file. An unreadable directory, a file that cannot be
// opened, a malformed ignore file and the like are skipped silently; only an
// invalid pattern fails the search.
//
// The walk and the matching run on several threads when `Parallelism` allows,
// and the result is the same, order included, as on one thread: the tree is
// expanded and files are searched in walk order by every thread, and the
// calling thread takes the results strictly in that order, stopping at the
// first limit. Helpers never run more than a bounded distance ahead of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/core_error.hpp"
#include "search/walker.hpp"

namespace tarnwick::search {

struct SearchLimits {
  std::size_t max_lines = 200;
  std::size_t max_files = 50000;
};

// How a search may spread its work: over `threads` threads in all, the
// calling one included, each extra one started as a job through `spawn`. A
// helper job that starts late, or never, costs time only: the calling thread
// does any work no helper has taken. The jobs own what they use, so they may
// outlive the search call by the file each is busy with (it is abandoned at
// its next block).
struct Parallelism {
  std::size_t threads = 1;
  std::function<void(std::function<void()>)> spawn;
};

struct SearchRequest {
  std::string pattern;  // as given, not trimmed
  std::string root;     // absolute; a directory or a file
  bool case_insensitive = false;
  // How the walk opens directories and files; by path when empty. A caller
  // that checked `root` lends an opener that cannot leave the checked place.
  Opener open;
  // Set from anywhere to end the search early: every thread checks it before
  // each directory or file it takes on. None: the search runs to its end.
  std::shared_ptr<const std::atomic<bool>> stop;
};

// Runs the search to its end on the calling thread (blocking). Fails with
// ToolExecutionError "Invalid pattern '{}': {}" (the pattern, RE2's
// message), or "search cancelled" once `stop` is seen set; a root that does
// not exist finds nothing.
Result<std::string> run_search(const SearchRequest& request, const Parallelism& parallelism,
                               SearchLimits limits = {});

}  // namespace tarnwick::search
