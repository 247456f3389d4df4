// McpToolHandler: one tool of one MCP server as an agent tool.
//
// The model sees it under its exposed name ("{server}__{tool}", see
// tool_name.hpp) with the server's description and input schema; a call sends
// "tools/call" with the tool's own name through the server's shared McpClient
// and renders the answer as text (protocol.hpp). Every MCP tool has the
// default descriptor (not read-only, decisions not per arguments, kind
// "other"), whatever the server says about the tool.
//
// Thread safety: immutable; serves concurrent calls.
#pragma once

#include <memory>
#include <string>

#include "mcp/client.hpp"
#include "tool_api/tool.hpp"

namespace tarnwick::mcp {

class McpToolHandler final : public tools::Tool {
 public:
  McpToolHandler(std::string tool_name, std::string name, std::string description,
                 Json parameters, std::shared_ptr<McpClient> client)
      : tool_name_(std::move(tool_name)),
        name_(std::move(name)),
        description_(std::move(description)),
        parameters_(std::move(parameters)),
        client_(std::move(client)) {}

  tools::ToolDefinition definition() const override;

  // The argument text, trimmed of white space, is empty or "{}": no
  // "arguments" are sent; otherwise it must be one JSON object (JsonError
  // with the reader's message). The call is bounded by the server's tool
  // time-out, which covers waiting for the client's lock, a reconnect and
  // the answer: ToolExecutionError "MCP tool '{}' on '{}' did not finish
  // within {}s". It stops when the turn is cancelled: ToolExecutionError
  // "MCP tool '{}' on '{}' was cancelled". The client's errors pass
  // unchanged. A result flagged "isError" fails with ToolExecutionError
  // carrying the rendered text; any other result is the rendered text.
  boost::asio::awaitable<Result<std::string>> call(std::string arguments,
                                                   tools::ToolContext context) const override;

  tools::ToolDescriptor descriptor() const override { return tools::default_tool_descriptor(); }

  const std::string& tool_name() const { return tool_name_; }
  const std::string& name() const { return name_; }
  const std::shared_ptr<McpClient>& client() const { return client_; }

 private:
  const std::string tool_name_;
  const std::string name_;
  const std::string description_;
  const Json parameters_;
  const std::shared_ptr<McpClient> client_;
};

}  // namespace tarnwick::mcp
