// What the Anthropic and Gemini client tests add to the model-client harness:
// their recorded streams and draining events without a running call.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/paths.hpp"
#include "openai_harness.hpp"
#include "runtime/race.hpp"

namespace tarnwick::llm::testing {

inline std::filesystem::path streams_dir(std::string_view client) {
  return test::source_dir() / "tests/llm/streams" / client;
}

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("missing fixture " + path.string());
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A recorded stream of `client` ("anthropic", "gemini") and its expectation.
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

// Everything sent on a channel so far, once the last sender is dropped.
inline std::vector<StreamEvent> drain_now(EventSender sender,
                                          runtime::Receiver<StreamEvent> receiver) {
  { auto dropped = std::move(sender); }
  std::vector<StreamEvent> events;
  boost::asio::io_context io;
  test::run_awaitable(io, drain(std::move(receiver), &events));
  return events;
}

// chat_stream on a one-message conversation, raced against `limit`.
inline asio::awaitable<runtime::Raced<CallOutcome>> stream_call_within(
    LlmProvider& provider, std::chrono::milliseconds limit) {
  std::vector<Message> conversation(1, user_text("Hi"));
  co_return co_await runtime::with_timeout(
      runtime::Clock{}, limit, ProviderHarness::stream_call(provider, std::move(conversation), {}));
}

// Tool-call ids the client made up ("call_" and 32 hex digits) differ on
// every run; the expectations write them as "call_<generated>".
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

// Replays every recorded stream of `client` from a loopback server, whole and
// in writes of 7 and of 1 byte, to the provider that `make(base URL, HTTP
// client)` builds (the URL is the server's with `base_path`), and compares
// each call's transcript with the recording's expectation.
template <class Make>
void expect_recorded_transcripts(std::string_view client, std::string_view base_path, Make make) {
  for (const std::string& name : stream_fixture_names(client)) {
    const std::string body = stream_fixture(client, name);
    const Json expected = parse_json(stream_fixture(client, name, ".expected.json"));
    for (std::size_t piece : {std::size_t{0}, std::size_t{7}, std::size_t{1}}) {
      SCOPED_TRACE(name + " in writes of " + std::to_string(piece) + " bytes");
      ProviderHarness harness;
      test::LoopbackServer server([&](const test::ServerRequest&) { return replay(body, piece); });
      auto provider = make(server.url(base_path), harness.client);
      Json actual = with_generated_ids_marked(transcript(harness.stream(*provider)));
      EXPECT_EQ(actual, expected) << json::write_pretty(actual);
    }
  }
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
