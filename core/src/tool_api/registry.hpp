// ToolRegistry: the tools of one agent runtime, ordered by name.
//
// Names are compared and ordered byte by byte ("A" < "_" < "a"; a name sorts
// before any longer name it begins). The runtime build fills one registry and
// never changes it afterwards; from then on it is shared read-only, so it
// needs no lock. Copying a registry copies the handles, not the tools (the
// delegation tool's snapshot).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool_api/tool.hpp"
#include "tool_api/tool_executor.hpp"

namespace tarnwick::tools {

class ToolRegistry final : public ToolExecutor {
 public:
  ToolRegistry() = default;

  // Adds `tool` under the name of its definition. A tool already registered
  // under that name is replaced and dropped. Never fails. Not thread-safe:
  // only while the runtime is being built.
  void register_tool(ToolPtr tool);

  // The tool of that exact name, or null.
  ToolPtr find(std::string_view name) const;
  bool empty() const { return tools_.empty(); }
  std::size_t size() const { return tools_.size(); }

  // Every tool's fresh definition, in name order.
  std::vector<ToolDefinition> definitions() const override;
  // Fails with ToolExecutionError "Unknown tool: {}" for a name no tool
  // carries; otherwise the tool's own outcome, its text decoded lossily as
  // UTF-8 (a tool's bytes never reach a message unchecked).
  boost::asio::awaitable<Result<std::string>> execute(std::string name, std::string arguments,
                                                      ToolContext context) const override;
  ToolDescriptor descriptor(std::string_view name) const override;

 private:
  std::map<std::string, ToolPtr, std::less<>> tools_;
};

}  // namespace tarnwick::tools
