// What the program reports about its configured MCP servers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::mcp {

class McpClient;

// One configured server's record.
struct McpServerState {
  std::string name;
  // "stdio" when `command` is set, else "http" when `url` is set, else
  // "unknown" (the test looks at `command` first, while the connection
  // prefers `url`: a server with both is reached over HTTP and reported as
  // stdio).
  std::string transport;
  std::optional<std::string> command;  // for "stdio"
  std::optional<std::string> url;      // for "http"
  bool connected = false;              // connected and its tools listed
  std::uint64_t tool_count = 0;
  std::optional<std::string> error;    // the failure's display text

  bool operator==(const McpServerState&) const = default;
};

// The servers' records as the starts ended, read as they stand now: a
// started server whose connection has since closed reads `connected` false
// with the reason (or the failed reconnect's text) as `error`, and connected
// again once a call has reconnected it. Holds its servers' clients weakly: a
// server whose client is gone (it listed no tools, or the runtime holding
// its tools went) keeps its record as it was.
//
// Thread safety: `current` may be called from any thread; copies are cheap
// and read the same servers.
class McpServerStatuses {
 public:
  McpServerStatuses() = default;
  // `clients[i]` belongs to `at_start[i]` (empty for a server that did not
  // start).
  McpServerStatuses(std::vector<McpServerState> at_start,
                    std::vector<std::weak_ptr<McpClient>> clients);

  // One record per configured server, in name order.
  std::vector<McpServerState> current() const;

 private:
  std::vector<McpServerState> at_start_;
  std::vector<std::weak_ptr<McpClient>> clients_;
};

}  // namespace tarnwick::mcp
