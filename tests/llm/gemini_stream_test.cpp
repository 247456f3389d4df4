// Decoding Gemini streams: chunks fed straight to the accumulators, each case
// checked against the transcript of events and response it must give (the
// form of tests/llm/streams/gemini/README.md).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/gemini.hpp"
#include "provider_harness.hpp"

namespace tarnwick::llm {
namespace gemini_stream_test {

using testing::Json;
using testing::parse_json;

// Payloads are the JSON of single chunks, without the "data:" framing. Each goes through apply,
// which sends events at once and collects the rest in the state; finish then turns the state into
// a response or an error. Generated call ids differ from run to run, so they are replaced by a
// fixed mark before comparing.
Json decode(const std::vector<std::string>& payloads) {
  auto [sender, receiver] = runtime::unbounded_channel<StreamEvent>();
  GeminiStreamState state;
  for (const std::string& payload : payloads) state.apply(payload, sender);
  // finish uses up the state, so it has to come after the last apply. It is not given the sender,
  // so the events can only come from apply.
  testing::CallOutcome outcome{{}, std::move(state).finish()};
  outcome.events = testing::drain_now(std::move(sender), std::move(receiver));
  return testing::with_generated_ids_marked(testing::transcript(outcome));
}

// One chunk whose only candidate has these parts (a JSON list) and finish reason.
std::string chunk(std::string_view parts, std::string_view finish = "") {
  std::string candidate = R"({"content":{"role":"model","parts":)" + std::string(parts) + "}";
  // An empty reason leaves the key out, which is how a chunk in the middle of a stream looks.
  if (!finish.empty()) candidate += R"(,"finishReason":")" + std::string(finish) + "\"";
  return R"({"candidates":[)" + candidate + "}]}";
}
// The empty parts list is needed: a candidate without content has its finish reason ignored, so a
// shorter chunk would not end the stream.
const std::string kStop = chunk("[]", "STOP");

// The last argument holds the members after the message, without a leading comma. A case with
// usage passes both usage and stop_reason there, since the default is replaced as a whole.
std::string reply(std::string_view events, std::string_view content,
                  std::string_view rest = R"("stop_reason":"end_turn")") {
  return R"({"events":)" + std::string(events) +
         R"(,"response":{"message":{"role":"assistant","content":)" + std::string(content) + "}," +
         std::string(rest) + "}}";
}

void check(const std::vector<testing::PayloadCase>& cases) {
  testing::expect_transcripts(cases, decode);
}

// Events follow arrival, but the response is sorted: all text is joined into one block and the
// calls come after it. In the first case a call arrives between "Hel" and "lo", and the block is
// still "Hello" before the call. The empty text part gives no event.
TEST(GeminiStreamState, AssemblesTextThenCallsInArrivalOrder) {
  // Arguments are stored as compact text with their key order kept, so {"b":1,"a":[1, 2]} loses
  // only its space. An id is generated only when the key is missing; an empty one stays empty. In
  // the case with two candidates, the SAFETY of the second must not count, so the STOP chunk that
  // follows decides.
  check({
      {"two text parts in two chunks: two events, one block before the calls",
       {chunk(
            R"([{"text":"Hel"},{"functionCall":{"id":"c1","name":"a","args":{"b":1,"a":[1, 2]}}}])"),
        chunk(R"([{"text":"lo","thoughtSignature":"ignored on text"},{"text":""}])", "STOP")},
       reply(
           R"([["text","Hel"],["text","lo"]])",
           R"([{"type":"text","text":"Hello"},{"type":"tool_use","id":"c1","name":"a","arguments":"{\"b\":1,\"a\":[1,2]}"}])")},
      {"a part with text and a call gives the text first; the part's signature goes with the call",
       {chunk(R"([{"functionCall":{"name":"x","args":{}},"text":"t","thoughtSignature":"sig"}])",
              "STOP")},
       reply(
           R"([["text","t"]])",
           R"([{"type":"text","text":"t"},)"
           R"({"type":"tool_use","id":"call_<generated>","name":"x","arguments":"{}","signature":"sig"}])")},
      {"an empty id is kept; args of any JSON type are written as given",
       {chunk(
           R"([{"functionCall":{"id":"","name":"x","args":null}},{"functionCall":{"name":"y","args":[1]}}])",
           "STOP")},
       reply("[]", R"([{"type":"tool_use","id":"","name":"x","arguments":"null"},)"
                   R"({"type":"tool_use","id":"call_<generated>","name":"y","arguments":"[1]"}])")},
      {"thought parts count as answer text; inline data and responses are ignored",
       {chunk(
           R"([{"text":"think","thought":true},{"inlineData":{"mimeType":"image/png","data":"QUJD"}},)"
           R"({"functionResponse":{"name":"f","response":{}}}])",
           "STOP")},
       reply(R"([["text","think"]])", R"([{"type":"text","text":"think"}])")},
      {"only the first candidate counts",
       {R"({"candidates":[{"content":{"parts":[{"text":"one"}]}},{"content":{"parts":[{"text":"two"}]},"finishReason":"SAFETY"}]})",
        kStop},
       reply(R"([["text","one"]])", R"([{"type":"text","text":"one"}])")},
      {"a STOP with calls stays EndTurn",
       {chunk(R"([{"functionCall":{"id":"c","name":"x","args":{}}}])", "STOP")},
       reply("[]", R"([{"type":"tool_use","id":"c","name":"x","arguments":"{}"}])")},
  });
}

TEST(GeminiStreamState, FinishReasonsAndUsage) {
  // Input tokens are the prompt count less the cached count, held at zero: 10 - 30 gives 0, not a
  // negative or wrapped number. The total of 15 is not used.
  const std::string usage_10_30_5 =
      R"({"candidates":[],"usageMetadata":{"promptTokenCount":10,"cachedContentTokenCount":30,"candidatesTokenCount":5,"totalTokenCount":15}})";
  // A later usage object replaces the 1000 and 1000 before it, while a null one leaves the last
  // counts in place. An empty object still produces a usage with four zeros. That differs from the
  // chunk without candidates, which is skipped whole, so its reply has no usage at all.
  check({
      {"cached above the prompt gives input 0; usage replaces, it is not summed",
       {R"({"candidates":[],"usageMetadata":{"promptTokenCount":1000,"candidatesTokenCount":1000}})",
        usage_10_30_5, R"({"candidates":[],"usageMetadata":null})", kStop},
       reply(
           "[]", "[]",
           R"("usage":{"input_tokens":0,"output_tokens":5,"cache_creation_tokens":0,"cache_read_tokens":30},)"
           R"("stop_reason":"end_turn")")},
      {"missing counts are 0",
       {R"({"candidates":[],"usageMetadata":{}})", kStop},
       reply(
           "[]", "[]",
           R"("usage":{"input_tokens":0,"output_tokens":0,"cache_creation_tokens":0,"cache_read_tokens":0},)"
           R"("stop_reason":"end_turn")")},
      {"usage without candidates makes the chunk unreadable",
       {R"({"usageMetadata":{"promptTokenCount":3}})", kStop},
       reply("[]", "[]")},
      {"a later finish reason replaces an earlier one",
       {kStop, chunk(R"([{"text":"more"}])", "MAX_TOKENS")},
       reply(R"([["text","more"]])", R"([{"type":"text","text":"more"}])",
             R"("stop_reason":"max_tokens")")},
      {"a finish reason on a candidate without content is ignored",
       {chunk(R"([{"text":"a"}])"), R"({"candidates":[{"finishReason":"SAFETY"}]})"},
       R"({"events":[["text","a"]],"error":{"kind":"IncompleteResponse","text":"Gemini stream ended before a finishReason"}})"},
      {"content without parts still carries its finish reason",
       {R"({"candidates":[{"content":{},"finishReason":"STOP"}]})"},
       reply("[]", "[]")},
      {"no finish reason at all",
       {chunk(R"([{"text":"a"}])")},
       R"({"events":[["text","a"]],"error":{"kind":"IncompleteResponse","text":"Gemini stream ended before a finishReason"}})"},
  });

  // The expected value is JSON: a plain string for a known reason, an object with "other" for the
  // rest.
  struct Stop {
    const char* value;
    const char* expected;
  };
  // Known reasons match only in capitals, so "stop" ends up under "other". Unknown reasons are
  // lowercased by Unicode rules, not just for ASCII: "Ü" becomes "ü", and "İ" becomes an "i"
  // followed by a combining dot, two code points from one.
  for (const Stop& s : {Stop{"STOP", R"("end_turn")"}, Stop{"MAX_TOKENS", R"("max_tokens")"},
                        Stop{"SAFETY", R"("refusal")"}, Stop{"RECITATION", R"("refusal")"},
                        Stop{"BLOCKLIST", R"("refusal")"},
                        Stop{"PROHIBITED_CONTENT", R"("refusal")"}, Stop{"SPII", R"("refusal")"},
                        Stop{"IMAGE_SAFETY", R"("refusal")"}, Stop{"stop", R"({"other":"stop"})"},
                        Stop{"MALFORMED_FUNCTION_CALL", R"({"other":"malformed_function_call"})"},
                        Stop{"ÜBER_İ", R"({"other":"über_i̇"})"}}) {
    EXPECT_EQ(decode({chunk("[]", s.value)})["response"]["stop_reason"], parse_json(s.expected))
        << s.value;
  }
}

TEST(GeminiStreamState, SkipsUnreadableChunksWhole) {
  // Several of these have readable text and a STOP beside the broken part, such as a call without
  // args, a repeated "text" key, a count of -1 or a surplus bracket at the end. Nothing of such a
  // chunk may count, so it has to be read completely before its first event is sent. The error
  // object has no candidates and is skipped like the others.
  const std::vector<std::string> unreadable = {
      "",
      "[DONE]",
      "not json",
      R"({"error":{"code":429,"message":"quota","status":"RESOURCE_EXHAUSTED"}})",
      R"({"candidates":null})",
      R"({"candidates":[{"content":{"parts":[{"text":"no args","functionCall":{"name":"f"}}]},"finishReason":"STOP"}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"no name","functionCall":{"args":{}}}]},"finishReason":"STOP"}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"twice","text":"x"}]},"finishReason":"STOP"}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"bad usage"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":-1}})",
      R"({"candidates":[{"content":{"parts":[{"text":"trailing"}]},"finishReason":"STOP"}]}])",
  };
  for (const std::string& payload : unreadable) {
    // A good chunk follows each bad one. The only event must be "ok", which shows both that no
    // text leaked from the skipped chunk and that decoding goes on after it.
    EXPECT_EQ(decode({payload, chunk(R"([{"text":"ok"}])", "STOP")}),
              parse_json(reply(R"([["text","ok"]])", R"([{"type":"text","text":"ok"}])")))
        << payload;
  }
  // Records given as arrays of their fields in order read as usual.
  EXPECT_EQ(
      decode({R"([[[["model",[["ok"]]],"STOP"]],[4,2]])"}),
      parse_json(reply(
          R"([["text","ok"]])", R"([{"type":"text","text":"ok"}])",
          R"("usage":{"input_tokens":4,"output_tokens":2,"cache_creation_tokens":0,"cache_read_tokens":0},)"
          R"("stop_reason":"end_turn")")));
}

}  // namespace gemini_stream_test
}  // namespace tarnwick::llm
