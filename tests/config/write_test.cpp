// Writing the configuration back: the fixed layout, and that what is written
// reads back to an equal configuration and rewrites to the same bytes.
#include <gtest/gtest.h>

#include <string>

#include "config/app_config.hpp"
#include "config/fixtures.hpp"

namespace tarnwick {
namespace {

// Uses EXPECT because ASSERT needs a function returning void. After a failure the empty string
// goes back, so the caller's comparison fails too instead of reading a missing value.
std::string write(const AppConfig& config) {
  auto text = config.to_toml_str();
  EXPECT_TRUE(text) << text.error().display();
  return text.value_or("");
}

TEST(AppConfigWrite, BareHeadersForEmptyTables) {
  // Comments and unknown keys are lost, and defaults are written out. The three tables get a
  // header even when empty, but an unset [memory] gets none.
  EXPECT_EQ(write(test::parse_config("# comment\ndefault_provider = \"p\"\nunknown = 1\n")),
            "default_provider = \"p\"\n"
            "max_iterations = 10\n"
            "default_skills = []\n"
            "allow_shell = false\n"
            "\n"
            "[tui]\n"
            "\n"
            "[providers]\n"
            "\n"
            "[mcp_servers]\n");
}

TEST(AppConfigWrite, FixedLayoutOfEveryTable) {
  // The same text is input and expected output, so it must already be in the written form. A key
  // with a space or a dot is quoted, a list of one stays on its line while a list of two is spread
  // out, and text containing double quotes goes into single quotes. A server's env and headers
  // tables are written even when empty.
  const std::string file =
      "default_provider = \"anthropic\"\n"
      "max_iterations = 12\n"
      "default_skills = [\"review\"]\n"
      "work_dir = \"~/w\"\n"
      "allow_shell = true\n"
      "data_dir = \"/d\"\n"
      "\n"
      "[tui]\n"
      "theme_color = \"teal\"\n"
      "\n"
      "[providers.anthropic]\n"
      "kind = \"anthropic\"\n"
      "api_base = \"https://api.anthropic.com\"\n"
      "default_model = \"claude\"\n"
      "models = [\"claude\"]\n"
      "env_var = \"ANTHROPIC_API_KEY\"\n"
      "api_key = \"sk-x\"\n"
      "timeout_secs = 30\n"
      "max_tokens = 8192\n"
      "context_window = 200000\n"
      "thinking = \"adaptive\"\n"
      "\n"
      "[providers.\"my local.box\"]\n"
      "api_base = \"http://localhost:11434/v1\"\n"
      "default_model = \"a\"\n"
      "models = [\n"
      "    \"a\",\n"
      "    'say \"hi\"',\n"
      "]\n"
      "\n"
      "[mcp_servers.files]\n"
      "command = \"npx\"\n"
      "args = [\"-y\"]\n"
      "\n"
      "[mcp_servers.files.env]\n"
      "\n"
      "[mcp_servers.files.headers]\n"
      "\n"
      "[mcp_servers.web]\n"
      "args = []\n"
      "url = \"https://mcp\"\n"
      "tool_timeout_secs = 5\n"
      "\n"
      "[mcp_servers.web.env]\n"
      "A = \"1\"\n"
      "\n"
      "[mcp_servers.web.headers]\n"
      "Authorization = \"Bearer t\"\n"
      "\n"
      "[memory]\n"
      "embedding_model = \"e\"\n"
      "top_k = 5\n";
  AppConfig config = test::parse_config(file);
  EXPECT_EQ(write(config), file);
  EXPECT_EQ(config.providers.at("my local.box").models.at(1), "say \"hi\"");
}

TEST(AppConfigWrite, HandWrittenFileReadsBackEqualAfterARewrite) {
  // The raw string hands \t to the TOML parser as an escape, so the value holds a real tab that
  // must survive the rewrite.
  AppConfig config = test::parse_config(R"(
# a hand-written file
default_provider = "z"
[memory]
db_path = "m.db"
[tui]
theme_color = "#ff8800"
extra = "dropped"
[providers.z]
models = ["b", "a"]
default_model = "a"
api_base = "https://z"
[mcp_servers.s]
env = { K = "v\tw" }
)");
  std::string once = write(config);
  AppConfig again = test::parse_config(once);
  EXPECT_EQ(again, config);
  EXPECT_EQ(again.tui.theme_color, "#ff8800");
  // Equal values alone would not show a stable layout, so the second write is compared byte for
  // byte.
  EXPECT_EQ(write(again), once);
}

TEST(AppConfigWrite, TextThatIsNotUtf8CannotBeWritten) {
  AppConfig config{.default_provider = "bad\xFF"};
  auto text = config.to_toml_str();
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().is(CoreError::Kind::TomlError));
  // The provider is valid this time, leaving the path as the only thing that can fail. 0xFF never
  // occurs in UTF-8.
  config = AppConfig{.default_provider = "p", .data_dir = std::filesystem::path("/bad\xFF")};
  EXPECT_TRUE(
      config.to_toml_str().error().display().ends_with("path contains invalid UTF-8 characters"));
}

}  // namespace
}  // namespace tarnwick
