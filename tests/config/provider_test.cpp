// Provider lookup, validation in its fixed order, the effective API key and
// the resolved settings; and that no error or debug form shows a key.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "support/scoped_env.hpp"

namespace tarnwick {
namespace {

// Builds provider entries in code, without the TOML reader, and checks what validation, key lookup
// and resolution make of them. Resolving a provider finds the entry by name, validates it, and
// then fills the settings from the entry, the inferred kind and the top-level iteration limit;
// when a model is named, it is checked against the entry's list after validation. The key can come
// from an environment variable, so tests that depend on one set or unset it through
// test::ScopedEnv first.
constexpr const char* kUnsetVar = "TW_CONFIG_TEST_UNSET_KEY";
constexpr const char* kKeyVar = "TW_CONFIG_TEST_KEY";

// Apart from the address, the entry is valid: its default model m is in its list. A test can
// therefore change one field and know that the fault comes from there.
ProviderConfig entry(std::string api_base) {
  return ProviderConfig{
      .api_base = std::move(api_base), .default_model = "m", .models = {"m", "n"}};
}

// An empty string means the entry is valid, which is how the table below marks the cases that must
// pass.
std::string failure_of(const ProviderConfig& config) {
  auto valid = config.validate("p");
  if (valid) return "";
  EXPECT_TRUE(valid.error().is(CoreError::Kind::ConfigError));
  return valid.error().text();
}

TEST(ProviderValidate, ChecksInOrderAndStopsAtTheFirst) {
  test::ScopedEnv env;
  env.unset(kUnsetVar);
  // Takes the entry by value and returns the changed copy, so each case can be written as one
  // expression.
  auto with = [](ProviderConfig config, auto change) {
    change(config);
    return config;
  };
  const std::string http_key_message =
      "Provider 'p' api_base 'http://local' uses http:// but has an API key configured; "
      "credentials must not be "
      "sent over an unencrypted connection. Use https:// or drop the API key for keyless local "
      "endpoints";
  struct Case {
    ProviderConfig config;
    std::string message;
  };
  const std::vector<Case> cases = {
      {entry("https://x"), ""},
      // Each later fault is present too, so the order shows.
      {with(entry(""),
            [](auto& c) { c.api_key = "k", c.context_window = 0, c.default_model = "z"; }),
       "Provider 'p' has an empty api_base"},
      {with(entry("http://local"), [](auto& c) { c.api_key = "k", c.context_window = 0; }),
       http_key_message},
      {entry("http://local"), ""},
      {with(entry("http://local"), [](auto& c) { c.env_var = kUnsetVar; }), ""},
      {with(entry("http://local"), [](auto& c) { c.api_key = ""; }), ""},
      {with(entry("HTTPS://x"), [](auto& c) { c.context_window = 0; }),
       "Provider 'p' api_base 'HTTPS://x' must start with http:// or https://"},
      {entry("ftp://x"), "Provider 'p' api_base 'ftp://x' must start with http:// or https://"},
      {with(entry("https://x"), [](auto& c) { c.context_window = 0, c.default_model = "z"; }),
       "Provider 'p' context_window must be greater than 0"},
      {with(entry("https://x"), [](auto& c) { c.context_window = 1; }), ""},
      {with(entry("https://x"), [](auto& c) { c.default_model = "z"; }),
       "Provider 'p' default_model 'z' is not listed in models: [m, n]"},
      {with(entry("https://x"), [](auto& c) { c.default_model = "z", c.models.clear(); }), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_of(c.config), c.message) << c.config;
}

TEST(ProviderKey, EnvironmentFirstThenTheFile) {
  test::ScopedEnv env;
  ProviderConfig config = entry("https://x");
  // Having no key from either source gives an empty string, not an error.
  EXPECT_EQ(config.resolve_api_key(), "");
  config.api_key = "file-key";
  EXPECT_EQ(config.resolve_api_key(), "file-key");
  config.env_var = kKeyVar;
  env.unset(kKeyVar);
  EXPECT_EQ(config.resolve_api_key(), "file-key");
  // U+3000 is a space outside ASCII, so a blank test that knew only ASCII would take this value
  // for a key.
  env.set(kKeyVar, " \t\u3000");  // blank, Unicode spaces included
  EXPECT_EQ(config.resolve_api_key(), "file-key");
  // The byte FF cannot occur in UTF-8, so the variable is passed over and the file's key is used.
  env.set(kKeyVar, "bad\xFF");
  EXPECT_EQ(config.resolve_api_key(), "file-key");
  env.set(kKeyVar, " env-key ");
  EXPECT_EQ(config.resolve_api_key(), " env-key ");  // untrimmed
  config.api_key = "";
  env.unset(kKeyVar);
  EXPECT_EQ(config.resolve_api_key(), "");
}

TEST(ProviderKind, InferredFromTheExactName) {
  EXPECT_EQ(infer_provider_kind(std::nullopt, "openai"), ProviderKind::OpenAi);
  EXPECT_EQ(infer_provider_kind(std::nullopt, "anthropic"), ProviderKind::Anthropic);
  EXPECT_EQ(infer_provider_kind(std::nullopt, "gemini"), ProviderKind::Gemini);
  // Names are compared with their case, and a name that is not recognised, even an empty one,
  // falls back to OpenAiCompatible.
  EXPECT_EQ(infer_provider_kind(std::nullopt, "Anthropic"), ProviderKind::OpenAiCompatible);
  EXPECT_EQ(infer_provider_kind(std::nullopt, "deepseek"), ProviderKind::OpenAiCompatible);
  EXPECT_EQ(infer_provider_kind(std::nullopt, ""), ProviderKind::OpenAiCompatible);
  // A kind that is set wins over what the name suggests.
  EXPECT_EQ(infer_provider_kind(ProviderKind::Gemini, "openai"), ProviderKind::Gemini);
  EXPECT_EQ(provider_kind_from_name("openai_compatible"), ProviderKind::OpenAiCompatible);
  // Reading a kind's name has no such fallback: an unknown spelling gives nullopt.
  EXPECT_EQ(provider_kind_from_name("OpenAI"), std::nullopt);
  EXPECT_EQ(thinking_mode_name(ThinkingMode::Adaptive), "adaptive");
}

// The anthropic entry sets neither models nor a timeout, so the tests below can see an
// unrestricted model list and the default timeout.
AppConfig two_providers() {
  AppConfig config;
  config.default_provider = "anthropic";
  config.max_iterations = 7;
  config.providers["openai"] = entry("https://o");
  config.providers["anthropic"] =
      ProviderConfig{.api_base = "https://a", .default_model = "claude"};
  return config;
}

TEST(ProviderLookup, NotFoundListsTheConfiguredNames) {
  // The names come sorted, although openai was added first.
  EXPECT_EQ(two_providers().find_provider("gemini").error().text(),
            "Provider 'gemini' not found in config. Available providers: anthropic, openai");
  EXPECT_EQ(AppConfig{}.resolve_provider("x").error().text(),
            "Provider 'x' not found in config. Available providers: ");
  EXPECT_EQ(*two_providers().find_provider("openai").value(), entry("https://o"));
}

TEST(ProviderLookup, ResolvesSettings) {
  test::ScopedEnv env;
  AppConfig config = two_providers();
  auto settings = config.resolve_provider("anthropic");
  ASSERT_TRUE(settings) << settings.error().display();
  // Fields left out of the expected value keep their defaults, so this also checks that max_tokens
  // and context_window were not filled in. The limit of 7 comes from the top level, the 120
  // seconds from the default, and thinking is on because the kind is Anthropic and the entry says
  // nothing.
  EXPECT_EQ(*settings, (ProviderSettings{.kind = ProviderKind::Anthropic,
                                         .name = "anthropic",
                                         .api_base = "https://a",
                                         .api_key = "",
                                         .model = "claude",
                                         .max_iterations = 7,
                                         .timeout_secs = 120,
                                         .thinking_enabled = true}));

  ProviderConfig& openai = config.providers["openai"];
  openai.max_tokens = 100, openai.context_window = 2000, openai.timeout_secs = 9,
  openai.api_key = "k";
  // The model passed in replaces the entry's default m, and n is accepted because the list holds
  // it.
  settings = config.resolve_provider_model("openai", "n");
  ASSERT_TRUE(settings) << settings.error().display();
  EXPECT_EQ(*settings, (ProviderSettings{.kind = ProviderKind::OpenAi,
                                         .name = "openai",
                                         .api_base = "https://o",
                                         .api_key = "k",
                                         .model = "n",
                                         .max_tokens = 100,
                                         .context_window = 2000,
                                         .max_iterations = 7,
                                         .timeout_secs = 9,
                                         .thinking_enabled = false}));

  // An explicit setting overrides the kind's default in both directions: on for OpenAi here, off
  // for Anthropic below.
  openai.thinking = ThinkingMode::Adaptive;
  EXPECT_TRUE(config.resolve_provider("openai")->thinking_enabled);
  config.providers["anthropic"].thinking = ThinkingMode::Off;
  EXPECT_FALSE(config.resolve_provider("anthropic")->thinking_enabled);
  // With a capital A the inferred kind is OpenAiCompatible, so thinking stays off even at the same
  // address.
  config.providers["Anthropic"] = entry("https://a");
  EXPECT_FALSE(config.resolve_provider("Anthropic")->thinking_enabled);
}

TEST(ProviderLookup, ModelMustBeListedUnlessTheListIsEmpty) {
  AppConfig config = two_providers();
  EXPECT_EQ(config.resolve_provider_model("openai", "gpt").error().text(),
            "Model 'gpt' is not allowed for provider 'openai'. Allowed models: [m, n]");
  EXPECT_EQ(config.resolve_provider_model("anthropic", "anything")->model, "anything");
  // Validation comes before the model check.
  config.providers["openai"].api_base = "";
  // The model gpt is still unlisted, so this entry has two faults and the address is the one
  // reported.
  EXPECT_EQ(config.resolve_provider_model("openai", "gpt").error().text(),
            "Provider 'openai' has an empty api_base");
}

TEST(ProviderSecrets, NoErrorOrDebugFormShowsTheKey) {
  test::ScopedEnv env;
  // The two keys differ so that a failed search tells which source leaked.
  const std::string file_key = "sk-file-7f3a9c";
  const std::string env_key = "sk-env-21b0d4";
  env.set(kKeyVar, env_key);
  AppConfig config = two_providers();
  config.providers["local"] = ProviderConfig{.api_base = "http://localhost:11434",
                                             .default_model = "m",
                                             .env_var = kKeyVar,
                                             .api_key = file_key};
  config.providers["cloud"] = ProviderConfig{.api_base = "https://c",
                                             .default_model = "m",
                                             .models = {"a"},
                                             .env_var = kKeyVar,
                                             .api_key = file_key};

  // Each of these calls must fail, since error() is read without a check. The last one stops at
  // validation too, before the model b is looked at.
  std::vector<std::string> texts = {
      config.resolve_provider("local").error().display(),
      config.resolve_provider("local").error().debug(),
      config.resolve_provider("cloud").error().display(),
      config.resolve_provider_model("cloud", "b").error().display(),
  };
  // With an empty list the default m is allowed, so the entry now resolves.
  config.providers["cloud"].models.clear();
  auto settings = config.resolve_provider("cloud");
  ASSERT_TRUE(settings);
  // Shows that the settings really hold the key, so its absence from the printed form is the
  // printing's doing.
  EXPECT_EQ(settings->api_key, env_key);
  std::ostringstream debug;
  // The settings carry the environment's key and the entry carries the file's, so both keys are
  // put to the test.
  debug << *settings << config.providers["cloud"];
  texts.push_back(debug.str());
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find(file_key), std::string::npos) << text;
    EXPECT_EQ(text.find(env_key), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tarnwick
