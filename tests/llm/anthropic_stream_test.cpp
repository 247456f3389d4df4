// Decoding Messages API streams: payloads fed straight to the state machine,
// each case checked against the transcript of events and response it must
// give (the form of tests/llm/streams/anthropic/README.md).
#include "llm/anthropic_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider_harness.hpp"

namespace tarnwick::llm {
namespace {

using testing::Json;
using testing::parse_json;

struct Decoded {
  Json transcript;
  std::size_t payloads_read = 0;
};

// Feeds `payloads` in order until the state completes or fails, as the client
// does, and finishes it when the payloads run out.
Decoded decode(const std::vector<std::string>& payloads) {
  auto [sender, receiver] = runtime::unbounded_channel<StreamEvent>();
  AnthropicStreamState state;
  testing::CallOutcome outcome{{}, std::unexpected(CoreError::other("not finished"))};
  Decoded decoded;
  bool finished = false;
  for (const std::string& payload : payloads) {
    ++decoded.payloads_read;
    auto step = state.apply(payload, sender);
    if (!step) {
      outcome.result = std::unexpected(step.error());
      finished = true;
      break;
    }
    if (*step == StreamStep::complete) break;
  }
  if (!finished) outcome.result = std::move(state).finish();
  outcome.events = testing::drain_now(std::move(sender), std::move(receiver));
  decoded.transcript = testing::transcript(outcome);
  return decoded;
}

std::string start(int index, std::string_view block) {
  return R"({"type":"content_block_start","index":)" + std::to_string(index) +
         R"(,"content_block":)" + std::string(block) + "}";
}
std::string delta(int index, std::string_view type, std::string_view key, std::string_view value) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) +
         R"(,"delta":{"type":")" + std::string(type) + R"(",")" + std::string(key) + R"(":)" +
         json::write(Json(value)) + "}}";
}
std::string text(int index, std::string_view piece) {
  return delta(index, "text_delta", "text", piece);
}
std::string thinking(int index, std::string_view piece) {
  return delta(index, "thinking_delta", "thinking", piece);
}
std::string signature(int index, std::string_view piece) {
  return delta(index, "signature_delta", "signature", piece);
}
std::string input(int index, std::string_view piece) {
  return delta(index, "input_json_delta", "partial_json", piece);
}
std::string stop_reason(std::string_view value) {
  return R"({"type":"message_delta","delta":{"stop_reason":")" + std::string(value) + R"("}})";
}
const std::string kTextBlock = R"({"type":"text","text":""})";
const std::string kThinkingBlock = R"({"type":"thinking","thinking":"","signature":""})";
const std::string kStop = R"({"type":"message_stop"})";
const std::string kZeroUsage =
    R"("usage":{"input_tokens":0,"output_tokens":0,"cache_creation_tokens":0,"cache_read_tokens":0})";

// A successful transcript with zero usage and no stop reason.
std::string reply(std::string_view events, std::string_view content) {
  return R"({"events":)" + std::string(events) +
         R"(,"response":{"message":{"role":"assistant","content":)" + std::string(content) + "}," +
         kZeroUsage + "}}";
}

void check(const std::vector<testing::PayloadCase>& cases) {
  testing::expect_transcripts(cases,
                              [](const auto& payloads) { return decode(payloads).transcript; });
}

TEST(AnthropicStreamState, AssemblesTheReplyFromItsEvents) {
  check({
      {"the documented text reply",
       {R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":10,"output_tokens":1,)"
        R"("cache_creation_input_tokens":2,"cache_read_input_tokens":3}}})",
        start(0, kTextBlock), text(0, "Hel"), text(0, "lo"),
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})",
        kStop},
       R"({"events":[["text","Hel"],["text","lo"]],"response":{"message":{"role":"assistant","content":)"
       R"([{"type":"text","text":"Hello"}]},"usage":{"input_tokens":10,"output_tokens":7,)"
       R"("cache_creation_tokens":2,"cache_read_tokens":3},"stop_reason":"end_turn"}})"},
      {"thinking with its signature; signature pieces are joined, never replaced",
       {start(0, kThinkingBlock), thinking(0, "a"), signature(0, "s"), thinking(0, "b"),
        signature(0, "ig"), kStop},
       reply(R"([["thinking","a"],["thinking","b"]])",
             R"([{"type":"thinking","thinking":"ab","signature":"sig"}])")},
      {"thinking without a signature has none",
       {start(0, kThinkingBlock), thinking(0, "a"), kStop},
       reply(R"([["thinking","a"]])", R"([{"type":"thinking","thinking":"a"}])")},
      {"a signature without thinking still makes a thinking block",
       {start(0, kThinkingBlock), signature(0, "s"), kStop},
       reply("[]", R"([{"type":"thinking","thinking":"","signature":"s"}])")},
      {"tool input split mid-token is joined unchanged and sends no event",
       {start(0, R"({"type":"tool_use","id":"t1","name":"read_file","input":{}})"), input(0, ""),
        input(0, R"({"path": "/tm)"), input(0, R"(p/a"})"), kStop},
       reply(
           "[]",
           R"([{"type":"tool_use","id":"t1","name":"read_file","arguments":"{\"path\": \"/tmp/a\"}"}])")},
      {"tool input that is blank becomes {}, one cut off is passed on cut off",
       {start(0, R"({"type":"tool_use","id":"a","name":"x"})"), input(0, " \n "),
        start(1, R"({"type":"tool_use","id":"b","name":"y"})"),
        start(2, R"({"type":"tool_use","id":"c","name":"z"})"), input(2, R"({"pa)"), kStop},
       reply("[]", R"([{"type":"tool_use","id":"a","name":"x","arguments":"{}"},)"
                   R"({"type":"tool_use","id":"b","name":"y","arguments":"{}"},)"
                   R"({"type":"tool_use","id":"c","name":"z","arguments":"{\"pa"}])")},
      {"blocks come out in index order, not arrival order",
       {start(1, kTextBlock), text(1, "second"), start(0, kTextBlock), text(0, "first"), kStop},
       reply(R"([["text","second"],["text","first"]])",
             R"([{"type":"text","text":"first"},{"type":"text","text":"second"}])")},
      {"redacted thinking keeps the data of its start; deltas for it change nothing",
       {start(0, R"({"type":"redacted_thinking","data":"opaque"})"), text(0, "x"), thinking(0, "y"),
        kStop},
       reply("[]", R"([{"type":"redacted_thinking","data":"opaque"}])")},
      {"a second start for an index replaces the block; its events stay sent",
       {start(0, kTextBlock), text(0, "lost"), start(0, kTextBlock), text(0, "kept"), kStop},
       reply(R"([["text","lost"],["text","kept"]])", R"([{"type":"text","text":"kept"}])")},
      {"deltas without a block, or of the wrong kind, are ignored",
       {start(0, kTextBlock), start(1, kThinkingBlock), text(5, "no block"),
        thinking(0, "into text"), signature(0, "into text"), text(1, "into thinking"),
        input(1, "{}"), kStop},
       reply("[]", "[]")},
      {"an empty text delta is still sent; a block of empty texts is dropped",
       {start(0, kTextBlock), text(0, ""), text(0, ""), kStop},
       reply(R"([["text",""],["text",""]])", "[]")},
      {"blocks of unknown kinds and unknown deltas are dropped",
       {start(0, R"({"type":"server_tool_use","id":"s","name":"web_search"})"),
        R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":{}}})",
        kStop},
       reply("[]", "[]")},
  });
}

TEST(AnthropicStreamState, UsageAndStopReasonFollowTheLatestReport) {
  const std::string begin =
      R"({"type":"message_start","message":{"usage":{"input_tokens":5,"output_tokens":1,"cache_read_input_tokens":4}}})";
  auto usage = [](int output) {
    return R"("usage":{"input_tokens":5,"output_tokens":)" + std::to_string(output) +
           R"(,"cache_creation_tokens":0,"cache_read_tokens":4})";
  };
  auto with = [](std::string usage, std::string_view stop) {
    return R"({"events":[],"response":{"message":{"role":"assistant","content":[]},)" + usage +
           (stop.empty() ? "" : ",\"stop_reason\":" + std::string(stop)) + "}}";
  };
  check({
      {"a message_delta without usage, or with null usage, keeps the output count",
       {begin, R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})",
        R"({"type":"message_delta","delta":{},"usage":null})", kStop},
       with(usage(1), R"("end_turn")")},
      {"a null stop reason leaves the earlier one; output_tokens replaces the count",
       {begin, stop_reason("max_tokens"),
        R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":9,"input_tokens":100}})",
        kStop},
       with(usage(9), R"("max_tokens")")},
      {"a second message_start replaces every count; one with a null count is unreadable",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":1,"output_tokens":1}}})",
        begin,
        R"({"type":"message_start","message":{"usage":{"input_tokens":null,"output_tokens":50}}})",
        kStop},
       with(usage(1), "")},
      {"no message_start: zeros, always reported", {kStop}, with(kZeroUsage, "")},
  });

  struct Stop {
    const char* value;
    const char* expected;
  };
  for (const Stop& s : {Stop{"end_turn", R"("end_turn")"}, Stop{"tool_use", R"("tool_use")"},
                        Stop{"max_tokens", R"("max_tokens")"},
                        Stop{"model_context_window_exceeded", R"("max_tokens")"},
                        Stop{"refusal", R"("refusal")"}, Stop{"pause_turn", R"("pause_turn")"},
                        Stop{"stop_sequence", R"({"other":"stop_sequence"})"},
                        Stop{"End_Turn", R"({"other":"End_Turn"})"}}) {
    Decoded decoded = decode({stop_reason(s.value), kStop});
    EXPECT_EQ(decoded.transcript["response"]["stop_reason"], parse_json(s.expected)) << s.value;
  }
}

TEST(AnthropicStreamState, SkipsUnreadablePayloadsWithoutATrace) {
  // Each of these, put before a valid text delta, must change nothing.
  const std::vector<std::string> unreadable = {
      "",
      "[DONE]",
      "not json",
      R"({"index":0,"delta":{"type":"text_delta","text":"no type"}})",
      R"({"type":"content_block_delta","index":0,"index":0,"delta":{"type":"text_delta","text":"key twice"}})",
      R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"negative"}})",
      R"({"type":"content_block_delta","index":0.5,"delta":{"type":"text_delta","text":"fraction"}})",
      R"({"type":"content_block_delta","index":null,"delta":{"type":"text_delta","text":"null"}})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"no index"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"trailing"}} x)",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","name":"no id"}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking"}})",
      R"({"type":"message_delta","delta":{"stop_reason":7}})",
      R"({"type":"message_start"})",
      R"({"type":"error"})",
      R"({"type":"error","error":{"message":"m"}} {})",
      R"({"type":7})",
  };
  for (const std::string& payload : unreadable) {
    Decoded decoded = decode({start(0, kTextBlock), payload, text(0, "ok"), kStop});
    EXPECT_EQ(decoded.transcript,
              parse_json(reply(R"([["text","ok"]])", R"([{"type":"text","text":"ok"}])")))
        << payload;
  }
  // Read as they come: the tag after the other keys, records given as arrays,
  // keys the records do not name, ping and content_block_stop.
  check(
      {{"lenient where the records allow it",
        {R"({"message":{"usage":[1,2,3,4]},"type":"message_start"})", R"({"type":"ping"})",
         R"({"index":0,"content_block":{"text":"ignored","type":"text","citations":[]},"type":"content_block_start"})",
         R"({"index":0,"delta":{"text":"a","type":"text_delta","extra":null},"type":"content_block_delta"})",
         R"({"type":"content_block_stop","index":0})",
         R"({"type":"message_delta","delta":["end_turn"],"usage":[8]})",
         R"({"type":"message_stop","unexpected":{"deep":[1]}})"},
        R"({"events":[["text","a"]],"response":{"message":{"role":"assistant","content":[{"type":"text","text":"a"}]},)"
        R"("usage":{"input_tokens":1,"output_tokens":8,"cache_creation_tokens":3,"cache_read_tokens":4},)"
        R"("stop_reason":"end_turn"}})"}});
}

TEST(AnthropicStreamState, EndsAtMessageStopAnErrorEventOrTheBodysEnd) {
  check({
      {"an error event with a message",
       {start(0, kTextBlock), text(0, "sent"),
        R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
       R"({"events":[["text","sent"]],"error":{"kind":"ApiError","text":"Anthropic streaming error: Overloaded"}})"},
      {"an error event without a message",
       {R"({"type":"error","error":{"type":"api_error"}})"},
       R"({"events":[],"error":{"kind":"ApiError","text":"Anthropic streaming error: unknown streaming error"}})"},
      {"an error event with a null message",
       {R"({"type":"error","error":{"message":null}})"},
       R"({"events":[],"error":{"kind":"ApiError","text":"Anthropic streaming error: unknown streaming error"}})"},
      {"the body ends after message_delta",
       {start(0, kTextBlock), text(0, "all"), stop_reason("end_turn")},
       R"({"events":[["text","all"]],"error":{"kind":"IncompleteResponse",)"
       R"("text":"Anthropic stream ended before message_stop"}})"},
  });

  Decoded decoded =
      decode({start(0, kTextBlock), kStop, text(0, "late"), R"({"type":"error","error":{}})"});
  EXPECT_EQ(decoded.payloads_read, 2u);
  EXPECT_EQ(decoded.transcript, parse_json(reply("[]", "[]")));
}

TEST(AnthropicStreamState, BlockIndicesAboveTheBoundAreSkipped) {
  const int top = static_cast<int>(AnthropicStreamState::kMaxBlockIndex);
  Decoded decoded = decode(
      {start(top + 1, kTextBlock), text(top + 1, "beyond"), start(top, kTextBlock),
       text(top, "at the bound"),
       R"({"type":"content_block_start","index":18446744073709551615,"content_block":{"type":"text"}})",
       R"({"type":"content_block_delta","index":18446744073709551615,)"
       R"("delta":{"type":"text_delta","text":"absurd"}})",
       kStop});
  EXPECT_EQ(decoded.transcript, parse_json(reply(R"([["text","at the bound"]])",
                                                 R"([{"type":"text","text":"at the bound"}])")));
}

}  // namespace
}  // namespace tarnwick::llm
