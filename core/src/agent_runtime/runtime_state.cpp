/*
 * Looks live sessions up by the canonical spelling of their id, so whoever adds an entry must key
 * it the same way.
 */
#include "agent_runtime/runtime_state.hpp"

#include "delegate/delegate_tool.hpp"
#include "mcp/manager.hpp"
#include "memory/store.hpp"
#include "permission/permission.hpp"

namespace tarnwick::agent_runtime {

RuntimeState::RuntimeState() = default;
RuntimeState::~RuntimeState() = default;

std::string canonical_session_id(std::string_view id) {
  auto uuid = Uuid::parse(id);
  return uuid ? uuid->to_string() : std::string(id);
}

// Adding other sessions leaves the pointer valid; erasing this one does not.
SessionEntry* RuntimeState::session(std::string_view id) {
  auto found = sessions.find(canonical_session_id(id));
  return found == sessions.end() ? nullptr : &found->second;
}

}  // namespace tarnwick::agent_runtime
