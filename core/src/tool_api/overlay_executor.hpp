// OverlayExecutor: one tool put in front of another executor. The "code"
// mode puts the session's own `delegate_task` over the runtime's registry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tool_api/tool_executor.hpp"

namespace tarnwick::tools {

class OverlayExecutor final : public ToolExecutor {
 public:
  // Asks `tool` for its definition once and keeps only its name.
  OverlayExecutor(ToolExecutorPtr base, ToolPtr tool);

  // The base's definitions, with the overlay's fresh definition in place of
  // the first one of the same name, or appended when none has it.
  std::vector<ToolDefinition> definitions() const override;
  // The overlay's name goes to the overlay tool; every other name to the base.
  boost::asio::awaitable<Result<std::string>> execute(std::string name, std::string arguments,
                                                      ToolContext context) const override;
  ToolDescriptor descriptor(std::string_view name) const override;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  ToolExecutorPtr base_;
  ToolPtr tool_;
};

}  // namespace tarnwick::tools
