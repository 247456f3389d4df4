/*
 * Reads subagent profiles, either one from its text or a whole directory of them. Each text is
 * split into front matter and body, the TOML reader fills the optional keys, and the name and
 * prompt are added last. A single parse reports its error, while the directory load drops a bad
 * profile and carries on, so one broken file does not hide the rest.
 */
#include "config/subagents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "config/front_matter.hpp"
#include "config/user_files.hpp"
#include "platform/files.hpp"
#include "text/unicode.hpp"
#include "toml/record.hpp"

namespace tarnwick::toml {

// Only the front-matter keys: `name` and `system_prompt` come from the file.
template <>
struct Record<SubagentDefinition> {
  using S = SubagentDefinition;
  static constexpr std::string_view kName = "SubagentFrontmatter";
  static constexpr auto kFields = std::tuple{
      field("description", &S::description).defaulted(),
      field("model", &S::model).defaulted(),
      field("provider", &S::provider).defaulted(),
      field("tools", &S::tools).defaulted(),
      field("max_iterations", &S::max_iterations).defaulted().expecting("usize"),
  };
};

}  // namespace tarnwick::toml

namespace tarnwick {

Result<SubagentDefinition> parse_subagent_file(std::string name, std::string_view text) {
  auto split = split_front_matter(text);
  if (!split)
    return std::unexpected(CoreError::parse_error("unterminated '+++' frontmatter block"));
  SubagentDefinition definition;
  // Without front matter the definition keeps its empty defaults, so a plain Markdown file is a
  // valid profile.
  if (split->front_matter) {
    auto keys = toml::read<SubagentDefinition>(*split->front_matter);
    if (!keys) {
      return std::unexpected(
          CoreError::parse_error(fmt::format("invalid frontmatter: {}", keys.error().display())));
    }
    // This replaces the whole record, so the name and prompt must be set after it or they would be
    // lost.
    definition = std::move(*keys);
  }
  definition.name = std::move(name);
  definition.system_prompt = text::trim(split->body);
  return definition;
}

Result<std::vector<SubagentDefinition>> load_subagents(const std::filesystem::path& agents_dir) {
  std::error_code ec;
  auto status = std::filesystem::status(agents_dir, ec);
  if (ec || !std::filesystem::exists(status)) return std::vector<SubagentDefinition>{};
  auto stems = config::list_markdown_stems(agents_dir);
  if (!stems) return std::unexpected(std::move(stems.error()));
  std::vector<SubagentDefinition> definitions;
  for (std::string& stem : *stems) {
    // The path is built before the stem is moved into the parser below; after that move its text
    // can no longer be relied on.
    auto content = platform::read_text_file(agents_dir / (stem + ".md"));
    if (!content) continue;
    if (auto definition = parse_subagent_file(std::move(stem), *content))
      definitions.push_back(std::move(*definition));
  }
  // Byte order puts "Zed" before "alpha".
  std::ranges::sort(definitions, {}, &SubagentDefinition::name);
  return definitions;
}

}  // namespace tarnwick
