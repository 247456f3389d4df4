/*
 * Reads text files, either through the client's own file access or from the local disk. Both entry
 * points ask the client first when there is one and fall back to a job on the blocking pool when
 * it supplies no content. The tool call returns a window of lines limited in bytes, with a note on
 * how to go on; read_file_text returns the whole text or fails if it exceeds the caller's limit.
 */
#include "tools/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "runtime/race.hpp"
#include "text/utf8.hpp"
#include "tool_api/arguments.hpp"
#include "tools/blocking.hpp"
#include "tool_api/client_fs.hpp"
#include "tools/line_window.hpp"
#include "tools/local_file.hpp"

namespace tarnwick::tools {
namespace {

CoreError read_cancelled() { return CoreError::tool_execution_error("file read cancelled"); }

CoreError too_large(std::uint64_t size, std::uint64_t largest) {
  return CoreError::tool_execution_error(fmt::format(
      "the file is {} bytes; only files up to {} bytes can be read whole", size, largest));
}

// The local road of a call: open, window, count, compose; on the pool.
Result<std::string> read_window_locally(const ToolPath& path, std::uint64_t offset,
                                        std::optional<std::uint64_t> limit,
                                        runtime::BlockingPool* pool) {
  auto file = open_regular_for_reading(path);
  if (!file) return std::unexpected(file.error());
  LineInput input(file->get(), kLineInputBufferBytes, ParallelScan{.pool = pool});
  auto window = read_line_window(input, offset, limit, kReadWindowBytes, true);
  if (!window) return std::unexpected(window.error());
  return compose_read_result(*window, offset, window->more_after);
}

Result<std::string> read_whole_locally(const ToolPath& path, std::uint64_t largest) {
  // The size is judged before any byte is read.
  auto size = regular_file_size(path);
  if (!size) return std::unexpected(size.error());
  if (*size > largest) return std::unexpected(too_large(*size, largest));
  auto file = open_regular_for_reading(path);
  if (!file) return std::unexpected(file.error());
  // Asks for one byte beyond the limit so that growth shows: with a limit of 100, getting 100
  // bytes is fine and getting 101 proves the file is too large. The error then reports the bytes
  // read, not the file's full size.
  auto bytes = read_at_most(file->get(), largest + 1);
  if (!bytes) return std::unexpected(bytes.error());
  // The file grew after its size was taken.
  if (bytes->size() > largest) return std::unexpected(too_large(bytes->size(), largest));
  if (!text::is_valid_utf8(*bytes))
    return std::unexpected(CoreError::tool_execution_error("the file is not valid UTF-8 text"));
  return std::move(*bytes);
}

}  // namespace

ToolDefinition ReadFileTool::definition() const {
  nlohmann::ordered_json path = {{"type", "string"}, {"description", "The path to the file to read"}};
  nlohmann::ordered_json offset = {
      {"type", "integer"},
      {"minimum", 1},
      {"description", "Line number to start reading from (1-based). Defaults to 1."}};
  nlohmann::ordered_json limit = {
      {"type", "integer"},
      {"minimum", 1},
      {"description", "Maximum number of lines to read. Defaults to as many as fit in 100 KB."}};
  // Only `path` is required. The explicit array call keeps the one-name list an array instead of
  // leaving its shape to brace deduction.
  nlohmann::ordered_json parameters = {
      {"type", "object"},
      {"properties", {{"path", path}, {"offset", offset}, {"limit", limit}}},
      {"required", nlohmann::ordered_json::array({"path"})}};
  return make_tool_definition(
      "read_file",
      "Read a text file. Returns up to 100 KB; a longer file ends with a note giving the offset to "
      "call again with. Use offset and limit to read a specific range of lines.",
      std::move(parameters));
}

ToolDescriptor ReadFileTool::descriptor() const {
  return {.read_only = true, .per_arguments = false, .kind = ToolKind::Read};
}

boost::asio::awaitable<Result<std::string>> ReadFileTool::call(std::string arguments,
                                                               ToolContext context) const {
  auto args = read_arguments<ReadFileArgs>(arguments);
  if (!args) co_return std::unexpected(args.error());
  // The schema's minimum is only advice to the model, so an explicit 0 is refused here, before any
  // path is resolved. An absent value passes and gets its default later.
  if ((args->offset && *args->offset == 0) || (args->limit && *args->limit == 0))
    co_return std::unexpected(CoreError::invalid_argument("offset and limit must be at least 1"));
  auto path = co_await resolve_tool_path_on_pool(context, args->path);
  if (!path) co_return std::unexpected(path.error());
  const std::uint64_t offset = args->offset.value_or(1);

  if (context.client_fs) {
    // The optionals are passed on as given, so the client can tell an absent offset or limit from
    // a chosen one.
    auto raced = co_await runtime::until_cancelled(
        context.cancel, context.client_fs->read_text_file(path->path, args->offset, args->limit));
    // Three layers come off in turn: no value means the call was cancelled, an error is the
    // client's own, and an empty optional means the client has no content to offer, which leads to
    // the local read below.
    if (!raced) co_return std::unexpected(read_cancelled());
    if (!*raced) co_return std::unexpected(raced->error());
    if (const std::optional<std::string>& content = **raced) {
      // The client has applied line and limit; only the byte window is ours.
      LineInput input(*content);
      auto window = read_line_window(input, 1, std::nullopt, kReadWindowBytes, false);
      if (!window) co_return std::unexpected(window.error());
      // The client does not say whether the file goes on after the limit, so a full count is taken
      // as a sign of more: 20 lines shown for a limit of 20 sets this, 12 lines set it only if the
      // byte window cut the text.
      const bool remains =
          window->more_after || (args->limit && window->lines_shown == *args->limit);
      co_return compose_read_result(*window, offset, remains);
    }
  }

  std::optional<std::uint64_t> limit;
  if (args->limit) limit = *args->limit;
  // The job runs on a pool thread, so it owns its path and copies the numbers. The pool is held by
  // plain pointer and must outlive the job. Moving the path is fine here because the client branch
  // above has finished with it.
  auto job = [path = std::move(*path), offset, limit, pool = context.blocking] {
    return read_window_locally(path, offset, limit, pool);
  };
  co_return co_await run_blocking(context.blocking, std::move(job));
}

boost::asio::awaitable<Result<std::string>> read_file_text(ToolContext context, ToolPath path,
                                                           std::uint64_t largest) {
  if (context.client_fs) {
    auto raced = co_await runtime::until_cancelled(
        context.cancel, context.client_fs->read_text_file(path.path, std::nullopt, std::nullopt));
    if (!raced) co_return std::unexpected(read_cancelled());
    if (!*raced) co_return std::unexpected(raced->error());
    // Bound as non-const so that the text can be moved out. Its size can be judged only after the
    // client has delivered it, whereas the local road checks before reading; a text of exactly
    // `largest` bytes is accepted on both.
    if (std::optional<std::string>& content = **raced) {
      if (content->size() > largest) co_return std::unexpected(too_large(content->size(), largest));
      co_return std::move(*content);
    }
  }
  // Takes the path over last, as the client request above still needed it.
  auto job = [path = std::move(path), largest] { return read_whole_locally(path, largest); };
  co_return co_await run_blocking(context.blocking, std::move(job));
}

}  // namespace tarnwick::tools
