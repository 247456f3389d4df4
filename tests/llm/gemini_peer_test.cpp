// The official `@google/genai` npm client, pointed at the same loopback
// server, must find the same text pieces and function calls (with their
// thought signatures) in each recorded stream as our client does.
#include <gtest/gtest.h>

#include "llm/gemini.hpp"
#include "node_peers.hpp"
#include "provider_harness.hpp"

namespace tarnwick::llm {
namespace gemini_peer_test {

using testing::Json;
using testing::parse_json;
using testing::ProviderHarness;
using testing::replay;

// Our call in the peer's terms: the text events and the calls, an id only
// when the stream carried one.
Json as_peer_output(const testing::CallOutcome& outcome) {
  Json calls = Json::array();
  for (const ContentBlock& block : outcome.result->message.content) {
    auto* call = std::get_if<ContentBlock::ToolUse>(&block.value);
    if (call == nullptr) continue;
    Json entry{{"name", call->name}, {"args", parse_json(call->arguments)}};
    if (!testing::is_generated_id(call->id)) entry["id"] = call->id;
    if (call->signature) entry["signature"] = *call->signature;
    calls.push_back(std::move(entry));
  }
  return Json{{"events", testing::transcript(outcome)["events"]}, {"calls", std::move(calls)}};
}

TEST(GeminiPeer, TheOfficialClientDecodesTheRecordedStreamsAlike) {
  if (auto missing = test::missing_peer("@google/genai")) FAIL() << *missing;
  // The streams that end with a reply; the official client has no notion of
  // a stream that ends too early, and refuses unreadable lines outright.
  for (const char* name :
       {"text", "thought_parts", "function_calls", "candidates", "safety_stop"}) {
    SCOPED_TRACE(name);
    const std::string body = testing::stream_fixture("gemini", name);
    ProviderHarness harness;
    test::LoopbackServer server([&](const test::ServerRequest&) { return replay(body, 7); });
    GeminiProvider provider({.api_base = server.url("/v1beta"),
                             .api_key = "gm-test",
                             .model = "gemini-test",
                             .client = harness.client});
    auto outcome = harness.stream(provider);
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().debug();
    Json ours = as_peer_output(outcome);
    Json peer = testing::run_peer("gemini_decode.mjs", server.url(""));
    EXPECT_EQ(ours, peer) << "ours: " << json::write(ours) << "\npeer: " << json::write(peer);
  }
}

}  // namespace gemini_peer_test
}  // namespace tarnwick::llm
