/*
 * Reads, saves, deletes and lists the skill and subagent files, which are kept in two folders. The
 * content commands share get_content and save_content, and differ only in the command name given
 * to Args and the folder name. entry_file turns folder and entry name into a path, and its failure
 * ends the command before the read, write or removal. Deleting a skill can also change the
 * configuration and reconnect the embedded agent, which is why delete_skill alone is a coroutine.
 */
#include "commands/skill_commands.hpp"

#include <algorithm>

#include "commands/answer_text.hpp"
#include "commands/args.hpp"
#include "commands/config_commands.hpp"
#include "commands/config_file.hpp"
#include "commands/entry_files.hpp"
#include "commands/result.hpp"
#include "config/subagents.hpp"
#include "state/app_state.hpp"

namespace tarnwick::commands {
namespace {

constexpr std::string_view kSkills = "skills";
constexpr std::string_view kAgents = "agents";

Answer get_content(std::string_view command, std::string_view dir_name, Context context,
                   const Json& arguments) {
  auto name = Args(command, arguments).required<std::string>("name");
  if (!name) return std::unexpected(name.error());
  auto file = entry_file(context.state.config_path(), dir_name, *name);
  if (!file) return fail(file.error());
  auto text = read_entry_text(*file);
  if (!text) return fail(text.error());
  return Json(std::move(*text));
}

Answer save_content(std::string_view command, std::string_view dir_name, Context context,
                    const Json& arguments) {
  const Args args(command, arguments);
  auto name = args.required<std::string>("name");
  if (!name) return std::unexpected(name.error());
  // Both arguments are read before the path is built, so a missing content ends the command with
  // an existing file left as it was.
  auto content = args.required<std::string>("content");
  if (!content) return std::unexpected(content.error());
  auto file = entry_file(context.state.config_path(), dir_name, *name);
  if (!file) return fail(file.error());
  if (auto saved = save_text_file(*file, *content); !saved) return fail(saved.error());
  return Json(nullptr);
}

}  // namespace

Answer get_skill_content(Context context, const Json& args) {
  return get_content("get_skill_content", kSkills, context, args);
}

Answer save_skill_content(Context context, const Json& args) {
  return save_content("save_skill_content", kSkills, context, args);
}

boost::asio::awaitable<Answer> delete_skill(Context context, Json arguments) {
  auto name = Args("delete_skill", arguments).required<std::string>("name");
  if (!name) co_return std::unexpected(name.error());
  const auto& config_path = context.state.config_path();
  auto file = entry_file(config_path, kSkills, *name);
  if (!file) co_return fail(file.error());
  // The file goes first: a failure to load or write the configuration is answered when the removal
  // has already taken effect.
  if (auto removed = remove_entry_file(*file); !removed) co_return fail(removed.error());

  auto config = load_config(config_path);
  if (!config) co_return fail(config.error());
  auto& skills = config->default_skills;
  const auto listed = std::ranges::find(skills, *name);
  // Not a default skill: the running agent reads skill files per prompt, so
  // neither the file nor the agent needs touching.
  if (listed == skills.end()) co_return Json(nullptr);
  // skills refers to the list inside config, so this erase is what write_config saves.
  skills.erase(listed);
  if (auto saved = write_config(config_path, *config); !saved) co_return fail(saved.error());
  // Reached only once the shortened default list has been saved; the answer of the reconnect
  // becomes the command's own.
  co_return co_await reconnect_embedded(context);
}

Answer list_subagents(Context context, const Json&) {
  auto dir = data_dir_of(context.state.config_path());
  if (!dir) return fail(dir.error());
  // A load failure fails the whole listing rather than giving a partial one, while a folder that
  // yields no definitions answers an empty array, not null.
  auto definitions = load_subagents(*dir / kAgents);
  if (!definitions) return fail(definitions.error().display());
  Json list = Json::array();
  for (const SubagentDefinition& definition : *definitions) {
    // Each object carries all six keys, including the four passed through or_null, so the page
    // need not test whether a key is present.
    list.push_back(Json{
        {"name", definition.name},
        {"description", definition.description},
        {"model", or_null(definition.model)},
        {"provider", or_null(definition.provider)},
        {"tools", or_null(definition.tools)},
        {"max_iterations", or_null(definition.max_iterations)},
    });
  }
  return list;
}

Answer get_subagent_content(Context context, const Json& args) {
  return get_content("get_subagent_content", kAgents, context, args);
}

Answer save_subagent_content(Context context, const Json& args) {
  return save_content("save_subagent_content", kAgents, context, args);
}

// Unlike delete_skill, this ends with the removal: the default skills are not consulted and no
// reconnect follows, so a plain function is enough.
Answer delete_subagent(Context context, const Json& arguments) {
  auto name = Args("delete_subagent", arguments).required<std::string>("name");
  if (!name) return std::unexpected(name.error());
  auto file = entry_file(context.state.config_path(), kAgents, *name);
  if (!file) return fail(file.error());
  if (auto removed = remove_entry_file(*file); !removed) return fail(removed.error());
  return Json(nullptr);
}

}  // namespace tarnwick::commands
