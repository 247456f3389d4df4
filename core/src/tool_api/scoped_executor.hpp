// ScopedExecutor: only a fixed list of another executor's tools. The
// "architect" mode and sub-agents with a tool list use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tool_api/tool_executor.hpp"

namespace tarnwick::tools {

class ScopedExecutor final : public ToolExecutor {
 public:
  ScopedExecutor(std::vector<std::string> allowed, ToolExecutorPtr inner);

  // The inner definitions whose name is allowed, in the inner order.
  std::vector<ToolDefinition> definitions() const override;
  // An allowed name goes to the inner executor unchanged. Any other name runs
  // nothing and completes successfully with "Tool '{}' is not available to
  // this agent. Available tools: {}" (the allowed names joined by ", "): an
  // ordinary result, so the model reads it as the tool's answer.
  boost::asio::awaitable<Result<std::string>> execute(std::string name, std::string arguments,
                                                      ToolContext context) const override;
  // The inner executor's answer, allowed or not.
  ToolDescriptor descriptor(std::string_view name) const override;

  const std::vector<std::string>& allowed() const { return allowed_; }

 private:
  bool allows(std::string_view name) const;

  std::vector<std::string> allowed_;
  ToolExecutorPtr inner_;
};

}  // namespace tarnwick::tools
