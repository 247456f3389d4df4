/*
 * Brings up a set of servers in parallel and gathers their tools into one flat list, with a status
 * record for each server. `start_all` spawns a `start_server` task per entry, which puts a time
 * limit around `connect_and_list`, and then joins the tasks in map order. A failed start becomes
 * text in its record instead of an error for the caller. Records and weak client pointers are kept
 * in step by index, which `McpServerStatuses` relies on to refresh the records later.
 */
#include "mcp/manager.hpp"

#include <utility>

#include <fmt/format.h>

#include "mcp/tool_name.hpp"
#include "runtime/race.hpp"
#include "runtime/task_group.hpp"

namespace asio = boost::asio;

namespace tarnwick::mcp {
namespace {

using Handlers = std::vector<std::shared_ptr<McpToolHandler>>;

// Parameters are taken by value because the coroutine may run after the caller's arguments are
// gone.
asio::awaitable<Result<Handlers>> connect_and_list(std::string name, McpServerConfig config,
                                                   McpContext context) {
  auto client = co_await McpClient::connect(name, std::move(config), std::move(context));
  if (!client) co_return std::unexpected(std::move(client.error()));
  std::vector<McpTool> tools;
  std::optional<std::string> cursor;
  // The first request carries no cursor, and each page supplies the next one until a page comes
  // without. A listing that keeps returning cursors is stopped only by the time limit in
  // `start_server`.
  do {
    auto page = co_await (*client)->list_tools(std::move(cursor));
    // One failed page discards the tools already read; a server is listed completely or not at
    // all.
    if (!page) {
      co_return std::unexpected(CoreError::other(
          fmt::format("MCP list_tools failed for '{}': {}", name, page.error().display())));
    }
    std::move(page->tools.begin(), page->tools.end(), std::back_inserter(tools));
    cursor = std::move(page->next_cursor);
  } while (cursor);
  Handlers handlers;
  handlers.reserve(tools.size());
  for (auto& tool : tools) {
    // Built before the next statement moves `tool.name` away.
    std::string exposed = mcp_tool_name(name, tool.name);
    handlers.push_back(std::make_shared<McpToolHandler>(
        std::move(tool.name), std::move(exposed), tool.description.value_or(""),
        std::move(tool.input_schema), *client));
  }
  // Only the handlers hold the client from here: with no tools, it goes now.
  co_return handlers;
}

// Fills only the fields known from the configuration. `command` is tested first, so an entry with
// both settings is reported as "stdio".
McpServerState describe(const std::string& name, const McpServerConfig& config) {
  McpServerState state;
  state.name = name;
  if (config.command) {
    state.transport = "stdio";
    state.command = config.command;
  } else if (config.url) {
    state.transport = "http";
    state.url = config.url;
  } else {
    state.transport = "unknown";
  }
  return state;
}

}  // namespace

asio::awaitable<Result<Handlers>> McpManager::start_server(std::string name,
                                                          McpServerConfig config,
                                                          runtime::Clock::duration start_timeout,
                                                          McpContext context) {
  // Copied out first, because `context` is moved away in the same call that needs the clock.
  const runtime::Clock clock = context.clock;
  auto started = co_await runtime::with_timeout(
      clock, start_timeout, connect_and_list(name, std::move(config), std::move(context)));
  // Two layers: an empty outer value means the time ran out, while an error from connecting or
  // listing sits inside and is passed on unchanged.
  if (!started) {
    co_return std::unexpected(CoreError::other(
        fmt::format("MCP server '{}' did not start within {}s", name,
                    std::chrono::duration_cast<std::chrono::seconds>(start_timeout).count())));
  }
  co_return std::move(*started);
}

McpServerStatuses::McpServerStatuses(std::vector<McpServerState> at_start,
                                     std::vector<std::weak_ptr<McpClient>> clients)
    : at_start_(std::move(at_start)), clients_(std::move(clients)) {}

// Starts from a copy of the start records and overwrites connection and error where the client
// still lives. The tool count, and the whole record of a server whose client is gone, stay as they
// were at the start.
std::vector<McpServerState> McpServerStatuses::current() const {
  std::vector<McpServerState> current = at_start_;
  for (std::size_t i = 0; i < current.size() && i < clients_.size(); ++i) {
    // The locked pointer keeps the client alive while its status is read.
    auto client = clients_[i].lock();
    if (!client) continue;
    auto status = client->status();
    current[i].connected = status.connected;
    current[i].error = std::move(status.error);
  }
  return current;
}

asio::awaitable<McpStartResult> McpManager::start_all(std::map<std::string, McpServerConfig> servers,
                                                      McpContext context) {
  McpStartResult result;
  if (servers.empty()) co_return result;
  // One task per server, so that every start and its time-out run at once;
  // the outcomes are read back in name order.
  co_await runtime::task_scope([&](runtime::TaskGroup& starts) -> asio::awaitable<void> {
    // The lambda's reference captures stay valid because `start_all` is suspended until the scope
    // finishes.
    std::vector<runtime::JoinHandle<Result<Handlers>>> outcomes;
    outcomes.reserve(servers.size());
    for (const auto& [name, config] : servers) {
      // Name, configuration and context are copied into each task; the loop below still needs the
      // map.
      outcomes.push_back(starts.spawn(start_server(name, config, kStartTimeout, context)));
    }
    // Handles were pushed in map order and the map has not changed, so stepping both together
    // pairs each outcome with its server. Waiting on a slow first server does not hold up the
    // others, which are already running.
    auto outcome = outcomes.begin();
    for (const auto& [name, config] : servers) {
      McpServerState state = describe(name, config);
      auto joined = co_await (outcome++)->join();
      // A failure of the task itself is folded into the same Result, so it is recorded like any
      // failed start.
      Result<Handlers> started =
          joined ? std::move(*joined) : std::unexpected(std::move(joined.error()));
      std::weak_ptr<McpClient> client;
      if (started) {
        state.connected = true;
        state.tool_count = started->size();
        // A server's handlers share one client, so the first is enough. This has to precede the
        // move below, which leaves null pointers in `started`.
        if (!started->empty()) client = started->front()->client();
        std::move(started->begin(), started->end(), std::back_inserter(result.handlers));
      } else {
        state.error = started.error().display();
      }
      // Both vectors grow by one on each pass, even for a failed server, to keep their indexes
      // aligned.
      result.states.push_back(std::move(state));
      result.clients.push_back(std::move(client));
    }
  });
  co_return result;
}

}  // namespace tarnwick::mcp
