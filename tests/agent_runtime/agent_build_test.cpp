// Building an agent runtime: the configuration made from options or loaded,
// the work and data directories, the registry in its order, real MCP
// servers (one failing), the delegate snapshot and the failures in order.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runtime/agent_build.hpp"
#include "delegate/delegate_tool.hpp"
#include "llm/factory.hpp"
#include "mcp/manager.hpp"
#include "mcp/mcp_peers.hpp"
#include "platform/child_groups.hpp"
#include "platform/process.hpp"
#include "memory/store.hpp"
#include "runtime/runtime.hpp"
#include "support/process_table.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tool_api/registry.hpp"

namespace tarnwick::agent_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps the order definitions() gives, so comparing the result with a literal vector checks the
// order of the registry as well as its contents.
std::vector<std::string> names_of(const tools::ToolExecutor& executor) {
  std::vector<std::string> names;
  for (const auto& definition : executor.definitions()) names.push_back(definition.name);
  return names;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// A tool the caller hands in.
class ExtraTool final : public tools::Tool {
 public:
  tools::ToolDefinition definition() const override {
    return tools::make_tool_definition("extra", "", nlohmann::ordered_json::object());
  }
  // The tests here look for this tool by name and do not run it, so the answer is a fixed text.
  boost::asio::awaitable<Result<std::string>> call(std::string, tools::ToolContext) const override {
    co_return "extra";
  }
};

// Each test gets its own directory, HOME and runtime. Tests take options(), change what they are
// about, and pass the result to built() when success is expected or to build() when the error
// itself is examined.
class AgentBuildTest : public ::testing::Test {
 protected:
  AgentBuildTest() {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "work");
    // Must be set before the first build, because the default configuration path and data
    // directory are derived from HOME. Otherwise a test that leaves data_dir out would write into
    // the real ~/.tarnwick.
    env.set("HOME", (dir / "home").string());
  }

  // Options that touch nothing outside the test's directory.
  AgentBuildOptions options() {
    AgentBuildOptions options;
    options.provider = "local";
    // A plain http base is accepted here because no API key is set. A test that adds a key has to
    // drop this base first, or the build ends in the "key over http" ConfigError.
    options.api_base = "http://127.0.0.1:9/v1";
    options.data_dir = dir / "data";
    options.work_dir = dir / "work";
    return options;
  }

  // Blocks the test's thread until the build coroutine has finished, and hands the error back
  // untouched so that the failure tests can look at its kind and text.
  Result<std::shared_ptr<RuntimeState>> build(AgentBuildOptions options) {
    return runtime.block_on(build_runtime_state(std::move(options)));
  }

  // Records the error's text as a non-fatal failure and returns null, since the fatal ASSERT
  // macros need a function returning void. The caller therefore has to check the pointer with
  // ASSERT_TRUE before using it.
  std::shared_ptr<RuntimeState> built(AgentBuildOptions options) {
    auto state = build(std::move(options));
    if (!state) ADD_FAILURE() << state.error().display();
    return state ? *state : nullptr;
  }

  // Members are destroyed in reverse order: first the runtime, then the environment override, and
  // this directory last. Keep it first, so that nothing still running on the runtime loses its
  // files.
  test::TempDir dir;
  test::ScopedEnv env;
  runtime::Runtime runtime{2};
};

// The first part checks the defaults filled in for a provider name or a lone key. An unknown name
// such as "myhost" becomes an OpenAI-compatible provider, and a key without a provider selects
// "openai". The second part checks that explicit options win over those defaults.
TEST_F(AgentBuildTest, ProviderOptionsMakeAConfiguration) {
  struct Case {
    std::optional<std::string> provider;
    std::optional<std::string> api_key;
    ProviderKind kind;
    std::string name, api_base, model;
  };
  const std::vector<Case> cases = {
      {"anthropic", std::nullopt, ProviderKind::Anthropic, "anthropic", "https://api.anthropic.com/v1",
       "claude-sonnet-4-6"},
      {"gemini", std::nullopt, ProviderKind::Gemini, "gemini",
       "https://generativelanguage.googleapis.com/v1beta", "gemini-3.8-flash"},
      {"myhost", std::nullopt, ProviderKind::OpenAiCompatible, "myhost", "https://api.openai.com/v1", "gpt-4o"},
      {std::nullopt, "sk-test", ProviderKind::OpenAi, "openai", "https://api.openai.com/v1", "gpt-4o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBuildOptions given = options();
    // Without this the loopback base would hide each provider's default address, and the case with
    // a key would be refused for using http.
    given.api_base.reset();
    given.provider = c.provider;
    given.api_key = c.api_key;
    auto state = built(std::move(given));
    ASSERT_TRUE(state);
    const ProviderSettings& settings = state->default_settings;
    EXPECT_EQ(settings.kind, c.kind);
    EXPECT_EQ(settings.name, c.name);
    EXPECT_EQ(settings.api_base, c.api_base);
    EXPECT_EQ(settings.model, c.model);
    EXPECT_EQ(settings.api_key, c.api_key.value_or(""));
    EXPECT_EQ(settings.max_iterations, 10u);
    EXPECT_EQ(settings.timeout_secs, 120u);
    // The configuration is generated along with the settings and has to agree with them: the
    // default provider names an entry in providers, whose model list holds just the chosen model.
    EXPECT_EQ(state->config.default_provider, c.name);
    EXPECT_EQ(state->config.providers.at(c.name).models, std::vector<std::string>{c.model});
    EXPECT_TRUE(state->default_client);
    EXPECT_EQ(state->http_clients->size(), 1u);
  }

  // These values differ from the defaults checked above, for example 3 iterations instead of 10
  // and 30 seconds instead of 120, so an ignored option cannot pass unnoticed.
  AgentBuildOptions given = options();
  given.model = "tiny";
  given.max_iterations = 3;
  given.timeout_secs = 30;
  given.context_window = 8000;
  given.max_tokens = 512;
  given.skills = {"style"};
  auto state = built(std::move(given));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->default_settings.model, "tiny");
  EXPECT_EQ(state->default_settings.max_iterations, 3u);
  EXPECT_EQ(state->default_settings.timeout_secs, 30u);
  EXPECT_EQ(state->default_settings.context_window, 8000u);
  EXPECT_EQ(state->default_settings.max_tokens, 512u);
  // The limit is kept in two places, the provider settings and the configuration, and the option
  // has to reach both.
  EXPECT_EQ(state->config.max_iterations, 3u);
  EXPECT_EQ(state->config.default_skills, std::vector<std::string>{"style"});
}

TEST_F(AgentBuildTest, LoadsTheConfigurationAndAppliesTheOptions) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the build reads the file.
  std::ofstream(dir / "config.toml") << R"(default_provider = "local"
max_iterations = 4
default_skills = ["a"]
allow_shell = true

[providers.local]
api_base = "http://127.0.0.1:9/v1"
default_model = "small"
models = ["small", "large"]

[mcp_servers.gone]
command = "/nonexistent/tw-mcp-server"
)";
  AgentBuildOptions given = options();
  // Provider and base are cleared so that the file's default_provider and its entry decide. The
  // options set afterwards each contradict a value in the file: "large" against "small", false
  // against true, "b" against "a".
  given.provider.reset();
  given.api_base.reset();
  given.config_path = dir / "config.toml";
  given.model = "large";
  given.allow_shell = false;
  given.skills = {"b"};
  // Only the url is set, under the name the file uses for a command server. The transport checked
  // below tells which of the two entries was used.
  given.mcp_servers["gone"].url = "http://127.0.0.1:9/mcp";
  auto state = built(std::move(given));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->default_settings.name, "local");
  EXPECT_EQ(state->default_settings.model, "large");
  // No option was given for this one, so the 4 comes from the file and not from the default of 10.
  EXPECT_EQ(state->default_settings.max_iterations, 4u);
  EXPECT_EQ(state->config.default_skills, std::vector<std::string>{"b"});
  EXPECT_FALSE(state->config.allow_shell);
  EXPECT_EQ(state->config_path, dir / "config.toml");
  // The option's entry replaced the file's.
  ASSERT_EQ(state->mcp_statuses.current().size(), 1u);
  EXPECT_EQ(state->mcp_statuses.current()[0].transport, "http");
  // A server that cannot be reached does not fail the build; it is listed as disconnected.
  EXPECT_FALSE(state->mcp_statuses.current()[0].connected);
}

TEST_F(AgentBuildTest, DirectoriesOfTheRuntime) {
  // The usual umask, which alone would leave directories 755 and files 644.
  std::shared_ptr<RuntimeState> state;
  {
    // The umask belongs to the whole process, so it is changed for the build alone and not for the
    // rest of the test.
    const test::ScopedUmask usual_umask(022);
    state = built(options());
  }
  ASSERT_TRUE(state);
  // Transcripts, instructions and memories are the user's alone; SQLite's
  // side files are there while the store is open.
  const std::vector<std::pair<std::string, std::string>> modes{
      {"", "700"},          {"history", "700"},       {"skills", "700"},
      {"memory.db", "600"}, {"memory.db-wal", "600"}, {"memory.db-shm", "600"}};
  for (const auto& [name, mode] : modes) {
    EXPECT_EQ(test::mode_text(dir / "data" / name), mode) << name;
  }
  EXPECT_EQ(state->data_dir, dir / "data");
  EXPECT_EQ(state->history_dir, dir / "data/history");
  EXPECT_EQ(state->skills_dir, dir / "data/skills");
  EXPECT_EQ(state->system_md_path, dir / "data/system.md");
  EXPECT_TRUE(fs::is_directory(dir / "data/history"));
  EXPECT_TRUE(fs::is_directory(dir / "data/skills"));
  // The path is filled in although the build does not create the file, so code using
  // system_md_path has to cope with its absence.
  EXPECT_FALSE(fs::exists(dir / "data/system.md"));
  EXPECT_TRUE(fs::exists(dir / "data/memory.db"));
  // Giving data_dir does not move the configuration path, which still follows HOME.
  EXPECT_EQ(state->config_path, dir / "home/.tarnwick/config.toml");
  // The work directory is stored with symbolic links resolved. The expected value needs the same
  // treatment, or the test would fail where the temporary directory is reached through a link.
  EXPECT_EQ(state->work_dir, fs::canonical(dir / "work").string());
  EXPECT_EQ(state->config.work_dir, fs::canonical(dir / "work"));

  // Without the option: the configuration's data_dir, else ~/.tarnwick.
  AgentBuildOptions given = options();
  given.data_dir.reset();
  // Provider and base have to go before app_config is set, because the build refuses the
  // combination.
  given.provider.reset();
  given.api_base.reset();
  AppConfig config;
  config.default_provider = "local";
  config.providers["local"].api_base = "http://127.0.0.1:9/v1";
  config.providers["local"].default_model = "small";
  config.data_dir = dir / "configured";
  given.app_config = config;
  // Passed by copy, so the same options can be changed and built again below, each time with one
  // source of the data directory fewer or one more.
  state = built(given);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->data_dir, dir / "configured");
  given.app_config->data_dir.reset();
  state = built(given);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->data_dir, dir / "home/.tarnwick");
  EXPECT_TRUE(fs::is_directory(dir / "home/.tarnwick/history"));
  // The directory of a config.toml kept elsewhere, as the program around the
  // agent reads it too.
  given.config_path = dir / "elsewhere/config.toml";
  state = built(given);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->data_dir, dir / "elsewhere");
}

TEST_F(AgentBuildTest, WorkDirectory) {
  fs::create_directories(dir / "work/inner");
  AgentBuildOptions given = options();
  // Made relative to the current directory, which is also the base the build resolves it against.
  // The result is expected to be absolute and canonical.
  given.work_dir = fs::relative(dir / "work/../work/inner", fs::current_path());
  ASSERT_TRUE(given.work_dir->is_relative());
  auto state = built(given);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->work_dir, fs::canonical(dir / "work/inner").string());

  // None given: the current directory as it is.
  given.work_dir.reset();
  state = built(given);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->work_dir, fs::current_path().string());
}

// Every case starts from options that would build and spoils them in one respect, so the error can
// be put down to that change.
TEST_F(AgentBuildTest, FailuresInOrder) {
  std::ofstream(dir / "plain") << "x";
  // A plain file stands where a directory is needed: "history" cannot be created and "agents"
  // cannot be listed. Unlike removed permissions, this fails for root as well.
  fs::create_directories(dir / "blocked");
  std::ofstream(dir / "blocked/history") << "";
  fs::create_directories(dir / "bad-agents");
  std::ofstream(dir / "bad-agents/agents") << "";

  struct Case {
    std::string name;
    std::function<void(AgentBuildOptions&)> change;
    CoreError::Kind kind;
    std::string display;  // empty: only the kind is compared
  };
  const std::string missing = (dir / "missing.toml").string();
  // In the first case options() still carries a provider and a base, so adding even a default
  // AppConfig is a conflict. The second adds a key to the http base already there.
  const std::vector<Case> cases = {
      {"app_config with provider", [](AgentBuildOptions& o) { o.app_config = AppConfig{}; },
       CoreError::Kind::ConfigError,
       "Config error: app_config can't be combined with provider, api_key or api_base; set them on the "
       "config's provider entry"},
      {"key over http",
       [](AgentBuildOptions& o) { o.api_key = "k"; }, CoreError::Kind::ConfigError,
       "Config error: Provider 'local' api_base 'http://127.0.0.1:9/v1' uses http:// but has an API key "
       "configured; credentials must not be sent over an unencrypted connection. Use https:// or drop the "
       "API key for keyless local endpoints"},
      {"missing config file",
       [&](AgentBuildOptions& o) {
         // Cleared so that the build has to load the configuration from the path, which does not
         // exist.
         o.provider.reset();
         o.api_base.reset();
         o.config_path = missing;
       },
       CoreError::Kind::ConfigError, "Config error: Config file not found at " + missing + "."},
      {"work_dir is a file", [&](AgentBuildOptions& o) { o.work_dir = dir / "plain"; },
       CoreError::Kind::ConfigError,
       "Config error: work_dir '" + (dir / "plain").string() + "' is not a directory"},
      {"work_dir missing", [&](AgentBuildOptions& o) { o.work_dir = dir / "nowhere"; },
       CoreError::Kind::ConfigError,
       "Config error: work_dir '" + (dir / "nowhere").string() +
           "' is inaccessible: No such file or directory (os error 2)"},
      {"history is a file", [&](AgentBuildOptions& o) { o.data_dir = dir / "blocked"; },
       CoreError::Kind::IoError, ""},
      {"memory misconfigured",
       [](AgentBuildOptions& o) {
         AppConfig config;
         config.default_provider = "local";
         config.providers["local"].api_base = "http://127.0.0.1:9/v1";
         // emplace() creates the memory section with a model but no provider for it. The rest of
         // the configuration is usable, so the build gets as far as the memory check.
         config.memory.emplace().embedding_model = "embed";
         o.provider.reset();
         o.api_base.reset();
         o.app_config = config;
       },
       CoreError::Kind::ConfigError,
       "Config error: [memory] embedding_model is set but embedding_provider is not"},
      {"agents cannot be listed", [&](AgentBuildOptions& o) { o.data_dir = dir / "bad-agents"; },
       CoreError::Kind::IoError, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options for each case, so one case's change does not leak into the next. The temporary
    // directory, however, is shared by all of them.
    AgentBuildOptions given = options();
    c.change(given);
    // Uses build(), since built() would report the expected error as a test failure.
    auto state = build(std::move(given));
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().kind(), c.kind) << state.error().display();
    if (!c.display.empty()) {
      EXPECT_EQ(state.error().display(), c.display);
    }
  }
}

TEST_F(AgentBuildTest, RegistryAndTheDelegateSnapshot) {
  AgentBuildOptions given = options();
  given.tools.push_back(std::make_shared<ExtraTool>());
  auto state = built(given);
  ASSERT_TRUE(state);
  // The names are in alphabetical order, so the caller's "extra" stands between "edit_memory" and
  // "forget" and not at the end. A new built-in tool has to be added at its sorted place.
  const std::vector<std::string> base = {"edit_file", "edit_memory", "extra", "forget",    "list_dir",      "read_file",
                                         "remember",  "search", "search_memory", "web_fetch", "write_file"};
  std::vector<std::string> with_delegate = base;
  // "delegate_task" sorts before "edit_file", so inserting it at the front keeps the expected list
  // in order.
  with_delegate.insert(with_delegate.begin(), "delegate_task");
  EXPECT_EQ(names_of(*state->tools), with_delegate);
  // Sub-agents see every tool but delegate_task.
  ASSERT_TRUE(state->delegate_tool);
  EXPECT_EQ(names_of(*state->delegate_tool->base()), base);
  EXPECT_EQ(state->delegate_tool->settings(), state->default_settings);
  EXPECT_EQ(state->tools->descriptor("delegate_task"), tools::default_tool_descriptor());

  // The shell tool is missing from both lists above because allow_shell was off. Switching it on
  // has to reach the registry and the sub-agents' snapshot alike.
  given.allow_shell = true;
  state = built(given);
  ASSERT_TRUE(state);
  EXPECT_TRUE(contains(names_of(*state->tools), "execute_command"));
  EXPECT_TRUE(contains(names_of(*state->delegate_tool->base()), "execute_command"));
}

TEST_F(AgentBuildTest, BuildsShareNothingButAGivenMemoryStore) {
  auto first = built(options());
  ASSERT_TRUE(first);
  AgentBuildOptions given = options();
  // The one object passed from the first build to the second. Both use the same data directory,
  // yet the HTTP clients and sessions must still be separate.
  given.memory_store = first->memory;
  auto second = built(std::move(given));
  ASSERT_TRUE(second);
  EXPECT_NE(first->http_clients, second->http_clients);
  EXPECT_EQ(first->memory, second->memory);
  EXPECT_TRUE(first->sessions.empty());
  // operator[] creates the session in the first runtime. If the two shared their session map, it
  // would show up in the second as well.
  first->sessions["s"].skills = {"x"};
  EXPECT_TRUE(second->sessions.empty());
  EXPECT_EQ(first->session("s")->skills, std::vector<std::string>{"x"});
  // Looking up an unknown session gives null and does not create one.
  EXPECT_EQ(first->session("t"), nullptr);
  EXPECT_EQ(second->session("s"), nullptr);
}

class AgentBuildMcpTest : public AgentBuildTest {
 protected:
  void SetUp() override {
    // A missing peer fails the test instead of skipping it. A fatal failure in SetUp also keeps
    // the test body from running, so no test starts without its server.
    if (auto why = mcp::testing::peers_unavailable()) GTEST_FAIL() << *why;
  }
};

TEST_F(AgentBuildMcpTest, RealServerJoinsAndAFailingOneIsRecorded) {
  AgentBuildOptions given = options();
  given.mcp_servers["everything"] = mcp::testing::everything_stdio();
  given.mcp_servers["absent"].command = "/nonexistent/tw-mcp-server";
  {
    auto state = built(std::move(given));
    ASSERT_TRUE(state);
    const auto statuses = state->mcp_statuses.current();
    ASSERT_EQ(statuses.size(), 2u);
    // Statuses come in order of name, not of insertion: "absent" is first although "everything"
    // was added before it.
    const auto& absent = statuses[0];
    EXPECT_EQ(absent.name, "absent");
    EXPECT_EQ(absent.transport, "stdio");
    EXPECT_EQ(absent.command, "/nonexistent/tw-mcp-server");
    EXPECT_FALSE(absent.connected);
    EXPECT_EQ(absent.tool_count, 0u);
    ASSERT_TRUE(absent.error);
    EXPECT_NE(absent.error->find("absent"), std::string::npos) << *absent.error;

    const auto& everything = statuses[1];
    EXPECT_EQ(everything.name, "everything");
    EXPECT_TRUE(everything.connected);
    EXPECT_EQ(everything.error, std::nullopt);
    EXPECT_GT(everything.tool_count, 0u);

    // A server's tools are registered as the server's name, two underscores and the tool's name,
    // as in "everything__echo". Counting the prefix shows that the reported tool_count matches
    // what was really registered.
    const auto names = names_of(*state->tools);
    const auto from_server = std::ranges::count_if(
        names, [](const std::string& name) { return name.starts_with("everything__"); });
    EXPECT_EQ(static_cast<std::uint64_t>(from_server), everything.tool_count);
    EXPECT_FALSE(std::ranges::any_of(names, [](const std::string& name) { return name.starts_with("absent__"); }));
    // Sub-agents have the server's tools too.
    EXPECT_TRUE(contains(names_of(*state->delegate_tool->base()), "everything__echo"));

    // A call through the registry reaches the server.
    auto echoed = runtime.block_on(
        state->tools->execute("everything__echo", R"({"message": "hello"})", tools::ToolContext{}));
    ASSERT_TRUE(echoed.has_value()) << echoed.error().display();
    EXPECT_NE(echoed->find("hello"), std::string::npos) << *echoed;
  }
  // Dropping the runtime ends the server.
  EXPECT_TRUE(test::wait_until_no_children(10s));
}

// The runtime reports its servers as they stand, not as they started: a
// server that crashed and could not be started again reads disconnected,
// with the failed reconnect's text.
TEST_F(AgentBuildMcpTest, ServerStatesAreReportedAsTheyStandNow) {
  // Hides the fixture's directory of the same name; options() still uses the fixture's.
  test::TempDir dir;
  const auto wrapper = dir.path() / "server.sh";
  // The server is started through a script that can be deleted while the server runs. exec
  // replaces the shell with node, so no shell is left waiting in between.
  std::ofstream(wrapper) << "#!/bin/sh\nexec node '" << mcp::testing::scripted_script() << "'\n";
  // The script itself is the server's command, so it needs the execute permission.
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  AgentBuildOptions given = options();
  given.mcp_servers["s"].command = wrapper.string();
  auto state = built(std::move(given));
  ASSERT_TRUE(state);
  ASSERT_EQ(state->mcp_statuses.current().size(), 1u);
  EXPECT_TRUE(state->mcp_statuses.current()[0].connected);

  // The server's group is the only child group this test started.
  const auto groups = platform::child_groups_for_testing();
  ASSERT_EQ(groups.size(), 1u);
  // Removed before the kill. In the other order a quick reconnect could still find the script and
  // bring the server back.
  std::filesystem::remove(wrapper);
  ASSERT_TRUE(platform::signal_process_group(groups[0], SIGKILL));
  // The first call may meet the connection as it closes; the next one finds
  // it closed and tries to reconnect.
  for (int call = 0; call < 2; ++call) {
    auto failed = runtime.block_on(state->tools->execute("s__echo", "{}", tools::ToolContext{}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(state->mcp_statuses.current()[0].connected);
  }

  const auto now = state->mcp_statuses.current();
  EXPECT_FALSE(now[0].connected);
  ASSERT_TRUE(now[0].error.has_value());
  // Only the beginning is compared, as the rest carries the reason the restart failed.
  EXPECT_TRUE(now[0].error->starts_with("MCP server 's' closed its connection and reconnecting failed: "))
      << *now[0].error;
}

}  // namespace
}  // namespace tarnwick::agent_runtime
