/*
 * Builds the runtime state of an agent from its options. Configuration comes first, either from
 * the provider options alone, from a given AppConfig or from the config file, and single options
 * then override it. Directories, the HTTP client, the memory store and the sub-agent definitions
 * follow, each ending the build with an error if it fails; MCP servers are started only after
 * these. The tools are then collected in one registry, and everything is moved into a shared
 * RuntimeState at the end, so the order of the last steps matters.
 */
#include "agent_runtime/agent_build.hpp"

#include <system_error>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "config/config_dir.hpp"
#include "config/subagents.hpp"
#include "delegate/delegate_tool.hpp"
#include "llm/factory.hpp"
#include "mcp/manager.hpp"
#include "platform/files.hpp"
#include "memory/store.hpp"
#include "tools/edit_file.hpp"
#include "tools/execute_command.hpp"
#include "tools/list_dir.hpp"
#include "tools/memory_tools.hpp"
#include "tools/read_file.hpp"
#include "tool_api/registry.hpp"
#include "tools/search.hpp"
#include "tools/web_fetch.hpp"
#include "tools/write_file.hpp"

namespace tarnwick::agent_runtime {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The io_context behind the build's strand: the HTTP clients, MCP sessions
// and the memory store's embedder make strands of their own on it and must
// not be serialised behind the build's.
asio::any_io_executor context_executor(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  // target() gives a pointer only when the stored type matches exactly, so a strand over the
  // io_context's own executor and one over any_io_executor need separate tests. Any other executor
  // is returned unchanged.
  if (auto* strand = executor.target<asio::strand<IoExecutor>>()) return strand->get_inner_executor();
  if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

// The file system reports errno values in the generic category; shown as
// the system's, like every other IoError text ("... (os error 2)").
std::error_code system_code(const std::error_code& code) {
  return code.category() == std::generic_category() ? std::error_code(code.value(), std::system_category())
                                                     : code;
}

// Gives work directory errors the same wording as other I/O failures.
std::string io_text(const std::error_code& code) { return IoFailure(system_code(code)).display(); }

// The configuration together with the settings picked from it for the default provider and model.
struct Resolved {
  AppConfig config;
  ProviderSettings settings;
};

// A configuration of one provider entry made from the options.
Result<Resolved> configuration_from_options(const AgentBuildOptions& options) {
  // Without a provider name the entry is made for "openai", so an API key or base address alone is
  // enough to get here.
  const std::string name = options.provider.value_or("openai");
  const KnownProvider known = known_provider(name);
  // The chosen model becomes both the entry's default and its only listed model.
  const std::string model = options.model.value_or(std::string(known.default_model));

  ProviderConfig entry;
  entry.api_base = options.api_base.value_or(std::string(known.api_base));
  entry.default_model = model;
  entry.models = {model};
  entry.api_key = options.api_key;
  entry.context_window = options.context_window;
  entry.max_tokens = options.max_tokens;
  entry.timeout_secs = options.timeout_secs.value_or(kDefaultTimeoutSecs);

  Resolved resolved;
  resolved.config.default_provider = name;
  resolved.config.max_iterations = options.max_iterations.value_or(10);
  resolved.config.default_skills = options.skills;
  resolved.config.providers.emplace(name, std::move(entry));

  // Looked up again in the finished configuration, so that validation and the settings work on the
  // stored entry; the local one was moved away above.
  auto found = resolved.config.find_provider(name);
  if (!found) return std::unexpected(std::move(found.error()));
  if (auto valid = (*found)->validate(name); !valid) return std::unexpected(std::move(valid.error()));
  resolved.settings = resolve_provider_settings(resolved.config, name, **found, model);
  return resolved;
}

// Picks one source of configuration. Takes the options by non-const reference because a given
// app_config is moved out of them, so it must not be read from the options afterwards.
Result<Resolved> resolve_configuration(AgentBuildOptions& options) {
  const bool provider_options = options.provider || options.api_key || options.api_base;
  // Refused instead of letting one side win silently, since both describe the provider.
  if (options.app_config && provider_options) {
    return std::unexpected(CoreError::config_error(
        "app_config can't be combined with provider, api_key or api_base; set them on the "
        "config's provider entry"));
  }
  // Returns before AppConfig::load, so the config file's contents play no part when any provider
  // option is set.
  if (provider_options) return configuration_from_options(options);

  Resolved resolved;
  if (options.app_config) {
    resolved.config = std::move(*options.app_config);
  } else {
    auto loaded = AppConfig::load(options.config_path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    resolved.config = std::move(*loaded);
  }
  // Reached for a given config and a loaded one alike; the model option, if any, takes part in
  // choosing the settings.
  auto settings = llm::resolve_model(resolved.config, options.model);
  if (!settings) return std::unexpected(std::move(settings.error()));
  resolved.settings = std::move(*settings);
  return resolved;
}

// The given work directory made absolute and canonical, or the current
// directory as it is.
Result<fs::path> resolve_work_dir(const std::optional<fs::path>& given) {
  std::error_code error;
  if (!given) {
    fs::path current = fs::current_path(error);
    if (error) {
      return std::unexpected(CoreError::config_error(
          fmt::format("failed to determine current directory for work_dir: {}", io_text(error))));
    }
    return current;
  }
  const std::string shown = given->string();
  // Puts the path as the caller wrote it, not the resolved one, into each message.
  auto refuse = [&](const std::string& reason) {
    return std::unexpected(CoreError::config_error(fmt::format("work_dir '{}' {}", shown, reason)));
  };
  fs::path absolute = *given;
  if (!shown.starts_with('/')) {
    fs::path current = fs::current_path(error);
    if (error) {
      return refuse(fmt::format("is relative, and the current directory is unknown: {}", io_text(error)));
    }
    // A relative path is taken from the current directory: with "/home/u" current, "proj" becomes
    // "/home/u/proj" before links and dots are resolved.
    absolute = current / *given;
  }
  // fs::canonical requires the path to exist, so a missing directory is refused here and a regular
  // file by the check below.
  fs::path canonical = fs::canonical(absolute, error);
  if (error) return refuse(fmt::format("is inaccessible: {}", io_text(error)));
  if (!fs::is_directory(canonical, error)) return refuse("is not a directory");
  return canonical;
}

}  // namespace

// Any name other than the two tested gets the last pair. A provider with another name but an
// OpenAI-style API therefore needs its own api_base and model in the options.
KnownProvider known_provider(std::string_view name) {
  if (name == "anthropic") return {"https://api.anthropic.com/v1", "claude-sonnet-4-6"};
  if (name == "gemini") return {"https://generativelanguage.googleapis.com/v1beta", "gemini-3.8-flash"};
  return {"https://api.openai.com/v1", "gpt-4o"};
}

asio::awaitable<Result<std::shared_ptr<RuntimeState>>> build_runtime_state(AgentBuildOptions options) {
  const asio::any_io_executor executor = context_executor(co_await asio::this_coro::executor);

  // Configuration and the default provider's settings.
  auto resolved = resolve_configuration(options);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  AppConfig config = std::move(resolved->config);
  ProviderSettings settings = std::move(resolved->settings);
  // These overrides are needed when the settings came from a config. They come before the HTTP
  // client and the provider client are built, which read the settings.
  if (options.max_iterations) settings.max_iterations = *options.max_iterations;
  if (options.timeout_secs) settings.timeout_secs = *options.timeout_secs;
  if (options.max_tokens) settings.max_tokens = *options.max_tokens;
  if (options.context_window) settings.context_window = *options.context_window;

  // A server from the options replaces one of the same name from the configuration; the others are
  // kept. This must come before start_all, which reads the merged map.
  for (auto& [name, server] : options.mcp_servers) config.mcp_servers.insert_or_assign(name, std::move(server));
  // An empty list means not given, so the configured default skills stay.
  if (!options.skills.empty()) config.default_skills = std::move(options.skills);

  // The option wins over the configured directory; with neither, the current directory is used.
  // The resolved path is stored back so that later users of the config see the same directory.
  auto work_dir = resolve_work_dir(options.work_dir ? options.work_dir : config.work_dir);
  if (!work_dir) co_return std::unexpected(std::move(work_dir.error()));
  config.work_dir = *work_dir;
  // Must be settled before the registry is filled, where it decides whether the command tool
  // exists at all.
  if (options.allow_shell) config.allow_shell = *options.allow_shell;

  // The data directory and what lives in it.
  fs::path config_path;
  // Needed even when the configuration did not come from a file, because the data directory is
  // derived from this path and the state keeps it.
  if (options.config_path) {
    config_path = *options.config_path;
  } else {
    auto path = default_config_path();
    if (!path) co_return std::unexpected(std::move(path.error()));
    config_path = std::move(*path);
  }
  fs::path data_dir;
  // A given data directory is used as it is, without asking the configuration.
  if (options.data_dir) {
    data_dir = *options.data_dir;
  } else {
    auto configured = config.data_directory(config_path);
    if (!configured) co_return std::unexpected(std::move(configured.error()));
    data_dir = std::move(*configured);
  }
  const fs::path history_dir = data_dir / "history";
  const fs::path skills_dir = data_dir / "skills";
  for (const fs::path& dir : {history_dir, skills_dir}) {
    // Transcripts and the user's own instructions: private, as the rest of
    // the data directory.
    if (auto made = platform::create_private_directories(dir); !made) co_return std::unexpected(std::move(made.error()));
  }

  // The default provider client over the runtime's own HTTP clients.
  auto http_clients = std::make_shared<llm::HttpClientMap>(executor);
  auto http = llm::shared_http_client(*http_clients, settings.timeout_secs);
  if (!http) co_return std::unexpected(std::move(http.error()));
  std::shared_ptr<llm::LlmProvider> default_client = llm::build_provider_client(settings, std::move(*http));

  // The steps that can fail come before any MCP server is started, so a
  // failed build leaves no server behind to be stopped again.
  std::shared_ptr<memory::MemoryStore> store = std::move(options.memory_store);
  // A store given by the caller is used instead of opening one in the data directory.
  if (!store) {
    memory::StoreEnvironment environment{.executor = executor, .clock = options.clock};
    auto opened = memory::MemoryStore::open(config, data_dir, std::move(environment));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    store = std::move(*opened);
  }
  auto subagents = load_subagents(data_dir / "agents");
  if (!subagents) co_return std::unexpected(std::move(subagents.error()));

  // Every server at once; one that fails keeps its error in its status.
  mcp::McpContext mcp_context{.executor = executor, .clock = options.clock, .extra_ca_file = {}};
  // From here on the build has no error return, so the started handlers always reach the registry.
  mcp::McpStartResult started = co_await mcp::McpManager::start_all(config.mcp_servers, std::move(mcp_context));

  tools::ToolRegistry registry;
  // With the shell disallowed the command tool is left out altogether, so it is missing from the
  // main agent's tools and from the sub-agents' snapshot.
  if (config.allow_shell) registry.register_tool(std::make_shared<tools::ExecuteCommandTool>());
  registry.register_tool(std::make_shared<tools::ReadFileTool>());
  registry.register_tool(std::make_shared<tools::WriteFileTool>());
  registry.register_tool(std::make_shared<tools::EditFileTool>());
  registry.register_tool(std::make_shared<tools::ListDirTool>());
  registry.register_tool(std::make_shared<tools::SearchTool>());
  registry.register_tool(std::make_shared<tools::WebFetchTool>());
  for (auto& handler : started.handlers) registry.register_tool(std::move(handler));
  for (auto& tool : options.tools) registry.register_tool(std::move(tool));
  // Passes the store as an lvalue, because the state takes it over at the end.
  for (auto& tool : tools::make_memory_tools(store)) registry.register_tool(std::move(tool));

  // Sub-agents see everything registered so far, never delegate_task itself.
  auto snapshot = std::make_shared<const tools::ToolRegistry>(registry);
  // Only the sub-agents and the snapshot are moved in. The config, settings and clients are still
  // needed for the state, which takes them by move below.
  auto delegate_tool = std::make_shared<delegate::DelegateTool>(
      std::move(*subagents), config, std::move(snapshot), default_client, settings, http_clients);
  registry.register_tool(delegate_tool);

  // The moves start only now, after the last use of each local value.
  auto state = std::make_shared<RuntimeState>();
  state->config = std::move(config);
  state->default_settings = std::move(settings);
  state->data_dir = std::move(data_dir);
  state->config_path = std::move(config_path);
  state->history_dir = history_dir;
  state->skills_dir = skills_dir;
  // Uses the state's data directory, since the local one was moved from a few lines above.
  state->system_md_path = state->data_dir / "system.md";
  state->work_dir = work_dir->string();
  state->default_client = std::move(default_client);
  state->http_clients = std::move(http_clients);
  // The registry is complete here and becomes const, so the set of tools can't be changed through
  // the state.
  state->tools = std::make_shared<const tools::ToolRegistry>(std::move(registry));
  state->mcp_statuses = started.statuses();
  state->memory = std::move(store);
  state->delegate_tool = std::move(delegate_tool);
  co_return state;
}

}  // namespace tarnwick::agent_runtime
