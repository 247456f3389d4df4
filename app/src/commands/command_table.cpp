#include "commands/command_table.hpp"

#include <algorithm>
#include <array>

#include "commands/connection_commands.hpp"
#include "commands/prompt_commands.hpp"
#include "commands/session_commands.hpp"

namespace tarnwick::commands {
namespace {

// Stands in for a command whose body is not part of this build yet, so the
// page still gets its one answer.
Answer not_built_sync(Context, const Json&) {
  return std::unexpected(Json("command not available in this build"));
}
boost::asio::awaitable<Answer> not_built_async(Context, Json) {
  co_return std::unexpected(Json("command not available in this build"));
}

constexpr Command sync(std::string_view name, SyncHandler handler) {
  return {name, handler, nullptr};
}
constexpr Command async(std::string_view name, AsyncHandler handler) {
  return {name, nullptr, handler};
}

// The dispatcher's table: one line per command, in its order.
constexpr std::array kCommands{
    // Sessions and prompts.
    async("list_all_sessions", list_all_sessions),
    async("get_session_messages", get_session_messages),
    async("create_session", create_session),
    async("activate_session", activate_session),
    async("switch_session_model", switch_session_model),
    async("send_prompt", send_prompt),
    async("cancel_prompt", cancel_prompt),
    async("respond_permission", respond_permission),
    async("delete_session", delete_session),
    // Connections.
    async("list_connections", list_connections),
    async("add_connection", add_connection),
    async("remove_connection", remove_connection),
    async("set_active_connection", set_active_connection),
    async("get_connection_work_dir", get_connection_work_dir),
    async("disconnect_connection", disconnect_connection),
    async("reconnect_connection", reconnect_connection),
    // What the agent offers.
    async("list_models", not_built_async),
    async("list_available_skills", not_built_async),
    async("list_available_tools", not_built_async),
    async("list_mcp_server_statuses", not_built_async),
    async("restart_agent", not_built_async),
    // Skills and subagents.
    async("delete_skill", not_built_async),
    sync("get_skill_content", not_built_sync),
    sync("save_skill_content", not_built_sync),
    sync("list_subagents", not_built_sync),
    sync("get_subagent_content", not_built_sync),
    sync("save_subagent_content", not_built_sync),
    sync("delete_subagent", not_built_sync),
    // Configuration.
    sync("get_config_path", not_built_sync),
    sync("read_config", not_built_sync),
    sync("save_config", not_built_sync),
    sync("read_config_structured", not_built_sync),
    sync("save_general_settings", not_built_sync),
    sync("save_provider", not_built_sync),
    sync("delete_provider", not_built_sync),
    sync("list_known_providers", not_built_sync),
    // System prompt.
    sync("get_system_prompt_path", not_built_sync),
    sync("read_system_prompt", not_built_sync),
    sync("save_system_prompt", not_built_sync),
    // Workspace artifacts.
    sync("list_artifacts", not_built_sync),
    sync("read_artifact", not_built_sync),
    sync("delete_artifact", not_built_sync),
};
static_assert(kCommands.size() == 42);

}  // namespace

std::span<const Command> all() { return kCommands; }

const Command* find(std::string_view name) {
  const auto it = std::ranges::find(kCommands, name, &Command::name);
  return it == kCommands.end() ? nullptr : &*it;
}

}  // namespace tarnwick::commands
