// write_file: creates a file or replaces its whole content inside the work
// directory; also the writer edit_file stores its result with. Goes to the
// ACP client first and writes the local file only when the client does not
// offer writing.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/schema.hpp"
#include "tools/confine.hpp"
#include "tool_api/tool.hpp"

namespace tarnwick::tools {

struct WriteFileArgs {
  std::string path;
  std::string content;
};
constexpr auto json_schema(json::tag_t<WriteFileArgs>) {
  return json::record<WriteFileArgs>("WriteFileArgs",
                                     json::required("path", &WriteFileArgs::path),
                                     json::required("content", &WriteFileArgs::content));
}

class WriteFileTool final : public Tool {
 public:
  ToolDefinition definition() const override;
  // "Successfully wrote to {}" with the resolved path.
  boost::asio::awaitable<Result<std::string>> call(std::string arguments,
                                                   ToolContext context) const override;
  // {read_only 0, per_arguments 0, kind edit}
  ToolDescriptor descriptor() const override;
};

// Writes `content` to `path` through the client, or locally (missing parent
// directories created first). Failures: ToolExecutionError "file write
// cancelled" (the client may have written already), the client's error, IoError.
// A local write is not interrupted by the cancellation token.
boost::asio::awaitable<Result<void>> write_file_text(ToolContext context, ToolPath path,
                                                     std::string content);

}  // namespace tarnwick::tools
