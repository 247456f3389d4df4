// The model-client tests' one harness, alike for every provider: an HTTP
// client on the test thread's io_context, a call run while its events are
// drained, the recorded streams of each client, the transcript form the
// expectations are written in, and the cases every client must pass
// (`ClientUnderTest` names a client for them).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/provider.hpp"
#include "http/http_client.hpp"
#include "json/json.hpp"
#include "runtime/race.hpp"
#include "support/paths.hpp"
#include "support/loopback_server.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace tarnwick::llm::testing {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

struct CallOutcome {
  std::vector<StreamEvent> events;  // as the caller's receiver saw them
  Result<LlmResponse> result;
};

inline asio::awaitable<void> drain(runtime::Receiver<StreamEvent> receiver,
                                   std::vector<StreamEvent>* into) {
  while (auto event = co_await receiver.recv()) into->push_back(std::move(*event));
}

// Everything sent on a channel so far, once the last sender is dropped.
inline std::vector<StreamEvent> drain_now(EventSender sender,
                                          runtime::Receiver<StreamEvent> receiver) {
  { auto dropped = std::move(sender); }
  std::vector<StreamEvent> events;
  boost::asio::io_context io;
  test::run_awaitable(io, drain(std::move(receiver), &events));
  return events;
}

// ---- Recorded streams: tests/llm/streams/<client>/<name>.sse and the
// transcript it must give, <name>.expected.json (see the README there).

inline std::filesystem::path streams_dir(std::string_view client) {
  return test::source_dir() / "tests/llm/streams" / client;
}

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("missing fixture " + path.string());
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A recorded stream of `client` ("openai", "anthropic", "gemini"), or with
// `suffix` ".expected.json" its expectation.
inline std::string stream_fixture(std::string_view client, std::string_view name,
                                  std::string_view suffix = ".sse") {
  return read_text_file(streams_dir(client) / (std::string(name) + std::string(suffix)));
}

// The names of every recorded stream of `client`, sorted.
inline std::vector<std::string> stream_fixture_names(std::string_view client) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(streams_dir(client))) {
    if (entry.path().extension() == ".sse") names.push_back(entry.path().stem().string());
  }
  std::ranges::sort(names);
  if (names.empty()) throw std::runtime_error("no recorded streams for " + std::string(client));
  return names;
}

// A streamed 200 reply playing `body` in writes of `piece` bytes (0: one write).
inline test::Reply replay(const std::string& body, std::size_t piece = 0) {
  test::Reply reply = test::Reply::event_stream();
  if (piece == 0) return std::move(reply.send(body));
  for (std::size_t at = 0; at < body.size(); at += piece) reply.send(body.substr(at, piece));
  return reply;
}

inline Json parse_json(std::string_view text) {
  auto value = json::read_value(text);
  if (!value) throw std::runtime_error(value.error().display());
  return std::move(*value);
}

// ---- Transcripts: a call's events and result as JSON.

inline Json transcript(const CallOutcome& outcome) {
  Json out = Json::object();
  out["events"] = Json::array();
  for (const StreamEvent& event : outcome.events) {
    if (auto* text = std::get_if<StreamEvent::TextDelta>(&event.value)) {
      out["events"].push_back(Json::array({"text", text->text}));
    } else {
      out["events"].push_back(
          Json::array({"thinking", std::get<StreamEvent::ThinkingDelta>(event.value).text}));
    }
  }
  if (!outcome.result) {
    out["error"] = Json{{"kind", CoreError::variant_name(outcome.result.error().kind())},
                        {"text", outcome.result.error().text()}};
    return out;
  }
  const LlmResponse& response = *outcome.result;
  Json r = Json::object();
  r["message"] = parse_json(*json::write(response.message));
  if (response.usage) r["usage"] = parse_json(*json::write(*response.usage));
  if (response.stop_reason) {
    static constexpr const char* kNames[] = {"end_turn", "tool_use", "max_tokens", "refusal",
                                             "pause_turn"};
    const StopReason& stop = *response.stop_reason;
    r["stop_reason"] = stop.is(StopReason::Kind::Other)
                           ? Json{{"other", stop.text()}}
                           : Json(kNames[static_cast<int>(stop.kind())]);
  }
  out["response"] = std::move(r);
  return out;
}

// Tool-call ids a client made up ("call_" and 32 hex digits) differ on every
// run; the expectations write them as "call_<generated>".
inline constexpr std::string_view kGeneratedId = "call_<generated>";
inline bool is_generated_id(const std::string& id) {
  static const std::regex pattern("call_[0-9a-f]{32}");
  return std::regex_match(id, pattern);
}
inline Json with_generated_ids_marked(Json transcript) {
  if (!transcript.contains("response")) return transcript;
  for (Json& block : transcript["response"]["message"]["content"]) {
    if (block["type"] == "tool_use" && is_generated_id(block["id"].get<std::string>()))
      block["id"] = kGeneratedId;
  }
  return transcript;
}

// Payloads fed straight to a stream state, and the transcript they must give.
struct PayloadCase {
  const char* what;
  std::vector<std::string> payloads;
  std::string expected;  // JSON text
};

// `decode(payloads)` gives the transcript of one case.
template <class Decode>
void expect_transcripts(const std::vector<PayloadCase>& cases, Decode decode) {
  for (const PayloadCase& c : cases) {
    Json actual = decode(c.payloads);
    EXPECT_EQ(actual, parse_json(c.expected)) << c.what << "\n" << json::write(actual);
  }
}

inline Message user_text(std::string text) {
  return Message{Role::user, {ContentBlock::Text{std::move(text)}}};
}

// ---- Running calls.

// An HTTP client on a private io_context run by the test thread, and calls
// run to their end on it.
class ProviderHarness {
 public:
  explicit ProviderHarness(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    env_.clear_proxies();
    http::HttpClientOptions options;
    options.connect_timeout = timeout;
    options.read_timeout = timeout;
    client = *http::HttpClient::create(io.get_executor(), options);
  }
  ~ProviderHarness() {
    client.reset();
    settle();
  }

  // chat_stream with a listener draining the events as they come.
  CallOutcome stream(LlmProvider& provider, std::vector<Message> messages = {user_text("Hi")},
                     std::vector<ToolDefinition> tools = {}) {
    return test::run_awaitable(io, stream_call(provider, std::move(messages), std::move(tools)));
  }

  Result<LlmResponse> chat(LlmProvider& provider, std::vector<Message> messages = {user_text("Hi")},
                           std::vector<ToolDefinition> tools = {}) {
    return test::run_awaitable(io, chat_call(provider, std::move(messages), std::move(tools)));
  }

  // `stream` on a one-message conversation, raced against `limit`.
  runtime::Raced<CallOutcome> stream_within(LlmProvider& provider,
                                            std::chrono::milliseconds limit) {
    return test::run_awaitable(io, runtime::with_timeout(runtime::Clock{}, limit, stream_hi(provider)));
  }
  // The same, abandoned once `abandon` is cancelled (from any thread).
  runtime::Raced<CallOutcome> stream_until(LlmProvider& provider, runtime::CancellationToken abandon) {
    auto outcome = test::run_awaitable(io, runtime::until_cancelled(std::move(abandon), stream_hi(provider)));
    settle();
    return outcome;
  }

  // Runs what is ready to run without waiting. A call abandoned between two
  // reads drops its response, which posts the transfer's abort to the
  // client's strand; a live io_context would run it next.
  void settle() {
    io.restart();
    io.poll();
  }

  static asio::awaitable<CallOutcome> stream_call(LlmProvider& provider,
                                                  std::vector<Message> messages,
                                                  std::vector<ToolDefinition> tools) {
    using namespace asio::experimental::awaitable_operators;
    auto [sender, receiver] = runtime::unbounded_channel<StreamEvent>();
    CallOutcome outcome{{}, std::unexpected(CoreError::other("not run"))};
    ChatRequest request = ChatRequest::copy_of(messages, tools);
    outcome.result = co_await (provider.chat_stream(std::move(request), std::move(sender)) &&
                               drain(std::move(receiver), &outcome.events));
    co_return outcome;
  }

  static asio::awaitable<Result<LlmResponse>> chat_call(LlmProvider& provider,
                                                        std::vector<Message> messages,
                                                        std::vector<ToolDefinition> tools) {
    ChatRequest request = ChatRequest::copy_of(messages, tools);
    co_return co_await provider.chat(std::move(request));
  }

  static asio::awaitable<CallOutcome> stream_hi(LlmProvider& provider) {
    std::vector<Message> conversation;  // GCC 12 miscompiles a braced list inside co_await
    conversation.push_back(user_text("Hi"));
    return stream_call(provider, std::move(conversation), {});
  }

  asio::io_context io;
  std::shared_ptr<http::HttpClient> client;

 private:
  test::ScopedEnv env_;
};

// ---- The cases every client must pass.

// A client as the shared cases build it: `make(api_base, client)` gives the
// provider for a server whose API lives under `base_path`; `streams` names
// its recorded streams.
struct ClientUnderTest {
  std::string name;
  std::string streams;
  std::string base_path;
  std::function<std::shared_ptr<LlmProvider>(std::string api_base,
                                             std::shared_ptr<http::HttpClient> client)>
      make;
};

inline std::ostream& operator<<(std::ostream& out, const ClientUnderTest& client) {
  return out << client.name;
}

// A reply that must end the call with an error.
struct Failure {
  const char* what;
  test::Reply reply;
  CoreError::Kind kind;
  std::string text;          // the body of an HttpError; the text of other kinds but RequestError
  std::uint16_t status = 0;  // of an HttpError
  std::size_t events = 0;    // sent before the failure
};

// Plays each reply to the provider `make(base URL, HTTP client)` builds.
template <class Make>
void expect_failures(const std::vector<Failure>& cases, Make make) {
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.what);
    ProviderHarness harness;
    test::LoopbackServer server([&](const test::ServerRequest&) { return c.reply; });
    auto provider = make(server.url(), harness.client);
    CallOutcome outcome = harness.stream(*provider);
    ASSERT_FALSE(outcome.result.has_value());
    const CoreError& error = outcome.result.error();
    EXPECT_EQ(error.kind(), c.kind) << error.debug();
    if (c.kind == CoreError::Kind::HttpError) {
      EXPECT_EQ(error.status(), c.status);
      EXPECT_EQ(error.body(), c.text);
    } else if (c.kind != CoreError::Kind::RequestError) {
      EXPECT_EQ(error.text(), c.text);
    }
    EXPECT_EQ(outcome.events.size(), c.events);
  }
}

}  // namespace tarnwick::llm::testing
