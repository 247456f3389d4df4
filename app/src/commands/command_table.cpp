/*
 * Maps command names to their handlers in one constant table, built at compile time and never
 * changed afterwards. `sync` and `async` make the rows, `all` exposes them in order and `find`
 * picks one by name. A caller looks a command up, checks which of its two handler pointers is set,
 * and calls that one with the context and arguments. As nothing here is written at run time,
 * lookups need no lock.
 */
#include "commands/command_table.hpp"

#include <algorithm>
#include <array>

#include "commands/agent_info_commands.hpp"
#include "commands/artifact_commands.hpp"
#include "commands/config_commands.hpp"
#include "commands/connection_commands.hpp"
#include "commands/prompt_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/skill_commands.hpp"
#include "commands/system_prompt_commands.hpp"

namespace tarnwick::commands {
namespace {

// Fills the synchronous slot and leaves the other null. Rows are made only through this helper and
// `async`, so a command has exactly one handler, and the null pointer tells a dispatcher how to
// run it.
constexpr Command sync(std::string_view name, SyncHandler handler) {
  return {name, handler, nullptr};
}
// The counterpart for coroutines. The two handler types differ in their return type and in how
// they take the arguments, so a handler registered with the wrong helper does not compile.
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
    async("list_models", list_models),
    async("list_available_skills", list_available_skills),
    async("list_available_tools", list_available_tools),
    async("list_mcp_server_statuses", list_mcp_server_statuses),
    async("restart_agent", restart_agent),
    // Skills and subagents.
    async("delete_skill", delete_skill),
    sync("get_skill_content", get_skill_content),
    sync("save_skill_content", save_skill_content),
    sync("list_subagents", list_subagents),
    sync("get_subagent_content", get_subagent_content),
    sync("save_subagent_content", save_subagent_content),
    sync("delete_subagent", delete_subagent),
    // Configuration.
    sync("get_config_path", get_config_path),
    sync("read_config", read_config),
    sync("save_config", save_config),
    sync("read_config_structured", read_config_structured),
    sync("save_general_settings", save_general_settings),
    sync("save_provider", save_provider),
    sync("delete_provider", delete_provider),
    sync("list_known_providers", list_known_providers),
    // System prompt.
    sync("get_system_prompt_path", get_system_prompt_path),
    sync("read_system_prompt", read_system_prompt),
    sync("save_system_prompt", save_system_prompt),
    // Workspace artifacts.
    sync("list_artifacts", list_artifacts),
    sync("read_artifact", read_artifact),
    sync("delete_artifact", delete_artifact),
};
// Adding or removing a row fails the build until this number is changed too. It checks the count
// alone: a name entered twice in place of another would still pass.
static_assert(kCommands.size() == 42);

}  // namespace

// The span refers to the constant array, which lives as long as the program, so callers may keep
// it or pointers into it.
std::span<const Command> all() { return kCommands; }

// A linear scan over the `name` members, so the rows need no sorting and can stay grouped by
// subject. Were a name listed twice, the first row would answer.
const Command* find(std::string_view name) {
  const auto it = std::ranges::find(kCommands, name, &Command::name);
  return it == kCommands.end() ? nullptr : &*it;
}

}  // namespace tarnwick::commands
