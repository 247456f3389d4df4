// build_runtime_state: one complete agent runtime from a set of options.
//
// The build resolves the configuration and the default provider's settings,
// the work and data directories, makes the default provider client, starts
// the configured MCP servers (all at once, each within 60 seconds), opens
// the memory store, loads the subagent definitions and fills the tool
// registry, in this order of names' arrival (the registry orders by name;
// a later tool of the same name replaces an earlier one):
//   execute_command (only with allow_shell), read_file, write_file,
//   edit_file, list_dir, search, web_fetch, the MCP servers' tools (servers
//   in name order, each server's tools in listing order), the `tools`
//   option, remember, search_memory, edit_memory, forget, and last
//   delegate_task over a snapshot of everything before it.
// The registry never changes afterwards.
//
// The desktop backend builds once when it starts its embedded connection and
// again for every restart of the agent; nothing of one runtime is reused by
// the next (HTTP clients, live sessions, MCP connections, memory store).
//
// Shutdown: the build registers no exit step. The program's entry calls
// `platform::run_before_termination(&platform::kill_child_groups)`, and
// the application shell calls `platform::kill_child_groups()` when it
// ends, so shell commands still running die with the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/runtime_state.hpp"
#include "config/app_config.hpp"
#include "config/mcp_server_config.hpp"
#include "errors/core_error.hpp"
#include "runtime/clock.hpp"
#include "tool_api/tool.hpp"

namespace tarnwick::agent_runtime {

// Every field is optional; an empty list counts as absent.
struct AgentBuildOptions {
  // A configuration already loaded; excludes `provider`, `api_key`, `api_base`.
  std::optional<AppConfig> app_config;
  // config.toml; default_config_path() when absent.
  std::optional<std::filesystem::path> config_path;
  // A configuration made without a file: one provider entry of this name
  // ("openai" when only `api_key` or `api_base` is given).
  std::optional<std::string> provider;
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
  // With a configuration: selects the model and the provider that lists it.
  std::optional<std::string> model;
  // history, skills, agents, system.md and memory.db live here; else where
  // the configuration says (AppConfig::data_directory).
  std::optional<std::filesystem::path> data_dir;
  // Where the file tools are confined; else the configuration's work_dir,
  // else the process's current directory.
  std::optional<std::filesystem::path> work_dir;
  std::optional<bool> allow_shell;
  std::optional<std::uint64_t> max_iterations;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint32_t> max_tokens;
  // When not empty, replaces the configuration's default_skills.
  std::vector<std::string> skills;
  // Added to the configuration's servers; an entry of the same name replaces.
  std::map<std::string, McpServerConfig> mcp_servers;
  // Further tools to register.
  std::vector<tools::ToolPtr> tools;
  // An open store to use instead of opening one.
  std::shared_ptr<memory::MemoryStore> memory_store;
  // Test hook: where the MCP start time-outs and the memory store's waits
  // are measured.
  runtime::Clock clock;
};

// The public base URL and default model of a provider named `name` in a
// configuration made from the options: "anthropic", "gemini", and every
// other name as OpenAI.
struct KnownProvider {
  std::string_view api_base;
  std::string_view default_model;
};
KnownProvider known_provider(std::string_view name);

// Builds the runtime; the first failure ends the build with its error and
// drops whatever was made so far. An MCP server that does not start is no
// failure: its status records the error and none of its tools is registered.
// Failures, in the order they are met:
// - ConfigError "app_config can't be combined with provider, api_key or
//   api_base; set them on the config's provider entry";
// - the configuration's load, lookup, validation or model resolution error;
// - ConfigError "work_dir '{}' {}" (the path as given, then "is relative,
//   and the current directory is unknown: {}", "is inaccessible: {}" or "is
//   not a directory"), or "failed to determine current directory for
//   work_dir: {}" when none is given and the current directory is unknown;
// - config_dir()'s ConfigError when the data directory or config path falls
//   back to it and there is no home directory;
// - IoError when "history" or "skills" cannot be created in the data
//   directory;
// - the HTTP client's error; the memory store's error; the subagent loader's.
//
// Must run on a runtime::Runtime (the HTTP clients, MCP sessions and memory
// store run on its io_context); the coroutine waits only for the MCP starts.
boost::asio::awaitable<Result<std::shared_ptr<RuntimeState>>> build_runtime_state(
    AgentBuildOptions options);

}  // namespace tarnwick::agent_runtime
