// search: the lines matching a regular expression in the files under a path
// inside the work directory, as "path:line: text", at most 200 of them. The
// engine (walk, ignore files, matching, limits, result text) is the `search`
// library; this is its face as a tool.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/schema.hpp"
#include "tool_api/tool.hpp"

namespace tarnwick::tools {

// An object, or an array of the values in this order.
struct SearchArgs {
  std::string pattern;                    // used as given, not trimmed
  std::optional<std::string> path;        // none or null: "."
  std::optional<bool> case_insensitive;   // none or null: false
};
constexpr auto json_schema(json::tag_t<SearchArgs>) {
  return json::record<SearchArgs>("SearchArgs", json::required("pattern", &SearchArgs::pattern),
                                  json::optional("path", &SearchArgs::path),
                                  json::optional("case_insensitive", &SearchArgs::case_insensitive));
}

class SearchTool final : public Tool {
 public:
  ToolDefinition definition() const override;
  // Resolves the path, then walks and matches, as jobs on the runtime's
  // blocking pool, with helpers on the context's pool (`blocking`, when set)
  // spreading it over every core. The walk opens only beneath the work
  // directory as resolved, never following a link. A cancelled turn ends
  // the call at once and the walk at its next file. Fails with the reader's
  // ParseError, the resolver's error, ToolExecutionError "Invalid pattern
  // '{}': {}", "search cancelled" or, when the blocking task fails,
  // ToolExecutionError "search task panicked: {}".
  boost::asio::awaitable<Result<std::string>> call(std::string arguments,
                                                   ToolContext context) const override;
  // {read_only 1, per_arguments 0, kind search}
  ToolDescriptor descriptor() const override;
};

}  // namespace tarnwick::tools
