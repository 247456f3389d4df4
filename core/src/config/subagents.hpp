// Subagent definitions: profiles "<name>.md" in the agents directory, each
// an optional "+++" TOML front matter (config/front_matter.hpp) and a body
// that becomes the subagent's system prompt.
//
// The reader gives the values no meaning: it does not look up the provider
// or model, check tool names or set an iteration limit (the delegate tool's
// rules). Every call reads the directory afresh; calls may run at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/core_error.hpp"

namespace tarnwick {

struct SubagentDefinition {
  std::string name;         // the file name without ".md"
  std::string description;  // empty when the front matter has none
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::vector<std::string>> tools;  // an empty list is present
  std::optional<std::uint64_t> max_iterations;
  std::string system_prompt;  // the body without white space at either end

  bool operator==(const SubagentDefinition&) const = default;
};

// One definition from a file's name and text. Front-matter keys: description,
// model, provider, tools, max_iterations, matched exactly; others are passed
// over. ParseError "unterminated '+++' frontmatter block", or "invalid
// frontmatter: {}" with the TOML reader's report.
Result<SubagentDefinition> parse_subagent_file(std::string name, std::string_view text);

// Every "*.md" profile of the directory (extension compared exactly), sorted
// by name in ascending byte order. A directory whose status cannot be read
// (a missing one) gives an empty list; one that cannot be listed, or an
// entry that cannot be read, fails with IoError. A file that cannot be read
// as UTF-8 or does not parse is left out without a report.
Result<std::vector<SubagentDefinition>> load_subagents(const std::filesystem::path& agents_dir);

}  // namespace tarnwick
