#include "commands/command_table.hpp"

#include <algorithm>
#include <array>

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
    async("list_all_sessions", not_built_async),
    async("get_session_messages", not_built_async),
    async("create_session", not_built_async),
    async("activate_session", not_built_async),
    async("switch_session_model", not_built_async),
    async("send_prompt", not_built_async),
    async("cancel_prompt", not_built_async),
    async("respond_permission", not_built_async),
    async("delete_session", not_built_async),
    // Connections.
    async("list_connections", not_built_async),
    async("add_connection", not_built_async),
    async("remove_connection", not_built_async),
    async("set_active_connection", not_built_async),
    async("get_connection_work_dir", not_built_async),
    async("disconnect_connection", not_built_async),
    async("reconnect_connection", not_built_async),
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
