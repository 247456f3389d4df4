/*
 * Checks how a stored conversation is turned into the page that a client reads back. The helpers
 * parse a fixed header and raw message lines into a Conversation, run conversation_to_history on
 * it and write the result as JSON. Expected values are whole JSON strings, so key order, explicit
 * nulls and empty lists are part of what is checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/session_history.hpp"
#include "json/json.hpp"

namespace tarnwick {
namespace {

// The id is in upper case and the times end in Z, one with the fraction .25. The summary shows
// them as a lower-case id, an offset of +00:00 and the fraction .250, so changing this header
// changes what the meta test expects.
constexpr const char* kHeader =
    R"({"id":"67E55044-10B1-426F-9247-BB680E5FE0C8","created_at":"2026-01-02T10:00:00Z",)"
    R"("updated_at":"2026-01-02T10:00:00.25Z","skills":[],"cwd":"/w"})";

// The header is dereferenced without a check and has to stay parseable. A message line that fails
// to parse is reported and skipped, since a fatal assertion cannot be used in a function that
// returns a value.
Conversation conversation(std::vector<std::string> message_lines) {
  Conversation out;
  out.meta = *json::read<ConversationMeta>(kHeader);
  for (const auto& line : message_lines) {
    auto message = Message::from_json(line);
    EXPECT_TRUE(message.has_value()) << line;
    if (message) out.messages.push_back(std::move(*message));
  }
  return out;
}

std::string messages_json(const std::vector<std::string>& lines) {
  return *json::write(conversation_to_history(conversation(lines)).messages);
}

// One stored message (or a few) in, the page's items out, as JSON.
TEST(SessionHistory, ConvertsEachRoleByItsRule) {
  // Every key is written even when it has nothing to say, so a reader of the page need not tell a
  // missing key from a null one.
  const std::string user_hi =
      R"({"role":"user","content":"hi","thinking":null,"tool_calls":[],"tool_call_id":null,"tool_name":null,"is_error":false,"images":[]})";
  struct Case {
    const char* what;
    std::vector<std::string> stored;
    std::string shown;
  };
  // The assistant case stores seven blocks and shows four items: empty text, empty thinking and
  // redacted thinking leave none. Tool arguments are stored as text and shown as parsed JSON, with
  // null for text that does not parse. A tool message uses its first result only, so c2 is not
  // shown, and one without a result gives no item.
  const std::vector<Case> cases = {
      {"system gives nothing, user text",
       {R"({"role":"system","content":[{"type":"text","text":"be brief"}]})",
        R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
       "[" + user_hi + "]"},
      {"user texts joined",
       {R"({"role":"user","content":[{"type":"text","text":"ab"},{"type":"text","text":"cd"}]})"},
       R"([{"role":"user","content":"abcd","thinking":null,"tool_calls":[],"tool_call_id":null,"tool_name":null,"is_error":false,"images":[]}])"},
      {"user image only",
       {R"({"role":"user","content":[{"type":"image","data":"aGk=","mime_type":"image/png"}]})"},
       R"([{"role":"user","content":null,"thinking":null,"tool_calls":[],"tool_call_id":null,"tool_name":null,"is_error":false,"images":[{"data":"aGk=","mime_type":"image/png"}]}])"},
      {"assistant blocks one item each, in order",
       {R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"a"},)"
        R"({"type":"tool_use","id":"c1","name":"read_file","arguments":"{\"path\":\"x\"}"},)"
        R"({"type":"tool_use","id":"c2","name":"search","arguments":"not json"},)"
        R"({"type":"text","text":""},{"type":"thinking","thinking":""},{"type":"redacted_thinking","data":"zz"}]})"},
       R"([{"role":"assistant","content":null,"thinking":"t","tool_calls":[],"tool_call_id":null,"tool_name":null,"is_error":false,"images":[]},)"
       R"({"role":"assistant","content":"a","thinking":null,"tool_calls":[],"tool_call_id":null,"tool_name":null,"is_error":false,"images":[]},)"
       R"({"role":"assistant","content":null,"thinking":null,"tool_calls":[{"id":"c1","name":"read_file","input":{"path":"x"}}],"tool_call_id":null,"tool_name":null,"is_error":false,"images":[]},)"
       R"({"role":"assistant","content":null,"thinking":null,"tool_calls":[{"id":"c2","name":"search","input":null}],"tool_call_id":null,"tool_name":null,"is_error":false,"images":[]}])"},
      {"tool message from its first result; empty result stays text",
       {R"({"role":"tool","content":[{"type":"tool_result","tool_call_id":"c1","tool_name":"read_file","content":"","is_error":true},)"
        R"({"type":"tool_result","tool_call_id":"c2","tool_name":"search","content":"second","is_error":false}]})",
        R"({"role":"tool","content":[{"type":"text","text":"no result here"}]})"},
       R"([{"role":"tool","content":"","thinking":null,"tool_calls":[],"tool_call_id":"c1","tool_name":"read_file","is_error":true,"images":[]}])"},
      {"header only", {}, "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(messages_json(c.stored), c.shown) << c.what;
}

TEST(SessionHistory, MetaIsTheSummaryWithEveryKey) {
  Conversation stored = conversation({});
  // The working directory is in the stored header but not in the summary, and the unset title,
  // model, provider and token count appear as null.
  std::string shown = *json::write(conversation_to_history(stored).meta);
  EXPECT_EQ(shown,
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","title":null,"created_at":"2026-01-02T10:00:00+00:00",)"
            R"("updated_at":"2026-01-02T10:00:00.250+00:00","model":null,"provider":null,"skills":[],"context_tokens":null})");
  stored.meta.context_usage = Usage{.input_tokens = 10, .output_tokens = 20, .cache_creation_tokens = 30,
                                    .cache_read_tokens = 40};
  // The four token counts are added, cached ones included: 10 + 20 + 30 + 40 = 100.
  EXPECT_EQ(conversation_to_history(stored).meta.context_tokens, 100u);
}

TEST(SessionHistory, ListingRecordsWriteNullsNeverLeaveKeysOut) {
  // Fields left out of the initialisers take their defaults, and the error that was never set must
  // still come out as a null key.
  EXPECT_EQ(*json::write(McpServerStatus{.name = "fs", .transport = "stdio"}),
            R"({"name":"fs","transport":"stdio","connected":false,"tool_count":0,"error":null})");
  EXPECT_EQ(*json::write(ToolSummary{.name = "read_file", .description = "Reads"}),
            R"({"name":"read_file","description":"Reads"})");
}

}  // namespace
}  // namespace tarnwick
