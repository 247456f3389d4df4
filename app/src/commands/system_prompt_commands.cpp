/*
 * Serves three commands on one file, system.md, whose location is worked out from the state's
 * configuration path on every call. Each command gives up with the path helper's error before the
 * file is touched. Nothing is cached between calls, so a read returns what the file holds at that
 * moment.
 */
#include "commands/system_prompt_commands.hpp"

#include "commands/answer_text.hpp"
#include "commands/args.hpp"
#include "commands/config_file.hpp"
#include "commands/entry_files.hpp"
#include "commands/result.hpp"
#include "platform/files.hpp"
#include "state/app_state.hpp"

namespace tarnwick::commands {
namespace {

std::expected<std::filesystem::path, std::string> system_prompt_path(const AppState& state) {
  auto dir = data_dir_of(state.config_path());
  if (!dir) return dir;
  return *dir / "system.md";
}

}  // namespace

Answer get_system_prompt_path(Context context, const Json&) {
  auto path = system_prompt_path(context.state);
  if (!path) return fail(path.error());
  return Json(path_text(*path));
}

Answer read_system_prompt(Context context, const Json&) {
  auto path = system_prompt_path(context.state);
  if (!path) return fail(path.error());
  auto text = platform::read_text_file(*path);
  if (!text) {
    // Only a missing file yields the default; giving it for an unreadable file would invite a save
    // over text the user never saw.
    if (platform::is_not_found(text.error())) return Json(kDefaultIdentity);
    return fail(failure_text(text.error()));
  }
  return Json(std::move(*text));
}

Answer save_system_prompt(Context context, const Json& arguments) {
  auto content = Args("save_system_prompt", arguments).required<std::string>("content");
  if (!content) return std::unexpected(content.error());
  auto path = system_prompt_path(context.state);
  if (!path) return fail(path.error());
  if (auto saved = save_text_file(*path, *content); !saved) return fail(saved.error());
  return Json(nullptr);
}

}  // namespace tarnwick::commands
