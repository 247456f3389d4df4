// The user's guide to config.toml (docs/configuration.md) is read by people
// who copy its examples: every example must load and pass the checks the
// agent makes when it starts, and every key the reader knows must be there.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "config/app_config.hpp"
#include "config/config_schema.hpp"
#include "config/subagents.hpp"
#include "support/paths.hpp"

namespace tarnwick {
namespace {

// Runs the guide's own text through the agent's parsers, so an example that no longer loads fails
// the build's tests. guide_text reads the file, fenced_blocks cuts it up, and the first test
// parses the blocks tagged toml or starting with +++, then hands each loaded configuration to
// expect_usable. The second test goes the other way, from the reader's field tables back to the
// guide's text.
struct Block {
  std::string language;
  std::string text;
  int line = 0;  // of the opening fence, for messages
};

// A guide that cannot be opened yields an empty string, which then fails the example counts and
// the key search rather than passing unnoticed.
std::string guide_text() {
  std::ifstream in(test::source_dir() / "docs/configuration.md", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<Block> fenced_blocks(const std::string& text) {
  std::vector<Block> blocks;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  Block* open = nullptr;
  while (std::getline(in, line)) {
    ++number;
    if (line.starts_with("```")) {
      if (open) {
        open = nullptr;
      } else {
        blocks.push_back({line.substr(3), "", number});
        // The pointer into the vector stays valid because push_back runs only while no block is
        // open; the closing fence clears it before the next push can move the elements.
        open = &blocks.back();
      }
    } else if (open) {
      open->text += line + "\n";
    }
  }
  EXPECT_EQ(open, nullptr) << "a fenced block is never closed";
  return blocks;
}

// What the agent checks when it starts with this file, short of the network.
void expect_usable(const AppConfig& config, const std::string& where) {
  auto main = config.find_provider(config.default_provider);
  EXPECT_TRUE(main) << where << ": " << main.error().display();
  for (const auto& [name, provider] : config.providers) {
    auto valid = provider.validate(name);
    EXPECT_TRUE(valid) << where << ": " << valid.error().display();
  }
  for (const auto& [name, server] : config.mcp_servers) {
    // The two flags must differ, so a server has a command or a url, not both and not neither.
    EXPECT_NE(server.command.has_value(), server.url.has_value()) << where << ": " << name;
    // An unset timeout differs from an optional holding 0 and passes; only a written 0 fails.
    EXPECT_NE(server.tool_timeout_secs, std::optional<std::uint64_t>(0)) << where << ": " << name;
  }
  if (config.memory && config.memory->embedding_provider) {
    auto embedder = config.find_provider(*config.memory->embedding_provider);
    ASSERT_TRUE(embedder) << where;
    // The kind may come from the name alone: an entry called anthropic with no kind set counts as
    // Anthropic here.
    EXPECT_NE(infer_provider_kind((*embedder)->kind, *config.memory->embedding_provider),
              ProviderKind::Anthropic)
        << where;
    EXPECT_TRUE(config.memory->embedding_model.has_value()) << where;
  }
}

TEST(ConfigurationGuide, EveryExampleLoadsAndPassesTheStartChecks) {
  int toml_examples = 0, subagent_examples = 0;
  for (const Block& block : fenced_blocks(guide_text())) {
    const std::string where = "example at line " + std::to_string(block.line);
    if (block.language == "toml") {
      ++toml_examples;
      auto parsed = AppConfig::from_toml_str(block.text);
      ASSERT_TRUE(parsed) << where << ": " << parsed.error().display();
      // The message is built only on failure, so front() is not reached on an empty list.
      EXPECT_TRUE(parsed->ignored_keys.empty()) << where << ": ignores " << parsed->ignored_keys.front();
      expect_usable(parsed->config, where);
    } else if (block.text.starts_with("+++")) {
      ++subagent_examples;
      auto parsed = parse_subagent_file("reviewer", block.text);
      ASSERT_TRUE(parsed) << where << ": " << parsed.error().display();
      EXPECT_FALSE(parsed->description.empty()) << where;
      EXPECT_FALSE(parsed->system_prompt.empty()) << where;
    }
  }
  // The four provider kinds, MCP, memory, skills, data_dir; one subagent.
  EXPECT_GE(toml_examples, 8);
  EXPECT_EQ(subagent_examples, 1);
}

template <typename T>
void expect_every_key_named(const std::string& guide) {
  auto expect_named = [&](std::string_view key) {
    // The second form matches a prefix, so `[providers.openai]` names the key providers.
    const bool named = guide.find("`" + std::string(key) + "`") != std::string::npos ||
                       guide.find("`[" + std::string(key)) != std::string::npos;  // a table
    EXPECT_TRUE(named) << key << " is not in the guide";
  };
  // The fold visits each field of the record's table, so a newly added key is checked without a
  // change here.
  std::apply([&](const auto&... field) { (expect_named(field.key), ...); }, toml::Record<T>::kFields);
}

TEST(ConfigurationGuide, NamesEveryKeyTheReaderKnows) {
  const std::string guide = guide_text();
  expect_every_key_named<AppConfig>(guide);
  expect_every_key_named<ProviderConfig>(guide);
  expect_every_key_named<McpServerConfig>(guide);
  expect_every_key_named<MemoryConfig>(guide);
  expect_every_key_named<TuiConfig>(guide);
}

}  // namespace
}  // namespace tarnwick
