// The Messages API request: the conversation's messages by role, the system
// text, the tools, the thinking object and the order of the keys.
#include <gtest/gtest.h>

#include "llm/anthropic.hpp"
#include "provider_harness.hpp"

namespace tarnwick::llm {
namespace {

using testing::parse_json;

using Text = ContentBlock::Text;
using Image = ContentBlock::Image;
using ToolUse = ContentBlock::ToolUse;
using ToolResult = ContentBlock::ToolResult;
using Thinking = ContentBlock::Thinking;
using RedactedThinking = ContentBlock::RedactedThinking;

std::string body_of(const std::vector<Message>& conversation, bool thinking = false,
                    std::span<const ToolDefinition> tools = {}) {
  return anthropic_request_body("claude-test", 16000, thinking, ChatRequest::copy_of(conversation, tools));
}

// The "messages" list the conversation becomes.
std::string messages_of(const std::vector<Message>& conversation) {
  return json::write(parse_json(body_of(conversation))["messages"]);
}

TEST(AnthropicRequest, TheSmallestBodyHasExactlyTheseKeys) {
  EXPECT_EQ(body_of({testing::user_text("Hi")}),
            R"({"model":"claude-test","max_tokens":16000,"stream":true,)"
            R"("messages":[{"role":"user","content":[{"type":"text","text":"Hi"}]}]})");
  EXPECT_EQ(anthropic_request_body("m", 1, false, ChatRequest{}),
            R"({"model":"m","max_tokens":1,"stream":true,"messages":[]})");
}

TEST(AnthropicRequest, SystemToolsAndThinkingTakeTheirPlaces) {
  ToolDefinition tool{
      "function", "read_file", "Reads a file.",
      parse_json(R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object"})")};
  std::vector<Message> conversation{{Role::system, {Text{"A"}}},
                                    testing::user_text("Hi"),
                                    {Role::system, {Text{""}, Thinking{"x", "s"}}},
                                    {Role::system, {Text{"B"}, Text{"C"}}}};
  EXPECT_EQ(body_of(conversation, true, std::span(&tool, 1)),
            R"({"model":"claude-test","max_tokens":16000,"stream":true,"system":"A\n\nBC",)"
            R"("messages":[{"role":"user","content":[{"type":"text","text":"Hi"}]}],)"
            R"("tools":[{"name":"read_file","description":"Reads a file.","input_schema":)"
            R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object"}}],)"
            R"("thinking":{"type":"adaptive","display":"summarized"}})");
  // Only empty system texts: no "system"; thinking without tools comes last all the same.
  EXPECT_EQ(body_of({{Role::system, {Text{""}}}, testing::user_text("Hi")}, true),
            R"({"model":"claude-test","max_tokens":16000,"stream":true,)"
            R"("messages":[{"role":"user","content":[{"type":"text","text":"Hi"}]}],)"
            R"("thinking":{"type":"adaptive","display":"summarized"}})");
}

TEST(AnthropicRequest, ConvertsEachRoleByItsRule) {
  struct Case {
    const char* what;
    std::vector<Message> conversation;
    const char* expected;  // the "messages" list
  };
  const ToolUse call_a{"t1", "read_file", R"({"path":"a","n":[1,{"k":null}]})", "sig-not-sent"};
  const ToolUse call_b{"t2", "list_dir", "", std::nullopt};
  const Case cases[] = {
      {"user texts and images in block order; an empty text is sent",
       {{Role::user, {Text{"see"}, Image{"QUJD", "image/png"}, Text{""}}}},
       R"([{"role":"user","content":[{"type":"text","text":"see"},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}},)"
       R"({"type":"text","text":""}]}])"},
      {"a user message with only a thinking block or a tool result sends one empty text",
       {{Role::user, {Thinking{"t", "s"}}}, {Role::user, {ToolResult{"t1", "x", "out", false}}}},
       R"([{"role":"user","content":[{"type":"text","text":""}]},)"
       R"({"role":"user","content":[{"type":"text","text":""}]}])"},
      {"assistant: signed thinking (even empty), redacted thinking, texts and tool uses in block "
       "order",
       {{Role::assistant,
         {Thinking{"", "s1"}, Thinking{"unsigned", std::nullopt}, RedactedThinking{"opaque"},
          Text{""}, Text{"Let me"}, Image{"QUJD", "image/png"}, call_a}}},
       R"([{"role":"assistant","content":[{"type":"thinking","thinking":"","signature":"s1"},)"
       R"({"type":"redacted_thinking","data":"opaque"},{"type":"text","text":"Let me"},)"
       R"({"type":"tool_use","id":"t1","name":"read_file","input":{"path":"a","n":[1,{"k":null}]}}]}])"},
      {"tool input that is not a JSON object is sent as {}",
       {{Role::assistant,
         {call_b, ToolUse{"t3", "x", "[1,2]", std::nullopt},
          ToolUse{"t4", "x", "{not json", std::nullopt}}}},
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"t2","name":"list_dir","input":{}},)"
       R"({"type":"tool_use","id":"t3","name":"x","input":{}},{"type":"tool_use","id":"t4","name":"x","input":{}}]}])"},
      {"results of consecutive tool messages travel in one user message; is_error only when set",
       {testing::user_text("go"),
        {Role::assistant, {call_a, call_b}},
        {Role::tool, {ToolResult{"t1", "read_file", "contents", false}}},
        {Role::tool,
         {Text{"ignored"}, ToolResult{"t2", "list_dir", "denied", true},
          ToolResult{"t9", "x", "2nd", true}}},
        testing::user_text("next")},
       R"([{"role":"user","content":[{"type":"text","text":"go"}]},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read_file",)"
       R"("input":{"path":"a","n":[1,{"k":null}]}},{"type":"tool_use","id":"t2","name":"list_dir","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"contents"},)"
       R"({"type":"tool_result","tool_use_id":"t2","content":"denied","is_error":true}]},)"
       R"({"role":"user","content":[{"type":"text","text":"next"}]}])"},
      {"an assistant message with nothing to send adds nothing, so the result joins the user "
       "message",
       {testing::user_text("q"),
        {Role::assistant, {Thinking{"unsigned", std::nullopt}, Text{""}, Image{"QUJD", "x"}}},
        {Role::tool, {ToolResult{"t1", "x", "r", false}}}},
       R"([{"role":"user","content":[{"type":"text","text":"q"},)"
       R"({"type":"tool_result","tool_use_id":"t1","content":"r"}]}])"},
      {"a tool result first starts a user message; one without a result adds nothing",
       {{Role::tool, {Text{"no result"}}}, {Role::tool, {ToolResult{"t1", "x", "r", false}}}},
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r"}]}])"},
      {"user messages are never merged",
       {testing::user_text("a"), testing::user_text("b")},
       R"([{"role":"user","content":[{"type":"text","text":"a"}]},{"role":"user","content":[{"type":"text","text":"b"}]}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messages_of(c.conversation), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace tarnwick::llm
