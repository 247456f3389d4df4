// The official `@anthropic-ai/sdk` npm client, pointed at the same loopback
// server, must find the same text, thinking (with signatures), redacted
// thinking and tool calls in each recorded stream as our client does, and
// fail where ours fails.
#include <gtest/gtest.h>

#include "llm/anthropic.hpp"
#include "node_peers.hpp"
#include "provider_harness.hpp"

namespace tarnwick::llm {
namespace {

using testing::Json;
using testing::parse_json;
using testing::ProviderHarness;
using testing::replay;

// Our call in the peer's terms: the events, then the blocks with tool input
// parsed, or the fact of a failure.
Json as_peer_output(const testing::CallOutcome& outcome) {
  Json out = Json::object();
  out["events"] = testing::transcript(outcome)["events"];
  if (!outcome.result) {
    out["error"] = true;
    return out;
  }
  Json blocks = Json::array();
  for (const ContentBlock& block : outcome.result->message.content) {
    if (auto* text = std::get_if<ContentBlock::Text>(&block.value)) {
      blocks.push_back({{"type", "text"}, {"text", text->text}});
    } else if (auto* thinking = std::get_if<ContentBlock::Thinking>(&block.value)) {
      blocks.push_back({{"type", "thinking"},
                        {"thinking", thinking->thinking},
                        {"signature", thinking->signature.value_or("")}});
    } else if (auto* redacted = std::get_if<ContentBlock::RedactedThinking>(&block.value)) {
      blocks.push_back({{"type", "redacted_thinking"}, {"data", redacted->data}});
    } else if (auto* call = std::get_if<ContentBlock::ToolUse>(&block.value)) {
      blocks.push_back({{"type", "tool_use"},
                        {"id", call->id},
                        {"name", call->name},
                        {"input", parse_json(call->arguments)}});
    }
  }
  out["blocks"] = std::move(blocks);
  return out;
}

TEST(AnthropicPeer, TheOfficialClientDecodesTheRecordedStreamsAlike) {
  if (auto missing = test::missing_peer("@anthropic-ai/sdk")) FAIL() << *missing;
  // Every recorded stream but the one made of deliberately unreadable lines,
  // which the official client refuses outright.
  for (const char* name :
       {"text", "thinking", "redacted_thinking", "tool_use", "error_event", "cut_before_stop"}) {
    SCOPED_TRACE(name);
    const std::string body = testing::stream_fixture("anthropic", name);
    ProviderHarness harness;
    test::LoopbackServer server([&](const test::ServerRequest&) { return replay(body, 7); });
    AnthropicProvider provider({.api_base = server.url("/v1"),
                                .api_key = "sk-ant-test",
                                .model = "claude-test",
                                .max_tokens = 16000,
                                .thinking_enabled = true,
                                .client = harness.client});
    Json ours = as_peer_output(harness.stream(provider));
    Json peer = testing::run_peer("anthropic_decode.mjs", server.url(""));
    if (peer.contains("error")) peer["error"] = true;  // the wording is each client's own
    EXPECT_EQ(ours, peer) << "ours: " << json::write(ours) << "\npeer: " << json::write(peer);
  }
}

}  // namespace
}  // namespace tarnwick::llm
