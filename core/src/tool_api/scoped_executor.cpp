/*
 * Filters another executor by a list of exact names. The same allows test decides which
 * definitions are listed and which calls are forwarded, so a tool that is not offered cannot be
 * run by naming it. Descriptors bypass the test.
 */
#include "tool_api/scoped_executor.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace tarnwick::tools {

ScopedExecutor::ScopedExecutor(std::vector<std::string> allowed, ToolExecutorPtr inner)
    : allowed_(std::move(allowed)), inner_(std::move(inner)) {}

bool ScopedExecutor::allows(std::string_view name) const {
  // An empty list allows nothing; a duplicate entry changes only the refusal text.
  return std::ranges::find(allowed_, name) != allowed_.end();
}

std::vector<ToolDefinition> ScopedExecutor::definitions() const {
  std::vector<ToolDefinition> out = inner_->definitions();
  // An allowed name the inner executor lacks adds no definition, though the refusal text still
  // lists it.
  std::erase_if(out, [&](const ToolDefinition& definition) { return !allows(definition.name); });
  return out;
}

boost::asio::awaitable<Result<std::string>> ScopedExecutor::execute(std::string name,
                                                                    std::string arguments,
                                                                    ToolContext context) const {
  if (allows(name)) co_return co_await inner_->execute(std::move(name), std::move(arguments), std::move(context));
  // Decoding the finished message covers both the requested name and the allowed names.
  co_return text::decode_utf8_lossy(
      fmt::format("Tool '{}' is not available to this agent. Available tools: {}", name,
                  fmt::join(allowed_, ", ")));
}

ToolDescriptor ScopedExecutor::descriptor(std::string_view name) const {
  return inner_->descriptor(name);
}

}  // namespace tarnwick::tools
