// edit_file: exact string replacement in a text file inside the work
// directory: once when `old_string` occurs exactly once, or at every
// occurrence with `replace_all`. Reads with read_file_text, writes with
// write_file_text; occurrences are counted without overlap from the start.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/schema.hpp"
#include "tool_api/tool.hpp"

namespace tarnwick::tools {

// The largest file edit_file reads whole.
inline constexpr std::uint64_t kEditMaxFileBytes = 10485760;

struct EditFileArgs {
  std::string path;
  std::string old_string;
  std::string new_string;
  std::optional<bool> replace_all;  // none or null: false
};
constexpr auto json_schema(json::tag_t<EditFileArgs>) {
  return json::record<EditFileArgs>("EditFileArgs", json::required("path", &EditFileArgs::path),
                                    json::required("old_string", &EditFileArgs::old_string),
                                    json::required("new_string", &EditFileArgs::new_string),
                                    json::optional("replace_all", &EditFileArgs::replace_all));
}

class EditFileTool final : public Tool {
 public:
  ToolDefinition definition() const override;
  // "Successfully edited {} ({} replacement{})".
  boost::asio::awaitable<Result<std::string>> call(std::string arguments,
                                                   ToolContext context) const override;
  // {read_only 0, per_arguments 0, kind edit}
  ToolDescriptor descriptor() const override;
};

}  // namespace tarnwick::tools
