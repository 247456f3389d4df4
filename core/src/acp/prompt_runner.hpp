// The prompt turn that "session/prompt" runs: the agent core's turn driver.
#pragma once

#include "acp/agent_server.hpp"

namespace tarnwick::acp {

// Converts the ACP prompt content and runs prompt_turn::handle_prompt.
PromptRunner turn_prompt_runner();

}  // namespace tarnwick::acp
