// McpServerConfig: one `[mcp_servers.<name>]` entry of config.toml.
//
// The reader carries what the file says and relates no key to another: an
// entry may name a command, a url, both or neither, and an absent
// tool_timeout_secs stays absent. Which transport applies, whether an entry
// can connect and which time-out is the default are the MCP client's rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

struct McpServerConfig {
  std::optional<std::string> command;  // a server spoken to over stdin/stdout
  std::vector<std::string> args;
  // Environment of the command. No order of its entries is promised.
  std::map<std::string, std::string> env;
  std::optional<std::string> url;  // a server spoken to over streamable HTTP
  // Headers sent to `url`. No order of its entries is promised.
  std::map<std::string, std::string> headers;
  std::optional<std::uint64_t> tool_timeout_secs;

  bool operator==(const McpServerConfig&) const = default;
};

}  // namespace tarnwick
