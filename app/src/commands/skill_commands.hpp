// The skill and subagent commands: the files "skills/<name>.md" and
// "agents/<name>.md" in the data directory (data_dir_of), edited by name.
//
// Names are checked before any file is touched (entry_files.hpp). A saved
// skill takes effect with the next prompt, a saved profile with the next
// restart of the agent; only delete_skill restarts it, and only when it
// removed the skill from the default skills. All but delete_skill are
// synchronous.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "commands/command_table.hpp"

namespace tarnwick::commands {

// The skill's text.
Answer get_skill_content(Context context, const Json& args);
// `content` written as received; the skills directory is created when missing.
Answer save_skill_content(Context context, const Json& args);
// Removes the skill's file; when the skill was among the default skills,
// removes its first mention there, rewrites config.toml and restarts the
// embedded agent. Nothing is rolled back when a later step fails.
boost::asio::awaitable<Answer> delete_skill(Context context, Json args);

// Every profile that reads, by name, without its body; a file that does not
// read is left out. No agents directory lists as [].
Answer list_subagents(Context context, const Json& args);
// The profile's text as stored.
Answer get_subagent_content(Context context, const Json& args);
// `content` written as received, unparsed.
Answer save_subagent_content(Context context, const Json& args);
// Removes the profile's file; config.toml and the agent are not touched.
Answer delete_subagent(Context context, const Json& args);

}  // namespace tarnwick::commands
