// What the model-client tests share: an HTTP client on the test thread's
// io_context, running one call while its events are drained, the recorded
// streams, and the transcript form the expectations are written in.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/paths.hpp"
#include "llm/provider.hpp"
#include "http/http_client.hpp"
#include "json/json.hpp"
#include "support/loopback_server.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace tarnwick::llm::testing {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// Runs one provider call to its end on a private io_context and gathers what the caller would see.
// The streaming path runs chat_stream and drain side by side, joined by a channel, and fills a
// CallOutcome; events received before a failure stay in it next to the error. On the server side,
// recorded_stream loads a body and replay turns it into a reply, whole or in pieces. transcript()
// turns the outcome into ordered JSON for comparison.
struct CallOutcome {
  std::vector<StreamEvent> events;  // as the caller's receiver saw them
  Result<LlmResponse> result;
};

// Ends when recv() yields nothing, which takes the sending side to be closed. The vector is
// borrowed and must outlive this coroutine.
inline asio::awaitable<void> drain(runtime::Receiver<StreamEvent> receiver,
                                   std::vector<StreamEvent>* into) {
  while (auto event = co_await receiver.recv()) into->push_back(std::move(*event));
}

// The body of a recorded stream.
inline std::string recorded_stream(std::string_view name, std::string_view suffix = ".sse") {
  std::string path = test::source_dir().string() + "/tests/llm/streams/openai/" + std::string(name) +
                     std::string(suffix);
  // Binary mode keeps the recorded line endings as they are on platforms that would translate
  // them.
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("missing fixture " + path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A streamed 200 reply playing `body` in writes of `piece` bytes (0: one write).
inline test::Reply replay(const std::string& body, std::size_t piece = 0) {
  test::Reply reply = test::Reply::event_stream();
  if (piece == 0) return std::move(reply.send(body));
  // With a piece of 7, a body of 20 bytes goes out as 7, 7 and 6, since substr stops at the end.
  for (std::size_t at = 0; at < body.size(); at += piece) reply.send(body.substr(at, piece));
  return reply;
}

// Malformed text throws with the parser's message, so a test stops there instead of comparing an
// empty value.
inline Json parse_json(std::string_view text) {
  auto value = json::read_value(text);
  if (!value) throw std::runtime_error(value.error().display());
  return std::move(*value);
}

// The transcript form of a call (see tests/llm/streams/openai/README.md).
inline Json transcript(const CallOutcome& outcome) {
  // "events" is present in both forms, followed by either "error" or "response". An empty event
  // list is written as [] and not left out.
  Json out = Json::object();
  out["events"] = Json::array();
  for (const StreamEvent& event : outcome.events) {
    if (auto* text = std::get_if<StreamEvent::TextDelta>(&event.value)) {
      out["events"].push_back(Json::array({"text", text->text}));
    } else {
      // std::get throws on an alternative other than ThinkingDelta, so a new kind of event fails
      // here instead of passing as thinking.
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
  // Written by the project's own serializer and read back, so the transcript holds the serialized
  // form. The dereference relies on the write having succeeded.
  r["message"] = parse_json(*json::write(response.message));
  if (response.usage) r["usage"] = parse_json(*json::write(*response.usage));
  if (response.stop_reason) {
    // Indexed by the numeric value of the kind, so the names must stay in the order of the enum.
    // Other is tested first because it carries its own text and has no entry here.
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

inline Message user_text(std::string text) {
  return Message{Role::user, {ContentBlock::Text{std::move(text)}}};
}

// An HTTP client on a private io_context run by the test thread, and calls
// run to their end on it.
class ProviderHarness {
 public:
  explicit ProviderHarness(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // Done before the client is created, so that proxy settings in the environment cannot redirect
    // requests meant for the loopback server.
    env_.clear_proxies();
    http::HttpClientOptions options;
    options.connect_timeout = timeout;
    options.read_timeout = timeout;
    client = *http::HttpClient::create(io.get_executor(), options);
  }
  ~ProviderHarness() {
    // Releasing the client may leave handlers queued on io. A context that has run out of work
    // must be restarted before poll() will run them, and poll() does not wait for new ones.
    // Providers sharing the client should be declared after the harness, so that they are
    // destroyed first.
    client.reset();
    io.restart();
    io.poll();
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

  // The messages and tools are taken by value, so they live in the coroutine's frame for the whole
  // call. The provider is only referenced and must outlive it.
  static asio::awaitable<CallOutcome> stream_call(LlmProvider& provider,
                                                  std::vector<Message> messages,
                                                  std::vector<ToolDefinition> tools) {
    using namespace asio::experimental::awaitable_operators;
    // Unbounded, so a slow listener cannot hold up the provider.
    auto [sender, receiver] = runtime::unbounded_channel<StreamEvent>();
    // A Result has to hold something, so it starts as an error that the call overwrites.
    CallOutcome outcome{{}, std::unexpected(CoreError::other("not run"))};
    // The && waits for both sides. The sender is moved in and no copy is kept, since one left here
    // would keep the channel open and drain waiting. A failed call comes back as a value, not an
    // exception, so it does not cancel drain and the earlier events are kept.
    outcome.result = co_await (provider.chat_stream(messages, tools, std::move(sender)) &&
                               drain(std::move(receiver), &outcome.events));
    co_return outcome;
  }

  static asio::awaitable<Result<LlmResponse>> chat_call(LlmProvider& provider,
                                                        std::vector<Message> messages,
                                                        std::vector<ToolDefinition> tools) {
    co_return co_await provider.chat(messages, tools);
  }

  // Declared before the client and so destroyed after it, because the client uses this context's
  // executor.
  asio::io_context io;
  std::shared_ptr<http::HttpClient> client;

 private:
  test::ScopedEnv env_;
};

}  // namespace tarnwick::llm::testing
