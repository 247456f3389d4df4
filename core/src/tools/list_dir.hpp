// list_dir: the immediate entries of one directory inside the work
// directory, at most kListDirMaxEntries of them (the smallest names), with
// directories marked "/" and links shown with their stored target.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/schema.hpp"
#include "tool_api/tool.hpp"

namespace tarnwick::tools {

inline constexpr std::size_t kListDirMaxEntries = 500;

struct ListDirArgs {
  std::optional<std::string> path;  // none or null: "."
};
constexpr auto json_schema(json::tag_t<ListDirArgs>) {
  return json::record<ListDirArgs>("ListDirArgs", json::optional("path", &ListDirArgs::path));
}

class ListDirTool final : public Tool {
 public:
  ToolDefinition definition() const override;
  boost::asio::awaitable<Result<std::string>> call(std::string arguments,
                                                   ToolContext context) const override;
  // {read_only 1, per_arguments 0, kind read}
  ToolDescriptor descriptor() const override;
};

}  // namespace tarnwick::tools
