/*
 * Keeps tools in a map keyed by the name each one gave when it was registered, and answers
 * lookups, listings and calls from it. A call goes from find to the tool and then through a UTF-8
 * check before the result leaves. Nothing here locks, so registration must be finished before
 * calls start.
 */
#include "tool_api/registry.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace tarnwick::tools {

void ToolRegistry::register_tool(ToolPtr tool) {
  // The name is copied out first because the next line moves the tool away.
  std::string name = tool->definition().name;
  // A plain insert would keep the older tool when the name is already taken.
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

ToolPtr ToolRegistry::find(std::string_view name) const {
  // The map's std::less<> comparator lets a string_view be looked up without building a
  // std::string.
  const auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<ToolDefinition> ToolRegistry::definitions() const {
  std::vector<ToolDefinition> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(tool->definition());
  return out;
}

boost::asio::awaitable<Result<std::string>> ToolRegistry::execute(std::string name,
                                                                  std::string arguments,
                                                                  ToolContext context) const {
  // This copy of the handle lives in the coroutine frame, so the tool outlives the suspended call.
  ToolPtr tool = find(name);
  if (!tool) {
    // The requested name may hold invalid bytes, so it is decoded before it enters the error text.
    co_return std::unexpected(
        CoreError::tool_execution_error(fmt::format("Unknown tool: {}", text::decode_utf8_lossy(name))));
  }
  Result<std::string> outcome = co_await tool->call(std::move(arguments), std::move(context));
  // Every tool's text becomes a message the store writes and later compares;
  // only valid UTF-8 survives that round trip unchanged.
  if (outcome && !text::is_valid_utf8(*outcome)) *outcome = text::decode_utf8_lossy(*outcome);
  co_return outcome;
}

ToolDescriptor ToolRegistry::descriptor(std::string_view name) const {
  const auto it = tools_.find(name);
  return it == tools_.end() ? default_tool_descriptor() : it->second->descriptor();
}

}  // namespace tarnwick::tools
