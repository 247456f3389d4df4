/*
 * Routes each call and descriptor request by one name comparison, to the overlay tool or to the
 * base. The name is fixed at construction while definitions are fetched afresh, so the tool must
 * keep its name for listing and routing to agree.
 */
#include "tool_api/overlay_executor.hpp"

#include "text/utf8.hpp"

namespace tarnwick::tools {

// name_ is declared before tool_ and so initialised first; the other way round, the definition
// would be asked of a moved-from, null pointer.
OverlayExecutor::OverlayExecutor(ToolExecutorPtr base, ToolPtr tool)
    : name_(tool->definition().name), base_(std::move(base)), tool_(std::move(tool)) {}

std::vector<ToolDefinition> OverlayExecutor::definitions() const {
  std::vector<ToolDefinition> out = base_->definitions();
  for (ToolDefinition& definition : out) {
    if (definition.name == name_) {
      // Replacing in place keeps the base's order, so [a, b, c] with an overlay b stays a, b, c.
      definition = tool_->definition();
      return out;
    }
  }
  out.push_back(tool_->definition());
  return out;
}

boost::asio::awaitable<Result<std::string>> OverlayExecutor::execute(std::string name,
                                                                     std::string arguments,
                                                                     ToolContext context) const {
  // The base answers for the UTF-8 of its own results; only the overlay tool's text is checked
  // below.
  if (name != name_) co_return co_await base_->execute(std::move(name), std::move(arguments), std::move(context));
  Result<std::string> outcome = co_await tool_->call(std::move(arguments), std::move(context));
  if (outcome && !text::is_valid_utf8(*outcome)) *outcome = text::decode_utf8_lossy(*outcome);
  co_return outcome;
}

ToolDescriptor OverlayExecutor::descriptor(std::string_view name) const {
  return name == name_ ? tool_->descriptor() : base_->descriptor(name);
}

}  // namespace tarnwick::tools
