// The official `openai` npm client, pointed at the same loopback server, must
// find the same text, reasoning, tool calls, finish reason and token counts
// in each recorded stream as our client does.
#include <gtest/gtest.h>

#include "llm/openai.hpp"
#include "node_peers.hpp"
#include "provider_harness.hpp"

namespace tarnwick::llm {
namespace {

using testing::Json;
using testing::parse_json;
using testing::ProviderHarness;
using testing::replay;

// Plays each recorded stream to two independent decoders, our OpenAiProvider and a Node.js script
// using the official client, and requires the same result from both. as_peer_output puts our
// response into the JSON shape the script prints, while finish reasons and token counts are
// compared separately because the two sides express them differently.
std::string fixture(std::string_view name, std::string_view suffix = ".sse") {
  return testing::stream_fixture("openai", name, suffix);
}

// Our response in the peer's terms.
Json as_peer_output(const LlmResponse& response) {
  // All three keys exist from the start, so a response without text compares as "" and not as a
  // missing key.
  Json out{{"text", ""}, {"reasoning", ""}, {"tool_calls", Json::array()}};
  for (const ContentBlock& block : response.message.content) {
    // Text and reasoning are assigned, not joined, so the last block of each sort stays. Tool
    // calls are collected in order.
    if (auto* text = std::get_if<ContentBlock::Text>(&block.value)) out["text"] = text->text;
    if (auto* thinking = std::get_if<ContentBlock::Thinking>(&block.value))
      out["reasoning"] = thinking->thinking;
    if (auto* call = std::get_if<ContentBlock::ToolUse>(&block.value)) {
      out["tool_calls"].push_back(
          Json{{"id", call->id}, {"name", call->name}, {"arguments", call->arguments}});
    }
  }
  return out;
}

TEST(OpenAiPeer, TheOfficialClientDecodesTheRecordedStreamsAlike) {
  // A missing package fails the test instead of skipping it, so the comparison cannot silently
  // stop running.
  if (auto missing = test::missing_peer("openai")) FAIL() << *missing;
  struct Case {
    const char* fixture;
    const char* finish_reason;
    StopReason stop;
  };
  // Each row pairs the reason on the wire with our name for it; "length", for instance, is
  // max_tokens.
  const Case cases[] = {
      {"text", "stop", StopReason::end_turn()},
      {"reasoning", "stop", StopReason::end_turn()},
      {"parallel_tool_calls", "tool_calls", StopReason::tool_use()},
      {"finish_without_done", "length", StopReason::max_tokens()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string body = fixture(c.fixture);
    ProviderHarness harness;
    // Writes of 7 bytes split lines at awkward places: the first may hold just "data: {". Both
    // decoders get the same pieces.
    test::LoopbackServer server([&](const test::ServerRequest&) { return replay(body, 7); });
    OpenAiProvider provider({.api_base = server.url("/v1"),
                             .api_key = "sk-test",
                             .model = "m",
                             .client = harness.client});
    auto ours = harness.stream(provider).result;
    ASSERT_TRUE(ours.has_value()) << ours.error().debug();
    Json peer = testing::run_peer("openai_decode.mjs", server.url("/v1"));

    // Rebuilt with the same three keys in the same order, since equality of ordered JSON depends
    // on key order.
    EXPECT_EQ(as_peer_output(*ours), (Json{{"text", peer["text"]},
                                           {"reasoning", peer["reasoning"]},
                                           {"tool_calls", peer["tool_calls"]}}));
    EXPECT_EQ(peer["finish_reason"], c.finish_reason);
    EXPECT_EQ(ours->stop_reason, c.stop);
    if (peer["usage"].is_null()) {
      EXPECT_EQ(ours->usage, std::nullopt);
    } else {
      ASSERT_TRUE(ours->usage.has_value());
      const Json& usage = peer["usage"];
      // Missing details, or details without the field, count as zero cached tokens.
      std::uint64_t cached =
          usage.contains("prompt_tokens_details")
              ? usage["prompt_tokens_details"].value("cached_tokens", std::uint64_t{0})
              : 0;
      // The service counts cached tokens within prompt_tokens, while ours keeps them apart: a
      // prompt of 100 with 30 cached must be 70 input and 30 cache-read tokens.
      EXPECT_EQ(ours->usage->input_tokens + ours->usage->cache_read_tokens,
                usage["prompt_tokens"].get<std::uint64_t>());
      EXPECT_EQ(ours->usage->cache_read_tokens, cached);
      EXPECT_EQ(ours->usage->output_tokens, usage["completion_tokens"].get<std::uint64_t>());
    }
  }
}

}  // namespace
}  // namespace tarnwick::llm
