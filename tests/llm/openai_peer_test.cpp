// The official `openai` npm client, pointed at the same loopback server, must
// find the same text, reasoning, tool calls, finish reason and token counts
// in each recorded stream as our client does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/llm/openai.hpp"
#include "openai_harness.hpp"

namespace tarnwick::llm {
namespace {

using testing::Json;
using testing::parse_json;
using testing::ProviderHarness;
using testing::recorded_stream;
using testing::replay;

const std::string kPeers = std::string(TW_SOURCE_DIR) + "/tests/peers";
const std::string kScript = std::string(TW_SOURCE_DIR) + "/tests/llm/peers/openai_decode.mjs";

// Why the peer cannot run here, or "" when it can.
std::string peer_missing() {
  if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not on PATH";
  if (!std::filesystem::exists(kPeers + "/node_modules/openai/package.json")) {
    return "tests/peers/node_modules is missing (run `npm ci` in tests/peers)";
  }
  return "";
}

// The peer's JSON line for the stream served at `url`.
Json run_peer(const std::string& url) {
  std::string command = "node '" + kScript + "' '" + url + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start node");
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = pclose(pipe);
  if (status != 0)
    throw std::runtime_error("node failed with status " + std::to_string(status) + ": " + out);
  return parse_json(out);
}

// Our response in the peer's terms.
Json as_peer_output(const LlmResponse& response) {
  Json out{{"text", ""}, {"reasoning", ""}, {"tool_calls", Json::array()}};
  for (const ContentBlock& block : response.message.content) {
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
  if (std::string missing = peer_missing(); !missing.empty())
    GTEST_SKIP() << "official client not run: " << missing;
  struct Case {
    const char* fixture;
    const char* finish_reason;
    StopReason stop;
  };
  const Case cases[] = {
      {"text", "stop", StopReason::end_turn()},
      {"reasoning", "stop", StopReason::end_turn()},
      {"parallel_tool_calls", "tool_calls", StopReason::tool_use()},
      {"finish_without_done", "length", StopReason::max_tokens()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string body = recorded_stream(c.fixture);
    ProviderHarness harness;
    test::LoopbackServer server([&](const test::ServerRequest&) { return replay(body, 7); });
    OpenAiProvider provider(server.url("/v1"), "sk-test", "m", std::nullopt, harness.client, false);
    auto ours = harness.stream(provider).result;
    ASSERT_TRUE(ours.has_value()) << ours.error().debug();
    Json peer = run_peer(server.url("/v1"));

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
      std::uint64_t cached =
          usage.contains("prompt_tokens_details")
              ? usage["prompt_tokens_details"].value("cached_tokens", std::uint64_t{0})
              : 0;
      EXPECT_EQ(ours->usage->input_tokens + ours->usage->cache_read_tokens,
                usage["prompt_tokens"].get<std::uint64_t>());
      EXPECT_EQ(ours->usage->cache_read_tokens, cached);
      EXPECT_EQ(ours->usage->output_tokens, usage["completion_tokens"].get<std::uint64_t>());
    }
  }
}

}  // namespace
}  // namespace tarnwick::llm
