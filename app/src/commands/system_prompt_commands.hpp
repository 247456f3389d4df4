// The system prompt commands: the agent's identity text, system.md in the
// data directory (data_dir_of). The agent reads the file at the start of every prompt, so a
// save takes effect with the next prompt and never restarts the agent.
// All are synchronous.
#pragma once

#include <string_view>

#include "commands/command_table.hpp"

namespace tarnwick::commands {

// What the agent says it is when system.md is missing.
inline constexpr std::string_view kDefaultIdentity =
    "You are Tarnwick, a multipurpose, multiprovider LLM agent.";

// The path of system.md as text, whether or not the file exists.
Answer get_system_prompt_path(Context context, const Json& args);
// The file's text; the default identity line when the file is missing (the
// file is not created). Any other read failure is answered.
Answer read_system_prompt(Context context, const Json& args);
// `content` written as received; the configuration directory is created
// when missing.
Answer save_system_prompt(Context context, const Json& args);

}  // namespace tarnwick::commands
