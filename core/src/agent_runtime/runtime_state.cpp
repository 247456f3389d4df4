#include "agent_runtime/runtime_state.hpp"

#include "delegate/delegate_tool.hpp"
#include "mcp/manager.hpp"
#include "memory/store.hpp"
#include "permission/permission.hpp"

namespace tarnwick::agent_runtime {

RuntimeState::RuntimeState() = default;
RuntimeState::~RuntimeState() = default;

SessionEntry* RuntimeState::session(const std::string& id) {
  auto found = sessions.find(id);
  return found == sessions.end() ? nullptr : &found->second;
}

}  // namespace tarnwick::agent_runtime
