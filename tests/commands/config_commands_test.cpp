// The configuration commands over a real config.toml in a temporary home:
// the rewritten file byte for byte (golden files, read back by tomllib and by
// our readers), the provider merge rules, what the page sees and never sees,
// and that a failed save leaves the old file whole.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands/local_fixture.hpp"
#include "config/app_config.hpp"
#include "support/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/shell_output.hpp"
#include "toml/canonical.hpp"
#include "toml/reader.hpp"

namespace tarnwick::commands::test {
namespace {

// Holds one pair of files per layout case: `<input>.toml` is what the command starts from,
// `<input>.expected.toml` is the exact text it must leave behind.
const fs::path kGolden = tarnwick::test::source_dir() / "tests/commands/golden";

// The document as tomllib reads it, in the canonical form our reader's
// canonical() gives; none when no tomllib is available.
std::optional<nlohmann::json> tomllib_reading(const fs::path& file) {
  // An empty path means there is no interpreter to run. That case, like a script that exits
  // non-zero, comes back as none, so the caller can tell "not checked" from "read differently".
  const std::string python = TW_PYTHON3;
  std::string output;
  const std::string script =
      (tarnwick::test::source_dir() / "tests/toml/tomllib_canonical.py").string();
  if (python.empty() ||
      tarnwick::test::run_shell("'" + python + "' '" + script + "' '" + file.string() + "'",
                                output) != 0)
    return std::nullopt;
  // The script's output is a JSON object keyed by the path it was given, so the lookup needs the
  // same spelling of the path that went on the command line.
  return nlohmann::json::parse(output).at(file.string());
}

// Parses text that a test expects to be valid. A failure is recorded with the error and the whole
// text, then an empty model is returned, because a fatal assertion cannot be used in a function
// that returns a value. Later lookups therefore need their own check that an entry exists.
AppConfig parse(const std::string& text) {
  auto parsed = AppConfig::from_toml_str(text);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().display()) << "\n" << text;
  return parsed ? parsed->config : AppConfig{};
}

// Builds the arguments of save_general_settings, nested under "settings" as the command expects.
// The defaults (10, false, no skills) are the values read_config_structured reports for a file
// that sets none of them.
Json general(std::string provider, std::uint64_t iterations = 10, bool shell = false,
             std::vector<std::string> skills = {}) {
  return {{"settings",
           {{"default_provider", provider},
            {"max_iterations", iterations},
            {"allow_shell", shell},
            {"default_skills", skills}}}};
}

class ConfigCommands : public LocalCommands {
 protected:
  // Puts text straight into place without going through a command, so a test controls the exact
  // starting bytes, including ones a command would refuse to produce.
  void write_config(const std::string& text) { put(config_path(), text); }
  std::string config_text() { return read_file(config_path()); }
};

TEST_F(ConfigCommands, StructuredSavesWriteTheGoldenLayoutThatBothReadersReadBack) {
  struct Case {
    std::string input;
    std::string command;
    Json args;
  };
  // Each command is run twice on the same file, so it has to be repeatable: the second delete of a
  // name must still answer "ok null".
  const std::vector<Case> cases{
      {"first_run", "save_general_settings", general("anthropic")},
      {"every_table", "delete_provider", {{"name", "not-configured"}}},
      {"no_providers", "delete_provider", {{"name", "x"}}},
  };
  // Set once tomllib has read at least one case. It is looked at after the loop, so the golden and
  // round-trip checks run in full before the test can be reported as skipped.
  bool tomllib_ran = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    write_config(read_file(kGolden / (c.input + ".toml")));
    ASSERT_EQ(outcome(c.command, c.args), "ok null");
    const std::string written = config_text();
    EXPECT_EQ(written, read_file(kGolden / (c.input + ".expected.toml")));
    // Of the permission bits for owner, group and others, exactly 0600 must remain, since the file
    // may hold API keys.
    EXPECT_EQ(fs::status(config_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Our model reads it back to what was written, and a second rewrite
    // gives the same bytes.
    const AppConfig model = parse(written);
    // If writing the model fails, value_or gives an empty string, which then shows up as a
    // mismatch instead of an access to a missing value.
    EXPECT_EQ(model.to_toml_str().value_or(""), written);
    ASSERT_EQ(outcome(c.command, c.args), "ok null");
    EXPECT_EQ(config_text(), written);

    // tomllib reads the same values as our reader.
    auto document = toml::parse(written);
    ASSERT_TRUE(document.has_value());
    if (auto theirs = tomllib_reading(config_path())) {
      tomllib_ran = true;
      // The script wraps a successful reading as {"ok": ...}, so our canonical form is wrapped the
      // same way before the two are compared.
      EXPECT_EQ(*theirs,
                (nlohmann::json{{"ok", tarnwick::toml::testing::canonical(document->root)}}));
    }
  }
  if (!tomllib_ran)
    GTEST_SKIP() << "python3 with tomllib is not available: only our reader checked";
}

// A bare TOML key may hold only ASCII letters, digits, `_` and `-`, so these names must be quoted
// in the table header. Unquoted, the dot in "my local.box" would also split the name into nested
// tables. The file is written once before the loop, so each save must also read and rewrite the
// odd names saved before it.
TEST_F(ConfigCommands, ProviderNamesThatAreNotBareKeysRoundTrip) {
  write_config(
      "default_provider = \"a\"\n[providers.a]\napi_base = \"https://a\"\ndefault_model = "
      "\"m\"\nmodels = []\n");
  for (std::string name : {"my local.box", "quote\"d", "\xC3\xA9t\xC3\xA9", "tab\there"}) {
    SCOPED_TRACE(name);
    Json input{{"api_base", "https://x"},
               {"default_model", "m"},
               {"models", {"m", "n"}},
               {"clear_api_key", false}};
    ASSERT_EQ(outcome("save_provider", {{"name", name}, {"input", input}}), "ok null");
    const AppConfig model = parse(config_text());
    // Fatal on purpose: the at() below throws when the entry is missing, which would hide the name
    // that failed.
    ASSERT_TRUE(model.providers.contains(name));
    EXPECT_EQ(model.providers.at(name).models, (std::vector<std::string>{"m", "n"}));
  }
}

// Pins which fields survive when the input leaves them out. kind and api_key fall back to the
// stored values, and thinking, which no input here carries, stays as stored. env_var and
// timeout_secs are replaced outright: with neither given, "OLD_VAR" and 30 both become none.
TEST_F(ConfigCommands, SaveProviderMergesWithTheStoredEntry) {
  const std::string stored =
      "default_provider = \"p\"\n"
      "[providers.p]\n"
      "kind = \"anthropic\"\n"
      "api_base = \"https://p\"\n"
      "default_model = \"m\"\n"
      "models = [\"m\"]\n"
      "env_var = \"OLD_VAR\"\n"
      "api_key = \"sk-old\"\n"
      "timeout_secs = 30\n"
      "thinking = \"off\"\n";
  struct Case {
    std::string label;
    // A case without overrides leaves this null, and iterating over its items yields nothing, so
    // the base input goes out unchanged.
    Json input;  // over a base input that sets only the required keys
    std::string name = "p";
    // What is stored under the trimmed name afterwards.
    std::optional<ProviderKind> kind;
    std::optional<std::string> env_var;
    std::optional<std::string> api_key;
    std::optional<std::uint64_t> timeout_secs;
    std::optional<ThinkingMode> thinking;
  };
  const auto off = ThinkingMode::Off;
  const auto anthropic = ProviderKind::Anthropic;
  // Whitespace decides only whether a key or env var counts as given; the value itself is not
  // trimmed. So "   " keeps "sk-old", while " sk-new " is stored with its spaces. The provider
  // name is different: "  my-llm  " is stored as "my-llm".
  const std::vector<Case> cases{
      {"nothing given keeps key and kind", {}, "p", anthropic, {}, "sk-old", {}, off},
      {"null key keeps it", {{"api_key", nullptr}}, "p", anthropic, {}, "sk-old", {}, off},
      {"blank key keeps it", {{"api_key", "   "}}, "p", anthropic, {}, "sk-old", {}, off},
      {"new key as typed", {{"api_key", " sk-new "}}, "p", anthropic, {}, " sk-new ", {}, off},
      {"clear wins over a new key",
       {{"api_key", "sk-new"}, {"clear_api_key", true}},
       "p",
       anthropic,
       {},
       {},
       {},
       off},
      {"kind given", {{"kind", "gemini"}}, "p", ProviderKind::Gemini, {}, "sk-old", {}, off},
      {"blank env var stores none", {{"env_var", "  "}}, "p", anthropic, {}, "sk-old", {}, off},
      {"env var as typed",
       {{"env_var", " NEW_VAR "}, {"timeout_secs", 5}},
       "p",
       anthropic,
       " NEW_VAR ",
       "sk-old",
       5,
       off},
      {"new provider under the trimmed name",
       {{"api_key", "k"}},
       "  my-llm  ",
       {},
       {},
       "k",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Restored for each case, because the save before it has already changed the entry and the
    // next merge must start from the same stored values.
    write_config(stored);
    Json input{{"api_base", "https://new"},
               {"default_model", "d"},
               {"models", Json::array()},
               {"clear_api_key", false}};
    // Overrides replace base keys of the same name, which is how the clearing case turns
    // clear_api_key from false to true.
    for (const auto& [key, value] : c.input.items()) input[key] = value;
    ASSERT_EQ(outcome("save_provider", {{"name", c.name}, {"input", input}}), "ok null");
    const AppConfig model = parse(config_text());
    // The expected key is fixed here rather than computed by trimming, so the test does not repeat
    // the rule it checks. A case with a third name needs this line changed too.
    const std::string key(c.name == "p" ? "p" : "my-llm");
    ASSERT_TRUE(model.providers.contains(key));
    const ProviderConfig& entry = model.providers.at(key);
    EXPECT_EQ(entry.api_base, "https://new");
    EXPECT_EQ(entry.default_model, "d");
    EXPECT_EQ(entry.kind, c.kind);
    EXPECT_EQ(entry.env_var, c.env_var);
    EXPECT_EQ(entry.api_key, c.api_key);
    EXPECT_EQ(entry.timeout_secs, c.timeout_secs);
    EXPECT_EQ(entry.thinking, c.thinking);
    // Saving a provider, even a new one, must not move the default.
    EXPECT_EQ(model.default_provider, "p");
  }
}

TEST_F(ConfigCommands, RefusalsLeaveTheFileByteForByte) {
  const std::string stored =
      "# kept while nothing is saved\n"
      "default_provider = \"p\"\n"
      "[providers.p]\napi_base = \"https://p\"\ndefault_model = \"m\"\nmodels = []\n";
  // A complete, valid input. Each variant below spoils one field, so the message can only come
  // from that field.
  const Json good{{"api_base", "https://x"},
                  {"default_model", "m"},
                  {"models", Json::array()},
                  {"clear_api_key", false}};
  Json blank_base = good;
  blank_base["api_base"] = " ";
  Json blank_model = good;
  blank_model["default_model"] = "\t";
  Json missing = good;
  // clear_api_key has no default: leaving it out is an error and is not read as false.
  missing.erase("clear_api_key");
  Json bad_kind = good;
  bad_kind["kind"] = "azure";
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Some rows also pin the order of checks. A blank name is sent with a blank base URL, and the
  // name is the one reported. "P" is refused although "p" exists, so names are compared with case.
  const std::vector<Case> cases{
      {"save_general_settings", general("q"), "'q' is not a configured provider"},
      {"save_general_settings", general("P"), "'P' is not a configured provider"},
      {"save_provider", {{"name", "  "}, {"input", blank_base}}, "Provider name must not be empty"},
      {"save_provider", {{"name", "p"}, {"input", blank_base}}, "API base URL must not be empty"},
      {"save_provider", {{"name", "p"}, {"input", blank_model}}, "Default model must not be empty"},
      {"save_provider",
       {{"name", "p"}, {"input", missing}},
       "invalid args `input` for command `save_provider`: missing field `clear_api_key`"},
      {"save_provider",
       {{"name", "p"}, {"input", bad_kind}},
       "invalid args `input` for command `save_provider`: unknown variant `azure`, expected one of "
       "`openai`, `anthropic`, `gemini`, `openai_compatible`"},
      {"save_general_settings",
       {{"settings",
         {{"default_provider", "p"},
          {"max_iterations", -1},
          {"allow_shell", false},
          {"default_skills", Json::array()}}}},
       "invalid args `settings` for command `save_general_settings`: invalid value: integer `-1`, "
       "expected u64"},
      {"delete_provider",
       {{"name", "p"}},
       "Cannot remove the default provider \u2014 pick another default first"},
      // Arguments are read in their declared order: the first fault is told.
      {"save_provider",
       {{"input", 5}},
       "invalid args `name` for command `save_provider`: command save_provider missing required "
       "key name"},
      {"save_config", Json::object(),
       "invalid args `content` for command `save_config`: command save_config missing required key "
       "content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + json::write(c.args));
    write_config(stored);
    EXPECT_EQ(error_of(c.command, c.args), c.error);
    // Compares raw text rather than parsed values, so a rewrite that kept the meaning but changed
    // the layout would fail as well.
    EXPECT_EQ(config_text(), stored);
  }
  // The default provider is refused even when no entry of that name exists.
  write_config("default_provider = \"ghost\"\n");
  // This file has no providers table at all, so the check against the default has to come before
  // any lookup of the entry.
  EXPECT_EQ(error_of("delete_provider", {{"name", "ghost"}}),
            "Cannot remove the default provider \u2014 pick another default first");
}

TEST_F(ConfigCommands, ReadConfigStructuredShowsWhetherAKeyIsAvailableNeverTheKey) {
  tarnwick::test::ScopedEnv env;
  // Three states of a variable: usable, set but only whitespace, and not set. A blank one must
  // count the same as an unset one.
  env.set("TW_TEST_SET", "value").set("TW_TEST_BLANK", "  \t").unset("TW_TEST_UNSET");
  // The four entries cover the ways a key can be found. openai has it from its variable; gemini's
  // variable is blank, so the stored key counts; local has an unset variable and a blank key, so
  // none; anthropic names neither. They also cover kind: openai and gemini get it from their
  // names, local falls back to openai_compatible, and anthropic's explicit kind wins over its
  // name. The file order differs from the name order expected in the answer.
  write_config(
      "default_provider = \"openai\"\n"
      "[providers.openai]\napi_base = \"https://o\"\ndefault_model = \"g\"\nmodels = [\"g\"]\n"
      "env_var = \"TW_TEST_SET\"\n"
      "[providers.gemini]\napi_base = \"https://g\"\ndefault_model = \"g\"\nmodels = []\n"
      "env_var = \"TW_TEST_BLANK\"\napi_key = \"sk-secret-1\"\nthinking = \"off\"\n"
      "[providers.local]\napi_base = \"http://l\"\ndefault_model = \"l\"\nmodels = []\n"
      "env_var = \"TW_TEST_UNSET\"\napi_key = \"   \"\ntimeout_secs = 9\nmax_tokens = 100\n"
      "[providers.anthropic]\nkind = \"openai_compatible\"\napi_base = \"https://a\"\n"
      "default_model = \"c\"\nmodels = []\ncontext_window = 1000\n");
  const std::string answer = outcome("read_config_structured");
  EXPECT_EQ(
      answer,
      "ok {\"default_provider\":\"openai\",\"max_iterations\":10,\"allow_shell\":false,"
      "\"default_skills\":[],\"providers\":["
      "{\"name\":\"anthropic\",\"kind\":\"openai_compatible\",\"api_base\":\"https://a\","
      "\"default_model\":\"c\",\"models\":[],\"env_var\":null,\"has_api_key\":false,"
      "\"timeout_secs\":null,\"max_tokens\":null,\"context_window\":1000},"
      "{\"name\":\"gemini\",\"kind\":\"gemini\",\"api_base\":\"https://g\",\"default_model\":\"g\","
      "\"models\":[],\"env_var\":\"TW_TEST_BLANK\",\"has_api_key\":true,\"timeout_secs\":null,"
      "\"max_tokens\":null,\"context_window\":null},"
      "{\"name\":\"local\",\"kind\":\"openai_compatible\",\"api_base\":\"http://l\","
      "\"default_model\":\"l\",\"models\":[],\"env_var\":\"TW_TEST_UNSET\",\"has_api_key\":false,"
      "\"timeout_secs\":9,\"max_tokens\":100,\"context_window\":null},"
      "{\"name\":\"openai\",\"kind\":\"openai\",\"api_base\":\"https://o\",\"default_model\":\"g\","
      "\"models\":[\"g\"],\"env_var\":\"TW_TEST_SET\",\"has_api_key\":true,\"timeout_secs\":null,"
      "\"max_tokens\":null,\"context_window\":null}]}");
  // Repeats the point of the exact comparison above on its own, so it still holds if someone later
  // updates the expected text.
  EXPECT_EQ(answer.find("sk-secret"), std::string::npos);
}

TEST_F(ConfigCommands, RawTextIsWrittenUnparsedAndTheStructuredCommandsThenReportTheFault) {
  EXPECT_EQ(outcome("get_config_path"), "ok " + json::write(Json(config_path().string())));
  // Runs before anything is saved, so a missing file must be reported as an error, not answered
  // with defaults.
  EXPECT_TRUE(error_of("read_config").ends_with("No such file or directory (os error 2)"));
  EXPECT_TRUE(
      error_of("read_config_structured").ends_with("No such file or directory (os error 2)"));

  // This is not valid TOML, yet the raw save must accept it. That lets a user store the text as
  // typed.
  ASSERT_EQ(outcome("save_config", {{"content", "not = [toml"}}), "ok null");
  EXPECT_EQ(outcome("read_config"), "ok \"not = [toml\"");
  EXPECT_EQ(fs::status(config_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A structured save reads the current file first, so the parse error comes before any check that
  // "p" is configured. The file must then stay as it was, or the user would lose the text they
  // still have to correct.
  const std::string fault = error_of("save_general_settings", general("p"));
  EXPECT_TRUE(fault.starts_with("TOML parse error at line 1, column")) << fault;
  EXPECT_EQ(config_text(), "not = [toml");

  // Valid TOML this time but without a required key, so the fault comes from the model and not
  // from the parser.
  ASSERT_EQ(outcome("save_config", {{"content", "max_iterations = 3\n"}}), "ok null");
  EXPECT_TRUE(error_of("read_config_structured").ends_with("missing field `default_provider`"))
      << error_of("read_config_structured");
}

// Renaming a new file onto the link's own path would replace the link and leave the real file with
// the old text. The save therefore has to work at the link's target.
TEST_F(ConfigCommands, ALinkedConfigFileIsReplacedWhereItLives) {
  const fs::path real = home / "dotfiles" / "config.toml";
  put(real, "default_provider = \"p\"\n");
  fs::create_symlink(real, config_path());
  ASSERT_EQ(outcome("save_config", {{"content", "default_provider = \"q\"\n"}}), "ok null");
  // is_symlink looks at the path itself and does not follow it, so this fails if the link was
  // turned into a plain file. The next check shows that the new text reached the target.
  EXPECT_TRUE(fs::is_symlink(config_path()));
  EXPECT_EQ(read_file(real), "default_provider = \"q\"\n");
}

TEST_F(ConfigCommands, KnownProvidersAreTheSixPresetsInOrder) {
  Answer answer = call("list_known_providers");
  ASSERT_TRUE(answer.has_value());
  const Json presets = reply_value(*answer);
  std::vector<std::string> names;
  for (const Json& preset : presets) names.push_back(preset.at("name").get<std::string>());
  // The order is part of the contract, and the check below relies on it by taking index 3 as
  // ollama.
  EXPECT_EQ(names, (std::vector<std::string>{"anthropic", "openai", "gemini", "ollama", "zai",
                                             "deepseek"}));
  EXPECT_EQ(
      json::write(presets.at(3)),
      "{\"name\":\"ollama\",\"display_name\":\"Ollama\",\"description\":\"Local models \u2014 no "
      "API "
      "key required\",\"api_base\":\"http://localhost:11434/v1\",\"default_model\":\"llama3\","
      "\"models\":[\"llama3\",\"mistral\",\"codellama\"],\"env_var\":null}");
  for (const Json& preset : presets) {
    // ollama is served from localhost over plain http; the presets that reach a remote host must
    // use https.
    if (preset.at("name") != "ollama") {
      EXPECT_TRUE(preset.at("api_base").get<std::string>().starts_with("https://"));
    }
  }
}

// Runs `body` in a child process with a mount namespace of its own, where it
// may mount file systems without touching the machine's; the child's answer
// comes back as text. None when this process may not make one (not root).
std::optional<std::string> in_private_mounts(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The new namespace starts as a copy whose mounts may still be shared with the original.
    // Making the whole tree private, recursively from "/", stops later mounts from spreading back
    // to the machine. The mounts go away with the namespace when the child exits, so nothing needs
    // unmounting.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(77);
    const std::string answer = body();
    // A short write gives exit code 1, so a cut-off answer is a failure in the parent and not a
    // puzzling mismatch.
    const bool sent =
        ::write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  std::string answer;
  char buffer[4096];
  ssize_t n = 0;
  // Reading comes before waiting: a child with more to say than the pipe can hold would block in
  // write while the parent waited for it to exit. The loop ends at end of file, which arrives
  // because the parent has closed its own copy of the write end.
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 77) return std::nullopt;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  return answer;
}

// Runs each save on a small tmpfs mounted over the configuration directory, once it has been
// filled with the old files. Every case must report failure, keep the old text and leave no extra
// file behind.
TEST_F(ConfigCommands, ASaveThatFailsPartWayLeavesTheOldFileWhole) {
  const std::string stored =
      "default_provider = \"p\"\n[providers.p]\napi_base = \"https://p\"\ndefault_model = "
      "\"m\"\nmodels = []\n";
  struct Case {
    std::string label;
    std::string mount_options;  // of the small file system holding ~/.tarnwick
    bool read_only;
    std::string command;
    Json args;
    std::string file = "config.toml";  // below ~/.tarnwick: the file the command replaces
  };
  // 256 KiB is four times the 64 KiB the file system holds, so the new content cannot fit even
  // without the old files.
  const std::string big(256 * 1024, 'x');
  const std::vector<Case> cases{
      {"read-only directory", "size=64k", true, "save_general_settings", general("p", 3)},
      {"read-only directory, raw text", "size=64k", true, "save_config", {{"content", "x = 1\n"}}},
      {"full disk", "size=64k", false, "save_config", {{"content", big}}},
      {"full disk, structured",
       "size=64k",
       false,
       "save_provider",
       {{"name", "p"},
        {"input",
         {{"api_base", big},
          {"default_model", "m"},
          {"models", Json::array()},
          {"clear_api_key", false}}}}},
      {"full disk, skill",
       "size=64k",
       false,
       "save_skill_content",
       {{"name", "s"}, {"content", big}},
       "skills/s.md"},
      {"full disk, subagent",
       "size=64k",
       false,
       "save_subagent_content",
       {{"name", "s"}, {"content", big}},
       "agents/s.md"},
      {"full disk, system prompt",
       "size=64k",
       false,
       "save_system_prompt",
       {{"content", big}},
       "system.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path file = config_dir / c.file;
    // Files other than the configuration get a recognisable text, such as "old skills/s.md", so
    // the check shows that this very file survived.
    const std::string old_text = c.file == "config.toml" ? stored : "old " + c.file;
    auto result = in_private_mounts([&] {
      // A failure here comes back as text and not as a skip, so it appears as a mismatch that
      // names the step.
      if (::mount("tmpfs", config_dir.c_str(), "tmpfs", 0, c.mount_options.c_str()) != 0)
        return std::string("mount failed");
      // Written in each case, also when another file is the target. For config.toml itself, the
      // next line puts the same text again.
      write_config(stored);
      put(file, old_text);
      // Must follow the two writes above, which would fail on a read-only file system.
      if (c.read_only &&
          ::mount(nullptr, config_dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return std::string("remount failed");
      Answer answer = call(c.command, c.args);
      std::vector<std::string> entries;
      // Lists the directory of the replaced file, where a leftover temporary file would appear as
      // an extra name.
      for (const auto& entry : fs::directory_iterator(file.parent_path()))
        entries.push_back(entry.path().filename().string());
      // Directory iteration has no set order, so the names are sorted before they are joined into
      // a text that is compared exactly.
      std::ranges::sort(entries);
      std::string names;
      for (const std::string& name : entries) names += name + ";";
      return std::string(answer ? "saved" : "failed") + "|" + names + "|" + read_file(file);
    });
    if (!result)
      GTEST_SKIP()
          << "no mount namespace of our own (not root): the failing saves are not exercised";
    // The names expected in that directory. system.md lies next to config.toml, so both are
    // listed; skills/s.md is alone in its directory and gives "s.md;". The full answer for that
    // case is "failed|s.md;|old skills/s.md".
    const std::string beside =
        c.file == "system.md" ? "config.toml;system.md;" : file.filename().string() + ";";
    EXPECT_EQ(*result, "failed|" + beside + "|" + old_text);
  }
}

}  // namespace
}  // namespace tarnwick::commands::test
