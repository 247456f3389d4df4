// The ACP wire form of a turn's events and of the replay's contents.
#include "acp/session_update_text.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tools/list_dir.hpp"
#include "tools/read_file.hpp"
#include "tool_api/registry.hpp"

namespace tarnwick::acp {
namespace {

using agent::AgentEvent;
using Json = nlohmann::ordered_json;

TEST(SessionUpdateText, ShownEventsAndTheirUpdates) {
  // The registry supplies the "kind" of a tool call: the two registered tools report "read", and
  // the unregistered mcp__x__y falls back to "other".
  tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<tools::ReadFileTool>());
  registry.register_tool(std::make_shared<tools::ListDirTool>());
  struct Case {
    AgentEvent event;
    const char* update;  // none: nothing is shown
  };
  // Arguments that parse become "rawInput"; "not json" and the empty string leave the key out, yet
  // the call is still shown. The last field of ToolCallFinished picks the status: false gives
  // "completed", true gives "failed".
  const Case cases[] = {
      {AgentEvent::ThinkingDelta{"let me see"},
       R"({"sessionUpdate": "agent_message_chunk",
           "content": {"type": "text", "text": "let me see", "_meta": {"kind": "thinking"}}})"},
      {AgentEvent::TextDelta{"ans"},
       R"({"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "ans"}})"},
      {AgentEvent::ToolCallStarted{"c1", "read_file", R"({"path": "a.txt"})"},
       R"({"sessionUpdate": "tool_call", "toolCallId": "c1", "title": "read_file", "kind": "read",
           "status": "pending", "content": [], "locations": [], "rawInput": {"path": "a.txt"}})"},
      {AgentEvent::ToolCallStarted{"c2", "mcp__x__y", "not json"},
       R"({"sessionUpdate": "tool_call", "toolCallId": "c2", "title": "mcp__x__y", "kind": "other",
           "status": "pending", "content": [], "locations": []})"},
      {AgentEvent::ToolCallStarted{"c3", "list_dir", ""},
       R"({"sessionUpdate": "tool_call", "toolCallId": "c3", "title": "list_dir", "kind": "read",
           "status": "pending", "content": [], "locations": []})"},
      {AgentEvent::ToolCallFinished{"c1", "read_file", "contents", false},
       R"({"sessionUpdate": "tool_call_update", "toolCallId": "c1", "status": "completed", "rawOutput": "contents"})"},
      {AgentEvent::ToolCallFinished{"c2", "mcp__x__y", "Cancelled by user.", true},
       R"({"sessionUpdate": "tool_call_update", "toolCallId": "c2", "status": "failed",
           "rawOutput": "Cancelled by user."})"},
      {AgentEvent::IterationStarted{1}, nullptr},
      {AgentEvent::UsageUpdated{Usage{1, 2, 3, 4}}, nullptr},
      {AgentEvent::ContextTrimmed{3}, nullptr},
      {AgentEvent::TurnFinished{"answer", 1}, nullptr},
  };
  for (const Case& c : cases) {
    auto update = session_update_for(c.event, registry);
    if (c.update == nullptr) {
      EXPECT_EQ(update, std::nullopt);
    } else {
      // Both sides are compared as JSON values, so the blanks and line breaks in the expected
      // texts do not matter.
      EXPECT_EQ(update, Json::parse(c.update)) << c.update;
    }
  }
}

// Streamed chunks are written straight as text: the bytes must be those of
// the value the other events go through, escapes and repairs included.
TEST(SessionUpdateText, ChunkTextMatchesTheWrittenValue) {
  // Covers the empty text, quotes and backslashes, control characters, valid characters of two to
  // four bytes, and invalid UTF-8 including an encoded surrogate. The last needs an explicit
  // length, or it would end at its first zero byte; 13 takes in the 12 characters and the
  // literal's closing zero.
  const std::string texts[] = {"", "word1 ", "quote \" back \\ slash /", "\n\t\r\b\f\x01\x1f\x7f",
                               "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "broken \xFF\xC3 utf-8 \xED\xA0\x80",
                               std::string("nul \0 inside", 13)};
  // An empty registry is enough, because text and thinking chunks name no tool.
  tools::ToolRegistry no_tools;
  for (const auto& text : texts) {
    for (bool thinking : {false, true}) {
      // Both branches are wrapped in AgentEvent because the two delta types differ and the
      // conditional needs one common type.
      const AgentEvent event = thinking ? AgentEvent(AgentEvent::ThinkingDelta{text}) : AgentEvent(AgentEvent::TextDelta{text});
      // The direct form is a fixed head, the quoted text and a tail; whether the chunk is thinking
      // changes the tail alone, where "_meta" goes after the text.
      std::string written(kChunkUpdateHead);
      json::append_quoted(written, text);
      written += chunk_update_tail(thinking);
      // Compares bytes and not parsed values, so a different escape for the same character would
      // fail too.
      EXPECT_EQ(written, json::write(*session_update_for(event, no_tools))) << text << thinking;
    }
  }
}

TEST(SessionUpdateText, ChunksAndRawInput) {
  EXPECT_EQ(text_chunk_content("hi").dump(), R"({"type":"text","text":"hi"})");
  // Gives just the content object, without the "sessionUpdate" wrapper that session_update_for
  // puts around it.
  EXPECT_EQ(thinking_chunk_update("hmm").dump(), R"({"type":"text","text":"hmm","_meta":{"kind":"thinking"}})");

  // The whole text has to be one JSON value: empty input, a cut-off object and a valid object
  // followed by "x" all give nothing.
  EXPECT_EQ(raw_input_from_arguments(""), std::nullopt);
  EXPECT_EQ(raw_input_from_arguments("{\"path\": "), std::nullopt);
  EXPECT_EQ(raw_input_from_arguments("{} x"), std::nullopt);
  // An empty object is a real value and must stay distinct from having no input.
  EXPECT_EQ(raw_input_from_arguments("{}"), Json::object());
  // The keys keep the order they were written in, b before a, while the blanks between them are
  // dropped.
  EXPECT_EQ(raw_input_from_arguments(R"({"b": 1, "a": [true]})")->dump(), R"({"b":1,"a":[true]})");
}

}  // namespace
}  // namespace tarnwick::acp
