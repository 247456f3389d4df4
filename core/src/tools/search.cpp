#include "tools/search.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "runtime/blocking_pool.hpp"
#include "runtime/race.hpp"
#include "search/search.hpp"
#include "tool_api/arguments.hpp"
#include "tools/confine.hpp"

namespace tarnwick::tools {
namespace {

class HelperJob final : public runtime::BlockingPool::Job {
 public:
  explicit HelperJob(std::function<void()> f) : f_(std::move(f)) {}
  void run() noexcept override { f_(); }

 private:
  std::function<void()> f_;
};

// Opens what the walk asks for beneath the work directory held open when the
// path was checked: a component swapped for a link afterwards fails the open
// instead of leading elsewhere. The walk names everything by absolute path
// from `at.path`, which stands for `at.beneath`.
search::Opener opener_beneath(const ToolPath& at) {
  return [root = at.root, shown = at.path, beneath = at.beneath](const std::string& path,
                                                                  int flags) -> int {
    const std::string_view full(path);
    if (!full.starts_with(shown)) return -1;
    std::string_view tail = full.substr(shown.size());
    if (!tail.empty() && shown != "/") {
      if (tail.front() != '/') return -1;
      tail.remove_prefix(1);
    }
    std::string relative = beneath == "." ? std::string(tail)
                           : tail.empty() ? beneath
                                          : beneath + "/" + std::string(tail);
    auto fd = root->open_beneath(relative.empty() ? "." : relative, flags);
    return fd ? fd->release() : -1;
  };
}

}  // namespace

ToolDefinition SearchTool::definition() const {
  nlohmann::ordered_json parameters = {
      {"type", "object"},
      {"properties",
       {{"pattern", {{"type", "string"}, {"description", "The regex pattern to search for"}}},
        {"path",
         {{"type", "string"},
          {"description",
           "The file or directory to search. Defaults to the current working directory if "
           "omitted."}}},
        {"case_insensitive",
         {{"type", "boolean"}, {"description", "Match case-insensitively. Defaults to false."}}}}},
      {"required", {"pattern"}}};
  return make_tool_definition(
      "search",
      "Search files under a path for lines matching a regex pattern (ripgrep-style regex "
      "syntax, Unicode-aware). Respects .gitignore and skips hidden and binary files. Returns "
      "matches as 'path:line: content', capped at 200 results.",
      std::move(parameters));
}

ToolDescriptor SearchTool::descriptor() const {
  return {.read_only = true, .per_arguments = false, .kind = ToolKind::Search};
}

boost::asio::awaitable<Result<std::string>> SearchTool::call(std::string arguments,
                                                             ToolContext context) const {
  auto args = read_arguments<SearchArgs>(arguments, ArgumentShape::object_or_array);
  if (!args) co_return std::unexpected(args.error());
  auto root = co_await resolve_tool_path_on_pool(context, args->path.value_or("."));
  if (!root) co_return std::unexpected(root.error());
  // A turn cancelled by now gets no walk at all: a small tree's walk could
  // otherwise finish before the race below sees the token.
  if (context.cancel.is_cancelled()) co_return std::unexpected(CoreError::tool_execution_error("search cancelled"));

  // The walk runs as one blocking job of this runtime; helpers join it on the
  // pool the turn lends (the runtime's own), one per core.
  runtime::BlockingPool* helpers = context.blocking;
  // However the call ends (done, cancelled, abandoned), the walk stops at its
  // next file instead of going on over the tree on every core.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  struct StopOnExit {
    std::shared_ptr<std::atomic<bool>> stop;
    ~StopOnExit() { stop->store(true); }
  } stop_on_exit{stop};
  search::SearchRequest request{std::move(args->pattern), root->path,
                                args->case_insensitive.value_or(false), opener_beneath(*root), stop};
  auto job = [request = std::move(request), helpers] {
    search::Parallelism parallelism;
    if (helpers != nullptr) {
      parallelism.threads = std::max(1u, std::thread::hardware_concurrency());
      parallelism.spawn = [helpers](std::function<void()> helper) {
        helpers->submit(std::make_unique<HelperJob>(std::move(helper)));
      };
    }
    return search::run_search(request, parallelism);
  };
  auto walk = runtime::spawn_blocking(std::move(job));
  auto raced = co_await runtime::until_cancelled(context.cancel, std::move(walk));
  if (!raced) co_return std::unexpected(CoreError::tool_execution_error("search cancelled"));
  auto& outcome = *raced;
  if (!outcome && outcome.error().is(CoreError::Kind::JoinError)) {
    const ErrorSource* failure = outcome.error().source();
    co_return std::unexpected(CoreError::tool_execution_error(
        "search task panicked: " + (failure != nullptr ? failure->display() : std::string())));
  }
  co_return outcome;
}

}  // namespace tarnwick::tools
