#include "search/search.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "search/directory_rules.hpp"
#include "search/file_searcher.hpp"
#include "search/ignore_files.hpp"
#include "search/pattern.hpp"
#include "platform/unique_fd.hpp"
#include "search/walker.hpp"
#include "text/utf8.hpp"

namespace tarnwick::search {
namespace {

// How far helpers may run ahead of the thread that collects the results, in
// walk entries listed and in matching lines found but not yet taken; past it
// they only do the work the collector waits for. Bounds the memory of a
// search that stops early.
constexpr std::size_t kAheadEntries = 65536;
constexpr std::size_t kAheadLinesPerLimit = 4;

// A directory or file of the walk. Its key is its path of child indices from
// the root, so ordering keys lexicographically is walk (depth-first) order.
struct Node {
  std::vector<std::uint32_t> key;
  std::string path;
  bool is_dir = false;
  std::shared_ptr<const DirectoryRules> around;  // a directory's parent rules

  // Filled by the thread that runs the node, read after `done` is set.
  std::vector<std::unique_ptr<Node>> children;
  std::vector<LineHit> hits;
  bool done = false;  // guarded by Walk::mutex_
};

struct LaterKey {
  bool operator()(const Node* a, const Node* b) const {
    return std::lexicographical_compare(b->key.begin(), b->key.end(), a->key.begin(),
                                        a->key.end());
  }
};

// The shared state of one search: the tree as far as it is known, the queue
// of work in walk order and the collector's position. Helpers hold it through
// shared_ptr, so a helper that finishes after the search has returned still
// finds it.
class Walk : public std::enable_shared_from_this<Walk> {
 public:
  Walk(Pattern pattern, Opener open, std::size_t max_hits_per_file,
       std::shared_ptr<const std::atomic<bool>> cancel)
      : pattern_(std::move(pattern)), open_(std::move(open)), max_hits_(max_hits_per_file),
        ahead_lines_limit_(max_hits_per_file * kAheadLinesPerLimit), cancel_(std::move(cancel)) {}

  const Pattern& pattern() const { return pattern_; }

  // The caller's stop is set: the collector then ends the walk (`stop`).
  bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }

  void start(std::unique_ptr<Node> root) {
    root_ = std::move(root);
    std::lock_guard lock(mutex_);
    frontier_ = root_.get();
    queue_.push(root_.get());
    ahead_entries_ = 1;
  }

  // A helper's whole life: take work until the search stops.
  void help() {
    if (stopped_.load()) return;
    FileSearcher searcher(pattern_);
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!stopped_.load() && !can_take()) {
        ++idle_helpers_;
        work_ready_.wait(lock);
        --idle_helpers_;
      }
      if (stopped_.load() || cancelled()) return;
      run_next(lock, searcher);
    }
  }

  // The collector: waits until `node` is done, doing work meanwhile when
  // there is work it may take; false once the caller's stop is set. It sleeps
  // only while a helper runs `node`, which wakes it when done.
  bool wait_for(Node* node, FileSearcher& searcher) {
    std::unique_lock lock(mutex_);
    frontier_ = node;
    wake_gated_helpers();
    for (;;) {
      if (cancelled()) return false;
      if (node->done) return true;
      if (can_take()) {
        run_next(lock, searcher);
        continue;
      }
      collector_waiting_ = true;
      collector_wake_.wait(lock);
      collector_waiting_ = false;
    }
  }

  // The collector is done with `node` (a file's results are taken).
  void taken(const Node& node) {
    std::lock_guard lock(mutex_);
    ahead_entries_ -= 1;
    ahead_lines_ -= node.hits.size();
    wake_gated_helpers();
  }

  // Frees the children of a directory the collector has finished: every one
  // is done, so no thread holds them.
  void release_children(Node& dir) {
    std::vector<std::unique_ptr<Node>> children;
    {
      std::lock_guard lock(mutex_);
      children.swap(dir.children);
      frontier_ = nullptr;  // it was the last of them
    }
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_.store(true);
    work_ready_.notify_all();
  }

 private:
  bool can_take() const {
    if (queue_.empty()) return false;
    if (ahead_entries_ < kAheadEntries && ahead_lines_ < ahead_lines_limit_) return true;
    return queue_.top() == frontier_;
  }

  // Helpers asleep while there is work wait for the collector to catch up.
  void wake_gated_helpers() {
    if (idle_helpers_ > 0 && !queue_.empty()) work_ready_.notify_all();
  }

  void run_next(std::unique_lock<std::mutex>& lock, FileSearcher& searcher) {
    Node* node = queue_.top();
    queue_.pop();
    lock.unlock();
    run(*node, searcher);
    lock.lock();
    publish(*node);
  }

  void run(Node& node, FileSearcher& searcher) {
    try {
      if (!node.is_dir) {
        const platform::UniqueFd fd(open_regular_file(open_, node.path));
        if (fd.valid()) node.hits = searcher.search(fd.get(), max_hits_, &stopped_);
        return;
      }
      auto listing = list_directory(node.path, *node.around, open_);
      if (!listing) return;
      node.children.reserve(listing->entries.size());
      std::uint32_t index = 0;
      for (WalkEntry& entry : listing->entries) {
        auto child = std::make_unique<Node>();
        child->key = node.key;
        child->key.push_back(index++);
        child->path = std::move(entry.path);
        child->is_dir = entry.is_dir;
        if (child->is_dir) child->around = listing->rules;
        node.children.push_back(std::move(child));
      }
    } catch (...) {
      // Out of memory on one item: it counts as unreadable, like any other
      // failing file or directory, and the search goes on.
      node.children.clear();
      node.hits.clear();
    }
  }

  void publish(Node& node) {
    node.done = true;
    for (auto& child : node.children) queue_.push(child.get());
    ahead_entries_ += node.children.size();
    ahead_lines_ += node.hits.size();
    if (!node.children.empty() && idle_helpers_ > 0) {
      if (node.children.size() >= idle_helpers_) {
        work_ready_.notify_all();
      } else {
        for (std::size_t i = 0; i < node.children.size(); ++i) work_ready_.notify_one();
      }
    }
    if (collector_waiting_) collector_wake_.notify_one();
  }

  const Pattern pattern_;
  const Opener open_;
  const std::size_t max_hits_;
  const std::size_t ahead_lines_limit_;
  const std::shared_ptr<const std::atomic<bool>> cancel_;
  std::unique_ptr<Node> root_;
  std::atomic<bool> stopped_{false};

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable collector_wake_;
  std::priority_queue<Node*, std::vector<Node*>, LaterKey> queue_;
  const Node* frontier_ = nullptr;
  std::size_t ahead_entries_ = 0;
  std::size_t ahead_lines_ = 0;
  std::size_t idle_helpers_ = 0;
  bool collector_waiting_ = false;
};

std::string parent_dir(const std::string& dir) {
  const std::size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

std::string compose(const std::vector<std::string>& lines, bool stopped, const SearchLimits& limits) {
  if (lines.empty()) {
    return stopped ? fmt::format("(no matches found; search stopped after {} files)", limits.max_files)
                   : std::string("(no matches found)");
  }
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  if (lines.size() >= limits.max_lines) {
    out += fmt::format("\n... [results truncated at {} matches]", limits.max_lines);
  } else if (stopped) {
    // The file limit, not the line limit, ended this walk.
    out += fmt::format("\n... [results truncated: search stopped after {} files]", limits.max_files);
  }
  return out;
}

}  // namespace

Result<std::string> run_search(const SearchRequest& request, const Parallelism& parallelism,
                               SearchLimits limits) {
  auto pattern = Pattern::compile(request.pattern, request.case_insensitive);
  if (!pattern) {
    return std::unexpected(CoreError::tool_execution_error(
        fmt::format("Invalid pattern '{}': {}", request.pattern, pattern.error())));
  }
  const std::string& root = request.root;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return compose({}, false, limits);

  auto walk = std::make_shared<Walk>(std::move(*pattern),
                                     request.open ? request.open : open_by_path(), limits.max_lines,
                                     request.stop);
  auto root_node = std::make_unique<Node>();
  root_node->path = root;
  root_node->is_dir = S_ISDIR(st.st_mode);
  if (root_node->is_dir) {
    root_node->around = root == "/" ? DirectoryRules::top(read_global_excludes())
                                    : DirectoryRules::for_path(parent_dir(root),
                                                               read_global_excludes());
  } else if (!S_ISREG(st.st_mode)) {
    return compose({}, false, limits);
  }
  const bool root_is_dir = root_node->is_dir;
  // A path below the root shows without the root and its "/".
  const std::size_t shown_from = root == "/" ? 1 : root.size() + 1;
  Node* const root_ptr = root_node.get();
  walk->start(std::move(root_node));
  // However this call ends, helpers stop: none waits on a collector that left.
  struct StopOnExit {
    Walk& walk;
    ~StopOnExit() { walk.stop(); }
  } stop_on_exit{*walk};

  if (parallelism.spawn) {
    for (std::size_t i = 1; i < parallelism.threads; ++i) {
      parallelism.spawn([helper = walk] { helper->help(); });
    }
  }

  FileSearcher searcher(walk->pattern());
  std::vector<std::string> lines;
  std::size_t files_taken = 0;
  bool stopped = false;
  bool cancelled = false;

  // Takes one file's results in walk order; false once a limit or the
  // caller's stop ends the walk.
  auto take_file = [&](Node* file) {
    if (files_taken == limits.max_files) return false;
    if (!walk->wait_for(file, searcher)) {
      cancelled = true;
      return false;
    }
    const std::string shown = text::decode_utf8_lossy(
        root_is_dir ? std::string_view(file->path).substr(shown_from) : file->path);
    for (LineHit& hit : file->hits) {
      if (lines.size() == limits.max_lines) break;
      lines.push_back(fmt::format("{}:{}: {}", shown, hit.number, hit.text));
    }
    walk->taken(*file);
    file->hits.clear();
    files_taken += 1;
    return lines.size() < limits.max_lines;
  };

  if (!root_is_dir) {
    stopped = !take_file(root_ptr);
  } else if (!walk->wait_for(root_ptr, searcher)) {
    cancelled = true;
  } else {
    walk->taken(*root_ptr);
    std::vector<std::pair<Node*, std::size_t>> stack{{root_ptr, 0}};
    while (!stack.empty() && !stopped) {
      auto& [dir, next] = stack.back();
      if (next == dir->children.size()) {
        walk->release_children(*dir);
        stack.pop_back();
        continue;
      }
      Node* child = dir->children[next++].get();
      if (child->is_dir) {
        if (!walk->wait_for(child, searcher)) {
          cancelled = true;
          break;
        }
        walk->taken(*child);
        stack.emplace_back(child, 0);
      } else {
        stopped = !take_file(child);
      }
    }
  }
  if (cancelled) return std::unexpected(CoreError::tool_execution_error("search cancelled"));
  return compose(lines, stopped, limits);
}

}  // namespace tarnwick::search
