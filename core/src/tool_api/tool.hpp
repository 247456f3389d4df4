// The tool interface: what every capability the model can call implements,
// and the records that travel with a call.
//
// A `Tool` describes itself to the model (`definition`), runs on the model's
// argument text (`call`) and describes itself to the permission gate and the
// ACP client (`descriptor`). Built-in tools, memory tools, `delegate_task` and
// MCP tools all implement it; the turn loop reaches them through a
// `ToolExecutor` (tool_executor.hpp).
//
// Thread safety: one tool object serves any number of concurrent calls, so
// `call` must not mutate shared state without its own synchronisation.
// `definition` and `descriptor` are synchronous and do no I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "errors/core_error.hpp"
#include "runtime/cancellation_token.hpp"
#include "tool_api/tool_definition.hpp"

namespace tarnwick::runtime {
class BlockingPool;
}
namespace tarnwick::permission {
class PermissionGate;  // the turn's permission check; the permission library owns it
}

namespace tarnwick::tools {

class ClientFs;  // tool_api/client_fs.hpp

// ToolDefinition::new: copies the texts, takes the schema, type "function".
ToolDefinition make_tool_definition(std::string name, std::string description,
                                    nlohmann::ordered_json parameters);

// The ACP tool kind, by index; the index is part of the ACP contract.
enum class ToolKind : std::uint8_t {
  Read = 0,
  Edit = 1,
  Delete = 2,
  Move = 3,
  Search = 4,
  Execute = 5,
  Think = 6,
  Fetch = 7,
  SwitchMode = 8,
  Other = 9,
};

// "read", "edit", "delete", "move", "search", "execute", "think", "fetch",
// "switch_mode" or "other".
std::string_view tool_kind_name(ToolKind kind);

// Three bytes describing a tool to the permission gate and the ACP client.
struct ToolDescriptor {
  // The tool only reads; the "architect" mode offers only such tools.
  bool read_only = false;
  // Remembered permission decisions apply to the exact arguments, not to the
  // tool as a whole (only `execute_command`).
  bool per_arguments = false;
  ToolKind kind = ToolKind::Other;

  bool operator==(const ToolDescriptor&) const = default;
};

// {read_only 0, per_arguments 0, kind other}: tools that say nothing else
// (MCP tools, `delegate_task`) and names that no tool carries.
constexpr ToolDescriptor default_tool_descriptor() { return {}; }

// What one prompt turn lends to every tool call it makes. The prompt turn
// driver owns what the fields refer to for the whole turn; a call copies the
// context (the fields are handles and short texts) and uses it only until
// it completes.
struct ToolContext {
  // The turn's cancellation; long-running tools and pending client requests
  // race it.
  runtime::CancellationToken cancel;
  // The turn's permission gate; a tool that runs tool calls of its own asks
  // through it. May be null where no such tool runs (tests).
  std::shared_ptr<permission::PermissionGate> gate;
  // The runtime's work directory, as the runtime holds it: the confinement
  // root of the file tools (confine.hpp); shown in messages exactly so.
  std::string work_dir;
  // The session's current directory: the base of relative tool paths and
  // where shell commands run.
  std::string cwd;
  // File reading and writing through the ACP client. Null counts as a client
  // that offers neither.
  std::shared_ptr<ClientFs> client_fs;
  // The runtime's blocking pool (`Runtime::blocking_pool()`), where local
  // file work runs; handed down because some tools also submit helper jobs to
  // it from pool threads. Never null when a file tool is called.
  runtime::BlockingPool* blocking = nullptr;
};

class Tool {
 public:
  virtual ~Tool() = default;

  // A new definition, built afresh on every request (it may describe the
  // tool's settings).
  virtual ToolDefinition definition() const = 0;

  // Runs the tool on the argument text exactly as the model produced it
  // (possibly empty). Completes with the result text or a CoreError; never
  // throws past the interface (an exception is a bug). The object must
  // outlive the call; handles to tools are shared, so holding one does.
  virtual boost::asio::awaitable<Result<std::string>> call(std::string arguments,
                                                           ToolContext context) const = 0;

  virtual ToolDescriptor descriptor() const { return default_tool_descriptor(); }
};

using ToolPtr = std::shared_ptr<const Tool>;

}  // namespace tarnwick::tools
