// The agent runtime: everything the build makes once from the configuration
// and every prompt and ACP handler then reads, plus the table of live
// sessions, the only part that changes after the build.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "config/provider_settings.hpp"
#include "errors/core_error.hpp"
#include "llm/provider.hpp"
#include "mcp/server_state.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/mutex.hpp"
#include "session/records.hpp"
#include "tool_api/tool_executor.hpp"

namespace tarnwick::llm {
class HttpClientMap;
}
namespace tarnwick::mcp {
class McpManager;
}  // namespace tarnwick::mcp
namespace tarnwick::memory {
class MemoryStore;
}
namespace tarnwick::permission {
class DecisionStore;
}
namespace tarnwick::delegate {
class DelegateTool;
}

namespace tarnwick::agent_runtime {

inline constexpr std::uint64_t kIdleSessionTtlSecs = 604800;
inline constexpr std::size_t kMaxLiveSessions = 512;

// One live session.
struct SessionEntry {
  ProviderSettings settings;
  // Built for `settings` when they name another provider or model than the
  // runtime's default settings; the turn then uses it instead of the default.
  std::shared_ptr<llm::LlmProvider> client;
  std::string requested_cwd;  // as the client sent it
  std::string cwd;            // confined to the work directory
  std::vector<std::string> skills;
  Uuid uuid;
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
  // The running turn's token, or the last one's; each prompt puts a fresh one.
  runtime::CancellationToken cancel_token;
  std::shared_ptr<permission::DecisionStore> permission_memory;
  // One permit, held by a prompt turn for its whole length; never waited for.
  std::shared_ptr<runtime::Mutex> turn_lock = std::make_shared<runtime::Mutex>();
  bool architect = false;
};

// The live sessions by canonical id (canonical_session_id).
using SessionMap = std::map<std::string, SessionEntry>;

// The key of a session id: a UUID in any spelling Uuid::parse accepts
// (either case, 32 digits, braces, URN) as lower-case hyphenated text, so
// that every spelling names one live session, one lease and one set of
// files; any other text unchanged (it names no session).
std::string canonical_session_id(std::string_view id);

struct RuntimeState {
  // Out of line, so that holders need not see the records declared above.
  RuntimeState();
  ~RuntimeState();
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  AppConfig config;  // work_dir replaced by the resolved work directory
  ProviderSettings default_settings;
  std::filesystem::path data_dir;
  std::filesystem::path config_path;
  std::filesystem::path history_dir;
  std::filesystem::path skills_dir;
  std::filesystem::path system_md_path;
  std::string work_dir;
  std::shared_ptr<llm::LlmProvider> default_client;
  std::shared_ptr<llm::HttpClientMap> http_clients;
  tools::ToolExecutorPtr tools;  // the registry, as the base executor
  mcp::McpServerStatuses mcp_statuses;  // read as they stand now
  // Unset by the build: the manager keeps nothing, and the registry's MCP
  // tool handlers keep their servers' connections alive.
  std::shared_ptr<mcp::McpManager> mcp;
  std::shared_ptr<memory::MemoryStore> memory;
  // The registered delegate_task: each "code" turn builds its own from it.
  std::shared_ptr<delegate::DelegateTool> delegate_tool;

  // The live sessions; map work and field updates only under the lock.
  runtime::Mutex sessions_lock;
  SessionMap sessions;

  // The entry under `id` in any spelling, or null; the caller holds
  // `sessions_lock`.
  SessionEntry* session(std::string_view id);
};

}  // namespace tarnwick::agent_runtime
