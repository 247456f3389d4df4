/*
 * Stores text at a path, through the client when it takes the write and on the local disk
 * otherwise. WriteFileTool::call parses the arguments, queues among the path writers, resolves the
 * path and then hands over to write_file_text(), which picks the destination and can also be
 * called without the tool. The queueing is done in call() alone, so write_file_text() takes no
 * turn itself.
 */
#include "tools/write_file.hpp"

#include <fmt/format.h>

#include "runtime/race.hpp"
#include "text/utf8.hpp"
#include "tool_api/arguments.hpp"
#include "tools/blocking.hpp"
#include "tool_api/client_fs.hpp"
#include "tools/local_file.hpp"
#include "tools/path_writers.hpp"

namespace tarnwick::tools {

ToolDefinition WriteFileTool::definition() const {
  nlohmann::ordered_json parameters = {
      {"type", "object"},
      {"properties",
       {{"path", {{"type", "string"}, {"description", "The path to the file to write"}}},
        {"content", {{"type", "string"}, {"description", "The content to write to the file"}}}}},
      {"required", nlohmann::ordered_json::array({"path", "content"})}};
  return make_tool_definition(
      "write_file",
      "Write content to a file at the specified path. Creates the file if it doesn't exist.",
      std::move(parameters));
}

ToolDescriptor WriteFileTool::descriptor() const {
  return {.read_only = false, .per_arguments = false, .kind = ToolKind::Edit};
}

boost::asio::awaitable<Result<std::string>> WriteFileTool::call(std::string arguments,
                                                                ToolContext context) const {
  auto args = read_arguments<WriteFileArgs>(arguments);
  if (!args) co_return std::unexpected(args.error());
  // In call order, before anything waits (path_writers.hpp).
  runtime::Mutex::Guard entry = co_await enter_path_writers();
  auto path = co_await resolve_tool_path_on_pool(context, args->path);
  if (!path) co_return std::unexpected(path.error());
  // The entry guard is given up in exchange for a turn on this one path, keyed by its canonical
  // form. `turn` is not used again but must stay alive until the call returns, so that it covers
  // the write.
  PathTurn turn = co_await take_path_turn(std::move(entry), path->canonical);
  // Taken before the next statement moves `path` away.
  std::string shown = text::decode_utf8_lossy(path->path);
  auto written = co_await write_file_text(std::move(context), std::move(*path), std::move(args->content));
  if (!written) co_return std::unexpected(written.error());
  co_return fmt::format("Successfully wrote to {}", shown);
}

boost::asio::awaitable<Result<void>> write_file_text(ToolContext context, ToolPath path,
                                                     std::string content) {
  if (context.client_fs) {
    // `path` and `content` are not moved here because the local write below may still need them.
    auto raced = co_await runtime::until_cancelled(
        context.cancel, context.client_fs->write_text_file(path.path, content));
    if (!raced) co_return std::unexpected(CoreError::tool_execution_error("file write cancelled"));
    // An error from the client ends the write; it does not fall back to the disk. Only an answer
    // other than `done` goes on to the local write.
    if (!*raced) co_return std::unexpected(raced->error());
    if (**raced == ClientWrite::done) co_return Result<void>{};
  }
  // The job owns the path and the content, so it needs nothing from this coroutine's frame while
  // it runs on another thread.
  auto job = [path = std::move(path), content = std::move(content)] {
    return write_regular(path, content);
  };
  co_return co_await run_blocking(context.blocking, std::move(job));
}

}  // namespace tarnwick::tools
