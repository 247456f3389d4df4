// From a model name to a client: the provider that serves a model, one HTTP
// client per time-out, the client of each kind behind the retry wrapper, and
// the rebuild on a switch.
#include "llm/factory.hpp"

#include <gtest/gtest.h>

#include "llm/openai.hpp"
#include "llm/openai_compatible.hpp"
#include "llm/retry.hpp"
#include "provider_harness.hpp"

namespace tarnwick::llm {
namespace {

using testing::parse_json;
using testing::replay;

// Both OpenAI kinds below are answered from the same recordings, so one directory name is enough.
std::string fixture(std::string_view name, std::string_view suffix = ".sse") {
  return testing::stream_fixture("openai", name, suffix);
}

// Only the address and the models are set; the other fields keep their defaults. The address must
// not be blank, because resolve_model also runs the chosen provider's own validation and would
// fail for that reason instead.
ProviderConfig entry(std::vector<std::string> models, std::string default_model) {
  ProviderConfig config;
  config.api_base = "https://api.example.test/v1";
  config.models = std::move(models);
  config.default_model = std::move(default_model);
  return config;
}

// "shared" is listed by two providers, and beta is both the default and inserted before alpha. A
// lookup that favoured the default or the insertion order would therefore answer beta, while the
// tests expect alpha.
AppConfig two_providers() {
  AppConfig config;
  config.default_provider = "beta";
  config.providers["beta"] = entry({"shared", "b-only"}, "b-only");
  config.providers["alpha"] = entry({"a-only", "shared"}, "a-only");
  // An empty list allows any model, but lookup by name never matches it.
  config.providers["delta"] = entry({}, "delta-default");
  config.providers["gamma"] = entry({"broken"}, "broken");
  // The blank address is what makes gamma fail validation, though its model can still be found by
  // name.
  config.providers["gamma"].api_base = "";
  return config;
}

// A model given by name is searched for in the providers' lists; no model at all means the default
// provider with its default_model. So nullopt gives beta and "b-only", while "shared" gives alpha
// although beta is the default.
TEST(ResolveModel, FindsTheFirstProviderListingTheModel) {
  const AppConfig config = two_providers();
  struct Case {
    std::optional<std::string_view> model;
    std::string provider;
    std::string resolved_model;
  };
  for (const Case& c : {Case{"shared", "alpha", "shared"}, Case{"b-only", "beta", "b-only"},
                        Case{std::nullopt, "beta", "b-only"}}) {
    auto settings = resolve_model(config, c.model);
    ASSERT_TRUE(settings.has_value()) << settings.error().display();
    EXPECT_EQ(settings->name, c.provider);
    EXPECT_EQ(settings->model, c.resolved_model);
    EXPECT_EQ(settings->api_base, "https://api.example.test/v1");
  }
}

TEST(ResolveModel, FailuresNameWhatIsMissing) {
  AppConfig config = two_providers();
  struct Case {
    std::optional<std::string_view> model;
    std::string_view default_provider;
    std::string text;
  };
  // The default provider exists in the two named cases, so their failure can only come from the
  // search, which is case-sensitive: "Shared" does not match "shared". The last case names no
  // model and so needs the default. Its message lists the configured names in sorted order,
  // including gamma, which would not pass validation.
  const Case cases[] = {
      // A default_model is not searched.
      {"delta-default", "beta",
       "Model 'delta-default' not found in any provider. Check the [providers] section in your "
       "config file."},
      {"Shared", "beta",
       "Model 'Shared' not found in any provider. Check the [providers] section in your config "
       "file."},
      {std::nullopt, "missing",
       "Provider 'missing' not found in config. Available providers: alpha, beta, delta, gamma"},
  };
  for (const Case& c : cases) {
    config.default_provider = c.default_provider;
    auto settings = resolve_model(config, c.model);
    ASSERT_FALSE(settings.has_value());
    EXPECT_TRUE(settings.error().is(CoreError::Kind::ConfigError));
    EXPECT_EQ(settings.error().text(), c.text);
  }
  // The chosen provider's own check, unchanged.
  auto broken = resolve_model(config, "broken");
  // default_provider is still "missing" here from the last case. The error is gamma's all the
  // same, so a model given by name does not need the default provider to exist.
  ASSERT_FALSE(broken.has_value());
  auto check = config.providers["gamma"].validate("gamma");
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(broken.error().kind(), check.error().kind());
  EXPECT_EQ(broken.error().display(), check.error().display());
}

// The io_context is not run: the clients are only created and compared, and no request is sent.
TEST(HttpClientMap, OneClientPerTimeOut) {
  asio::io_context io;
  HttpClientMap clients(io.get_executor());
  auto a = shared_http_client(clients, 120);
  auto b = shared_http_client(clients, 300);
  auto c = shared_http_client(clients, 120);
  // The largest count does not fit a signed 64-bit number of seconds. It must still give a client,
  // under an entry of its own.
  auto huge = shared_http_client(clients, UINT64_MAX);
  ASSERT_TRUE(a && b && c && huge);
  // Equality here compares the pointers, so the two calls with 120 must have returned the very
  // same client.
  EXPECT_EQ(*a, *c);
  EXPECT_NE(*a, *b);
  EXPECT_EQ((*b)->options().read_timeout, std::chrono::seconds(300));
  EXPECT_EQ((*b)->options().connect_timeout, std::chrono::seconds(300));
  // Four calls leave three entries: 120, 300 and the largest value.
  EXPECT_EQ(clients.size(), 3u);
}

TEST(BuildProviderClient, WrapsTheClientOfTheKindInTheRetryWrapper) {
  testing::ProviderHarness harness;
  test::LoopbackServer server([](const test::ServerRequest&) { return replay(fixture("text")); });
  // The order of the kinds matters: the requests are checked by position at the end, the first
  // from OpenAi and the second from OpenAiCompatible.
  for (ProviderKind kind : {ProviderKind::OpenAi, ProviderKind::OpenAiCompatible}) {
    ProviderSettings settings;
    settings.kind = kind;
    settings.name = "p";
    // The slash at the end must not be doubled when the path is joined; the server has to see
    // /v1/chat/completions.
    settings.api_base = server.url("/v1/");
    settings.api_key = "sk-1";
    settings.model = "model-x";
    settings.max_tokens = 4096;
    auto provider = build_provider_client(settings, harness.client);
    auto* retry = dynamic_cast<RetryProvider*>(provider.get());
    ASSERT_NE(retry, nullptr);
    if (kind == ProviderKind::OpenAi) {
      EXPECT_NE(dynamic_cast<OpenAiProvider*>(retry->inner().get()), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<OpenAiCompatibleProvider*>(retry->inner().get()), nullptr);
    }
    EXPECT_TRUE(harness.chat(*provider).has_value());
  }
  // One request for each kind also shows that the wrapper does not repeat a call that succeeded.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.target, "/v1/chat/completions");
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-1");
    EXPECT_EQ(parse_json(request.body)["model"], "model-x");
  }
  // The same limit of 4096 travels under a different key for each kind.
  EXPECT_EQ(parse_json(requests[0].body)["max_completion_tokens"], 4096);
  EXPECT_EQ(parse_json(requests[1].body)["max_tokens"], 4096);
}

TEST(RebuildClientIfChanged, OnlyANewProviderOrModelBuilds) {
  asio::io_context io;
  HttpClientMap clients(io.get_executor());
  ProviderSettings current;
  current.name = "openai";
  current.kind = ProviderKind::OpenAi;
  current.model = "m1";

  ProviderSettings same = current;
  same.timeout_secs = 5;
  same.api_key = "other";
  // The result has two layers: the outer one tells whether building failed, the inner one is empty
  // when the current client can stay. A new time-out or key alone does not count as a change, and
  // the map stays empty because no HTTP client was asked for.
  auto unchanged = rebuild_client_if_changed(current, same, clients);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(*unchanged, std::nullopt);
  EXPECT_EQ(clients.size(), 0u);

  // The plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one braced list.
  for (auto change : {+[](ProviderSettings& s) { s.model = "m2"; },
                      +[](ProviderSettings& s) { s.name = "work"; }}) {
    ProviderSettings next = current;
    next.timeout_secs = 7;
    change(next);
    auto rebuilt = rebuild_client_if_changed(current, next, clients);
    ASSERT_TRUE(rebuilt.has_value());
    ASSERT_TRUE(rebuilt->has_value());
    EXPECT_NE(dynamic_cast<RetryProvider*>(rebuilt->value().get()), nullptr);
  }
  // Both rebuilds use a time-out of 7 seconds, so they share one HTTP client.
  EXPECT_EQ(clients.size(), 1u);
}

}  // namespace
}  // namespace tarnwick::llm
