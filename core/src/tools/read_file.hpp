// read_file: one window of whole lines of a text file inside the work
// directory, at most kReadWindowBytes of it, with a note that says how to
// read on. Also the whole-file reader that edit_file uses.
//
// Both go to the ACP client first and read the local file only when the
// client does not offer reading. A local read opens the file beneath the held
// work directory, non-blocking, and refuses anything but a regular file
// (IoError) before reading a byte, so a FIFO never holds a pool thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/schema.hpp"
#include "tools/confine.hpp"
#include "tool_api/tool.hpp"

namespace tarnwick::tools {

struct ReadFileArgs {
  std::string path;
  std::optional<std::uint32_t> offset;  // 1-based first line; none: 1
  std::optional<std::uint32_t> limit;   // most lines; none: only the byte window
};
constexpr auto json_schema(json::tag_t<ReadFileArgs>) {
  return json::record<ReadFileArgs>("ReadFileArgs", json::required("path", &ReadFileArgs::path),
                                    json::optional("offset", &ReadFileArgs::offset),
                                    json::optional("limit", &ReadFileArgs::limit));
}

class ReadFileTool final : public Tool {
 public:
  ToolDefinition definition() const override;
  boost::asio::awaitable<Result<std::string>> call(std::string arguments,
                                                   ToolContext context) const override;
  // {read_only 1, per_arguments 0, kind read}
  ToolDescriptor descriptor() const override;
};

// The whole file at `path` as text, at most `largest` bytes. Failures:
// ToolExecutionError "file read cancelled", "the file is {} bytes; only files
// up to {} bytes can be read whole", "the file is not valid UTF-8 text"; the
// client's error; IoError of a local open, metadata or read.
boost::asio::awaitable<Result<std::string>> read_file_text(ToolContext context, ToolPath path,
                                                           std::uint64_t largest);

}  // namespace tarnwick::tools
