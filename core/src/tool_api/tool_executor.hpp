// ToolExecutor: what the turn loop holds instead of tools.
//
// Three executors exist: `ToolRegistry` (registry.hpp) holds the runtime's
// tools, `OverlayExecutor` (overlay_executor.hpp) puts one tool in front of
// another executor, `ScopedExecutor` (scoped_executor.hpp) lets through only
// a list of another executor's tools. They nest; the outermost is what the
// turn loop and the permission gate see.
//
// Thread safety: executors are immutable once made; any number of `execute`
// calls may run at once through one executor. An executor must outlive the
// calls it starts; handles are shared, so the holder of one keeps it alive.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/core_error.hpp"
#include "tool_api/tool.hpp"

namespace tarnwick::tools {

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;

  // The definitions to offer the model, rebuilt on every request.
  virtual std::vector<ToolDefinition> definitions() const = 0;

  // Runs the named tool's `call` (or the executor's own answer) and completes
  // exactly as `Tool::call` does. The result text is always valid UTF-8.
  virtual boost::asio::awaitable<Result<std::string>> execute(std::string name,
                                                              std::string arguments,
                                                              ToolContext context) const = 0;

  // The named tool's descriptor; `default_tool_descriptor()` for a name the
  // executor does not know.
  virtual ToolDescriptor descriptor(std::string_view name) const = 0;
};

using ToolExecutorPtr = std::shared_ptr<const ToolExecutor>;

}  // namespace tarnwick::tools
