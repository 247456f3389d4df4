/*
 * Edits a file by reading it whole, replacing text in memory and writing the result back. A call
 * enters the path writers first, resolves its path, and then takes the turn for that path, so that
 * the read, the checks and the write all happen within one turn. Each check that fails ends the
 * call before anything is written.
 */
#include "tools/edit_file.hpp"

#include <string_view>

#include <fmt/format.h>

#include "text/utf8.hpp"
#include "tool_api/arguments.hpp"
#include "tools/confine.hpp"
#include "tools/path_writers.hpp"
#include "tools/read_file.hpp"
#include "tools/write_file.hpp"

namespace tarnwick::tools {
namespace {

// `needle` must not be empty, or the search would find the same position for ever; `call` refuses
// an empty old_string beforehand. "aa" is counted once in "aaa".
std::uint64_t count_occurrences(std::string_view text, std::string_view needle) {
  std::uint64_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// The search resumes behind each match in the original text, so a replacement that contains
// `needle` is not replaced again: "a" to "aa" turns "aba" into "aabaa". It steps as
// count_occurrences does, so with `all` the number replaced equals that count.
std::string replace_occurrences(std::string_view text, std::string_view needle,
                                std::string_view replacement, bool all) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, from)) {
    out.append(text.substr(from, at - from)).append(replacement);
    from = at + needle.size();
    if (!all) break;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

ToolDefinition EditFileTool::definition() const {
  // The property names must match those in the json_schema of EditFileArgs, which reads them back.
  nlohmann::ordered_json parameters = {
      {"type", "object"},
      {"properties",
       {{"path", {{"type", "string"}, {"description", "The path to the file to edit"}}},
        {"old_string",
         {{"type", "string"},
          {"description",
           "The exact text to replace. Must be unique in the file unless replace_all is set."}}},
        {"new_string",
         {{"type", "string"}, {"description", "The text to replace old_string with"}}},
        {"replace_all",
         {{"type", "boolean"},
          {"description",
           "Replace every occurrence of old_string instead of requiring exactly one. Defaults to "
           "false."}}}}},
      {"required", nlohmann::ordered_json::array({"path", "old_string", "new_string"})}};
  return make_tool_definition(
      "edit_file",
      "Edit a file by replacing an exact occurrence of old_string with new_string, without "
      "rewriting the whole file. old_string must match the file's existing content exactly "
      "(including whitespace/indentation) and must be unique in the file unless replace_all is "
      "set. Use write_file instead to create a new file or replace a file's entire contents.",
      std::move(parameters));
}

ToolDescriptor EditFileTool::descriptor() const {
  return {.read_only = false, .per_arguments = false, .kind = ToolKind::Edit};
}

boost::asio::awaitable<Result<std::string>> EditFileTool::call(std::string arguments,
                                                               ToolContext context) const {
  auto args = read_arguments<EditFileArgs>(arguments);
  if (!args) co_return std::unexpected(args.error());
  // In call order, before anything waits (path_writers.hpp).
  runtime::Mutex::Guard entry = co_await enter_path_writers();
  auto path = co_await resolve_tool_path_on_pool(context, args->path);
  if (!path) co_return std::unexpected(path.error());
  // The canonical path is the key, so two spellings of one file share a turn. `turn` is not used
  // again but must live until the coroutine ends, which is after the write.
  PathTurn turn = co_await take_path_turn(std::move(entry), path->canonical);
  // Taken now because `*path` is moved into the write below, while the success message still needs
  // the text.
  std::string shown = text::decode_utf8_lossy(path->path);

  // The rules below apply only to a file that could be read.
  auto current = co_await read_file_text(context, *path, kEditMaxFileBytes);
  if (!current) co_return std::unexpected(current.error());
  if (args->old_string.empty()) {
    co_return std::unexpected(CoreError::tool_execution_error(
        "old_string must not be empty; use write_file to create a new file"));
  }
  if (args->old_string == args->new_string) {
    co_return std::unexpected(
        CoreError::tool_execution_error("old_string and new_string are identical; nothing to edit"));
  }
  const std::uint64_t count = count_occurrences(*current, args->old_string);
  if (count == 0)
    co_return std::unexpected(CoreError::tool_execution_error("old_string not found in file"));
  const bool all = args->replace_all.value_or(false);
  // An ambiguous match is refused rather than changing the first one found.
  if (count > 1 && !all) {
    co_return std::unexpected(CoreError::tool_execution_error(fmt::format(
        "old_string appears {} times in the file; provide more surrounding context to make it "
        "unique, or set replace_all to true",
        count)));
  }
  std::string edited = replace_occurrences(*current, args->old_string, args->new_string, all);
  // Gives up the original text before the write, so that a large file is not held twice while the
  // write is waited for.
  current->clear();
  current->shrink_to_fit();

  auto written = co_await write_file_text(std::move(context), std::move(*path), std::move(edited));
  if (!written) co_return std::unexpected(written.error());
  // `count` is right in both modes: without replace_all it can only be 1 here.
  co_return fmt::format("Successfully edited {} ({} replacement{})", shown, count,
                        count == 1 ? "" : "s");
}

}  // namespace tarnwick::tools
