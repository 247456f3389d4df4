// Reading config.toml: defaults, every table, ignored keys, and the load
// rule shared by every reader of the file (paths, missing files, bad bytes).
#include "config/app_config.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "config/config_dir.hpp"
#include "config/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick {
namespace {

// Turns configuration text into typed fields and compares them, first from strings and then from
// files found through HOME. parse_config gives the finished AppConfig, while from_toml_str also
// returns the paths of skipped keys. The AppConfigLoad tests point HOME at a temporary directory,
// so the default path leads there and not to the user's own configuration. They cover how load
// sorts failures into missing, unreadable and malformed, and how the data directory is worked out
// from the configuration file's path.
TEST(AppConfigRead, OnlyTheDefaultProviderTakesEveryDefault) {
  AppConfig config = test::parse_config("default_provider = \"anthropic\"\n");
  AppConfig expected;
  expected.default_provider = "anthropic";
  EXPECT_EQ(config, expected);
  // Written out as values because the comparison above takes its defaults from AppConfig itself
  // and would still pass if one of them changed.
  EXPECT_EQ(config.max_iterations, 10u);
  EXPECT_FALSE(config.allow_shell);
  EXPECT_FALSE(config.memory.has_value());
  EXPECT_FALSE(config.tui.theme_color.has_value());
}

TEST(AppConfigRead, EveryTableAndKey) {
  AppConfig config = test::parse_config(R"(
default_provider = "zeta"
max_iterations = 0x10
default_skills = ["b", "a"]
work_dir = "~/work"
allow_shell = true
data_dir = "/data"

[tui]
theme_color = "teal"

[providers.zeta]
kind = { anthropic = {} }
api_base = "https://z"
default_model = "m1"
models = ["m1", "m2"]
env_var = "Z_KEY"
api_key = "k"
timeout_secs = 30
max_tokens = 4294967295
context_window = 0
thinking = "off"

[providers.alpha]
api_base = ""
default_model = "x"
models = []

[mcp_servers.b]
command = "npx"
args = ["-y", "srv"]
env = { PORT = "8080" }

[mcp_servers.a]
url = "https://mcp"
headers = { Authorization = "Bearer t" }
tool_timeout_secs = 0

[mcp_servers.B]

[memory]
embedding_provider = "zeta"
db_path = "~/memory.db"
)");
  // The text says 0x10: hexadecimal integers are accepted, and 16 is the result.
  EXPECT_EQ(config.max_iterations, 16u);
  // Arrays keep the order of the file, unlike the named tables below.
  EXPECT_EQ(config.default_skills, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(config.work_dir, std::filesystem::path("~/work"));  // kept as written
  EXPECT_TRUE(config.allow_shell);
  EXPECT_EQ(config.data_dir, std::filesystem::path("/data"));
  EXPECT_EQ(config.tui.theme_color, "teal");

  std::vector<std::string> provider_order;
  for (const auto& [name, entry] : config.providers) provider_order.push_back(name);
  // zeta comes first in the text but alpha is visited first, because the entries are kept by name.
  EXPECT_EQ(provider_order, (std::vector<std::string>{"alpha", "zeta"}));
  const ProviderConfig& zeta = config.providers.at("zeta");
  // Here the kind is a table with one key, `{ anthropic = {} }`; a plain string such as "gemini"
  // is accepted too.
  EXPECT_EQ(zeta.kind, ProviderKind::Anthropic);
  EXPECT_EQ(zeta.models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(zeta.env_var, "Z_KEY");
  EXPECT_EQ(zeta.api_key, "k");
  EXPECT_EQ(zeta.timeout_secs, 30u);
  // The largest unsigned 32-bit value, 2^32 - 1, which a signed 32-bit step on the way could not
  // hold.
  EXPECT_EQ(zeta.max_tokens, 4294967295u);
  EXPECT_EQ(zeta.context_window, 0u);  // judged on use, not on read
  EXPECT_EQ(zeta.thinking, ThinkingMode::Off);
  // Keys left out keep the struct's defaults, and an empty `api_base` is read without complaint.
  EXPECT_EQ(config.providers.at("alpha"), (ProviderConfig{.api_base = "", .default_model = "x"}));

  std::vector<std::string> server_order;
  for (const auto& [name, entry] : config.mcp_servers) server_order.push_back(name);
  // Names differ by case and sort by byte value, so "B" comes before "a", and "B" and "b" are two
  // servers.
  EXPECT_EQ(server_order, (std::vector<std::string>{"B", "a", "b"}));
  // A header with nothing below it still makes an entry, though it has neither command nor url.
  EXPECT_EQ(config.mcp_servers.at("B"), McpServerConfig{});
  EXPECT_EQ(config.mcp_servers.at("b"),
            (McpServerConfig{.command = "npx", .args = {"-y", "srv"}, .env = {{"PORT", "8080"}}}));
  // A timeout of 0 is kept as a value that was given, distinct from a key that is absent.
  EXPECT_EQ(config.mcp_servers.at("a"), (McpServerConfig{.url = "https://mcp",
                                                         .headers = {{"Authorization", "Bearer t"}},
                                                         .tool_timeout_secs = 0}));

  ASSERT_TRUE(config.memory.has_value());
  // `top_k` is not in the text; 5 is its default.
  EXPECT_EQ(*config.memory,
            (MemoryConfig{.embedding_provider = "zeta", .db_path = "~/memory.db", .top_k = 5}));
}

TEST(AppConfigRead, OtherFormsOfTables) {
  // An empty array is a table with every key absent; an array fills the
  // fields by position.
  AppConfig config = test::parse_config(
      "default_provider = \"p\"\nmemory = []\ntui = [\"red\"]\n"
      "[mcp_servers]\ns = [\"npx\", [\"a\"], {}, \"https://u\"]\n"
      "[providers]\np = [\"gemini\", \"https://g\", \"m\", [\"m\"], \"G\", \"k\", 5, 6]\n");
  // An optional equals a plain value only when it holds one, so this also shows that `memory = []`
  // makes the table present.
  EXPECT_EQ(config.memory, MemoryConfig{});
  EXPECT_EQ(config.tui.theme_color, "red");
  // The empty `{}` in third place stands for `env`; without it the URL would land in the wrong
  // field.
  EXPECT_EQ(config.mcp_servers.at("s"),
            (McpServerConfig{.command = "npx", .args = {"a"}, .url = "https://u"}));
  // Eight values reach from `kind` to `max_tokens`. `context_window` and `thinking` get none and
  // keep their defaults.
  EXPECT_EQ(config.providers.at("p"), (ProviderConfig{.kind = ProviderKind::Gemini,
                                                      .api_base = "https://g",
                                                      .default_model = "m",
                                                      .models = {"m"},
                                                      .env_var = "G",
                                                      .api_key = "k",
                                                      .timeout_secs = 5,
                                                      .max_tokens = 6}));
}

TEST(AppConfigRead, UnknownKeysAreSkippedAndListedByPath) {
  auto parsed = AppConfig::from_toml_str(R"(
Default_Provider = "no"
default_provider = "p"
[tui]
colour = { nested = [1, 2] }
[memory]
size = 3
[providers.p]
apibase = "x"
api_base = "https://x"
default_model = "m"
models = []
[mcp_servers.s]
Command = "npx"
URL = "https://u"
)");
  ASSERT_TRUE(parsed) << parsed.error().display();
  // Keys match by exact case, so Default_Provider is skipped beside the real one. A skipped table
  // is listed once: `tui.colour` appears, but not the `nested` key inside it.
  EXPECT_EQ(parsed->ignored_keys,
            (std::vector<std::string>{"Default_Provider", "tui.colour", "memory.size",
                                      "providers.p.apibase", "mcp_servers.s.Command",
                                      "mcp_servers.s.URL"}));
  // Command and URL differ from the real keys only by case, so nothing was read into this server.
  EXPECT_EQ(parsed->config.mcp_servers.at("s"), McpServerConfig{});
}

class AppConfigLoad : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so no test sees files that another one wrote.
  void SetUp() override { env_.set("HOME", home_.path().string()); }
  std::filesystem::path default_path() const { return home_ / ".tarnwick" / "config.toml"; }

  test::TempDir home_;
  // Declared after home_ and therefore destroyed before it, while the directory HOME points at is
  // still held.
  test::ScopedEnv env_;
};

TEST_F(AppConfigLoad, ReadsTheDefaultPathUnderHome) {
  EXPECT_EQ(default_config_path(), default_path());
  // Opening a file for writing does not create its folders, so the directory has to exist before
  // write_file is called.
  std::filesystem::create_directories(default_path().parent_path());
  test::write_file(default_path(), "default_provider = \"p\"\n");
  auto config = AppConfig::load();
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->default_provider, "p");
}

TEST_F(AppConfigLoad, MissingFileHintsAtInitOnlyForTheDefaultPath) {
  auto missing = AppConfig::load();
  ASSERT_FALSE(missing);
  // A missing file is a ConfigError with advice, unlike a file that is there but cannot be read.
  EXPECT_TRUE(missing.error().is(CoreError::Kind::ConfigError));
  EXPECT_EQ(missing.error().text(), "Config file not found at " + default_path().string() +
                                        ". Run `tarnwick init` to create one.");

  // The same file named with redundant separators is still the default one.
  std::string spelled = home_.path().string() + "//.tarnwick/./config.toml";
  // The path is compared in a cleaned-up form to decide on the hint, but the message shows it as
  // the caller spelled it.
  EXPECT_EQ(AppConfig::load(std::filesystem::path(spelled)).error().text(),
            "Config file not found at " + spelled + ". Run `tarnwick init` to create one.");

  auto elsewhere = home_ / "other.toml";
  EXPECT_EQ(AppConfig::load(elsewhere).error().text(),
            "Config file not found at " + elsewhere.string() + ".");
}

TEST_F(AppConfigLoad, UnreadableFilesAreIoErrorsNotTomlErrors) {
  // E9 is an accented e in Latin-1. In UTF-8 it opens a three-byte sequence, which the closing
  // quote breaks off.
  test::write_file(home_ / "latin1.toml", "default_provider = \"caf\xE9\"\n");
  auto bad_bytes = AppConfig::load(home_ / "latin1.toml");
  ASSERT_FALSE(bad_bytes);
  EXPECT_TRUE(bad_bytes.error().is(CoreError::Kind::IoError)) << bad_bytes.error().debug();

  // A directory exists, so this is not the missing-file case; the failure comes from reading it.
  auto directory = AppConfig::load(home_.path());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().is(CoreError::Kind::IoError)) << directory.error().debug();

  // These bytes are valid text, so reading succeeds and only the unclosed array is at fault.
  test::write_file(home_ / "broken.toml", "default_provider = [\n");
  auto broken = AppConfig::load(home_ / "broken.toml");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is(CoreError::Kind::TomlError));
}

TEST_F(AppConfigLoad, WithoutHomeTheUserDatabaseDecides) {
  // The expected folder comes from the running user's own entry, so the test holds on any account,
  // including one with no entry or no home folder.
  passwd* entry = ::getpwuid(::getuid());
  // An empty HOME counts the same as an unset one; taken literally, it would give the relative
  // path ".tarnwick".
  for (const char* home : {"", static_cast<const char*>(nullptr)}) {
    if (home != nullptr) {
      env_.set("HOME", home);
    } else {
      env_.unset("HOME");
    }
    auto dir = config_dir();
    if (entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0') {
      ASSERT_TRUE(dir) << dir.error().display();
      EXPECT_EQ(*dir, std::filesystem::path(entry->pw_dir) / ".tarnwick");
    } else {
      // With no home from either source the answer is an error, not a path below the working
      // directory.
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().text(), "Could not determine home directory");
    }
  }
}

// One rule for every reader and writer of the data folder: never the
// process's working directory, and "~" only as the home.
TEST_F(AppConfigLoad, TheDataDirectoryFollowsOneRule) {
  const std::filesystem::path config = home_ / ".tarnwick" / "config.toml";
  const std::filesystem::path home = home_.path();
  // Relative values start from the configuration file's folder: "data" becomes .tarnwick/data
  // under home. Paths compare part by part, so ".." must stay as written and "~/" must give home
  // without a trailing slash. In "~//tw" the extra slash has to go, since joining home with "/tw"
  // would yield "/tw" alone. "~other" is not another user's home but an ordinary folder name.
  const std::pair<std::optional<std::string>, std::filesystem::path> cases[] = {
      {std::nullopt, home / ".tarnwick"},
      {"/srv/data", "/srv/data"},
      {"data", home / ".tarnwick" / "data"},
      {"../shared/data", home / ".tarnwick" / "../shared/data"},
      {"~/tw", home / "tw"},
      {"~//tw", home / "tw"},
      {"~", home},
      {"~/", home},
      {"~other/x", home / ".tarnwick" / "~other/x"},
  };
  for (const auto& [data_dir, expected] : cases) {
    AppConfig configured;
    // For the first case the field stays unset, which is not the same as setting an empty path.
    if (data_dir) configured.data_dir = *data_dir;
    auto dir = configured.data_directory(config);
    ASSERT_TRUE(dir) << dir.error().display();
    EXPECT_EQ(*dir, expected) << data_dir.value_or("(none)");
  }
  // A bare file name's folder is the current directory, named as such.
  EXPECT_EQ(AppConfig{}.data_directory("config.toml").value(), ".");
  // A bare name has an empty parent path, and joining "d" to that would give "d", which does not
  // compare equal to "./d".
  EXPECT_EQ(AppConfig{.data_dir = "d"}.data_directory("config.toml").value(), "./d");
}

}  // namespace
}  // namespace tarnwick
