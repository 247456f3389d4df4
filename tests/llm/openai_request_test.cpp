// The chat-completions request: one message per conversation message at most,
// the tools, the output-limit key and the two body forms.
#include <gtest/gtest.h>

#include "llm/openai.hpp"
#include "provider_harness.hpp"

namespace tarnwick::llm {
namespace {

using testing::parse_json;

using Text = ContentBlock::Text;
using Image = ContentBlock::Image;
using ToolUse = ContentBlock::ToolUse;
using ToolResult = ContentBlock::ToolResult;
using Thinking = ContentBlock::Thinking;

// The "messages" list the conversation becomes.
std::string messages_of(std::vector<Message> conversation) {
  // No tools, no output limit and a false last flag, so the cases differ by their conversation
  // alone.
  std::string body =
      openai_request_body("m", ChatRequest::copy_of(conversation), std::nullopt, false).without_stream_options();
  // The list is taken out of the parsed body and written again, which ties the cases to the
  // messages and not to the keys around them. Key order inside a message still counts, because
  // parse_json yields an ordered object. If the key were absent, operator[] would insert null and
  // the result would read "null", which matches no case.
  return json::write(parse_json(body)["messages"]);
}

TEST(OpenAiRequest, ConvertsEachRoleByItsRule) {
  struct Case {
    const char* what;
    Message message;
    const char* expected;  // the "messages" list
  };
  // Each case holds one message, so its expected list has one entry or none. The argument strings
  // show that nothing is normalised on the way out: {"path": "a"} keeps its space and is only
  // escaped as a JSON string, and the empty arguments of c2 stay empty, though the stream reader
  // turns blank arguments into "{}".
  const Case cases[] = {
      {"system texts are joined; thinking is not sent",
       {Role::system, {Text{"You are "}, Thinking{"hm", std::nullopt}, Text{"Tarnwick."}}},
       R"([{"role":"system","content":"You are Tarnwick."}])"},
      {"a system message without text is not sent", {Role::system, {Text{""}}}, "[]"},
      {"two user texts become one, with no separator",
       {Role::user, {Text{"first"}, Text{"second"}}},
       R"([{"role":"user","content":"firstsecond"}])"},
      {"with an image, every text and image becomes a part, in block order",
       {Role::user, {Text{"a"}, Image{"QUJD", "image/png"}, Text{"b"}}},
       R"([{"role":"user","content":[{"type":"text","text":"a"},)"
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}},{"type":"text","text":"b"}]}])"},
      {"a user message with only a tool result is sent empty",
       {Role::user, {ToolResult{"call_1", "read_file", "x", false}}},
       R"([{"role":"user","content":""}])"},
      {"assistant tool calls without text carry no content; arguments go unchanged",
       {Role::assistant,
        {Thinking{"why", "sig"}, ToolUse{"call_1", "read_file", R"({"path": "a"})", "s"}}},
       R"([{"role":"assistant","tool_calls":[{"id":"call_1","type":"function",)"
       R"("function":{"name":"read_file","arguments":"{\"path\": \"a\"}"}}]}])"},
      {"assistant text and calls, in block order; images are not sent",
       {Role::assistant,
        {Text{"Let me "}, ToolUse{"c1", "a", "{}", std::nullopt}, Image{"QUJD", "image/png"},
         Text{"look."}, ToolUse{"c2", "b", "", std::nullopt}}},
       R"([{"role":"assistant","content":"Let me look.","tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"a","arguments":"{}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"b","arguments":""}}]}])"},
      {"an assistant message with neither text nor calls is not sent",
       {Role::assistant, {Thinking{"only thoughts", std::nullopt}}},
       "[]"},
      {"a tool message sends its first result only, without name or error flag",
       {Role::tool,
        {Text{"ignored"}, ToolResult{"c1", "a", "one", true}, ToolResult{"c2", "b", "two", false}}},
       R"([{"role":"tool","content":"one","tool_call_id":"c1"}])"},
      {"a tool message without a result is not sent", {Role::tool, {Text{"x"}}}, "[]"},
  };
  for (const Case& c : cases) {
    // A mismatch does not stop the loop, so one run reports every rule that broke, each by its
    // description.
    EXPECT_EQ(messages_of({c.message}), c.expected) << c.what;
  }
}

TEST(OpenAiRequest, KeysKeepTheirOrderAndOptionalKeysAppearOnlyWhenSet) {
  ToolDefinition tool{
      "function", "read_file", "Reads a file.",
      parse_json(
          R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})")};
  std::vector<Message> conversation{testing::user_text("Hi")};

  // The last argument picks the name of the limit key: false gives max_completion_tokens here,
  // true gives max_tokens below.
  OpenAiRequestBody full =
      openai_request_body("gpt-x", ChatRequest::copy_of(conversation, std::span(&tool, 1)), 4096, false);
  // Compared as text, so the order model, messages, tools, limit, stream, stream_options is fixed
  // along with the values. The tool's schema keeps its own keys in the order they were given.
  EXPECT_EQ(
      full.with_stream_options(),
      R"({"model":"gpt-x","messages":[{"role":"user","content":"Hi"}],"tools":[{"type":"function",)"
      R"("function":{"name":"read_file","description":"Reads a file.","parameters":{"type":"object",)"
      R"("properties":{"path":{"type":"string"}},"required":["path"]}}}],"max_completion_tokens":4096,)"
      R"("stream":true,"stream_options":{"include_usage":true}})");
  // Without tools the key is left out, not sent as an empty list. Dropping the stream options
  // leaves "stream":true in place.
  EXPECT_EQ(
      openai_request_body("m", ChatRequest::copy_of(conversation), 4096, true).without_stream_options(),
      R"({"model":"m","messages":[{"role":"user","content":"Hi"}],"max_tokens":4096,"stream":true})");
  // An empty conversation still sends its key, as []. With no limit set, the flag that picks the
  // limit's name leaves no trace.
  EXPECT_EQ(openai_request_body("m", ChatRequest{}, std::nullopt, true).with_stream_options(),
            R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage":true}})");
}

}  // namespace
}  // namespace tarnwick::llm
