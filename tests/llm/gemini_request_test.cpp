// The Gemini request: contents by role, the thought-signature placeholder,
// the system instruction, the tool declarations and the order of the keys.
#include <gtest/gtest.h>

#include "llm/gemini.hpp"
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

// The "contents" list the conversation becomes.
std::string contents_of(const std::vector<Message>& conversation) {
  // No tools and no limit are passed, so only the conversation shapes the result. Parsing and
  // writing again gives compact text with the keys in their order, which the expected strings rely
  // on.
  return json::write(parse_json(gemini_request_body(ChatRequest::copy_of(conversation), std::nullopt))["contents"]);
}

// The bodies are compared as strings, not as parsed JSON, so a changed key order fails as well as
// a changed value.
TEST(GeminiRequest, KeysKeepTheirOrderAndOptionalKeysAppearOnlyWhenSet) {
  EXPECT_EQ(gemini_request_body(ChatRequest::copy_of(std::vector<Message>{testing::user_text("Hi")}), std::nullopt),
            R"({"contents":[{"role":"user","parts":[{"text":"Hi"}]}]})");
  // The tools cover what happens to a schema: the "$schema" key is removed and the rest passed on,
  // and a schema that is just true is sent unchanged. An empty description is still written as "".
  const ToolDefinition tools[] = {
      {"function", "read_file", "Reads a file.",
       parse_json(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
                  R"("properties":{"path":{"type":"string"}}})")},
      {"function", "noop", "", parse_json("true")},
  };
  // System messages leave the contents wherever they stand and are joined by a blank line. The
  // empty one must be skipped before joining, or "A\n\nB" would become "A\n\n\n\nB". The image
  // beside "B" is dropped.
  const std::vector<Message> conversation{{Role::system, {Text{"A"}}},
                                          testing::user_text("Hi"),
                                          {Role::system, {Text{""}}},
                                          {Role::system, {Text{"B"}, Image{"x", "y"}}}};
  // With everything set, the order is contents, tools, generationConfig, systemInstruction.
  EXPECT_EQ(
      gemini_request_body(ChatRequest::copy_of(conversation, tools), 2048),
      R"({"contents":[{"role":"user","parts":[{"text":"Hi"}]}],"tools":[{"functionDeclarations":[)"
      R"({"name":"read_file","description":"Reads a file.","parametersJsonSchema":{"type":"object",)"
      R"("properties":{"path":{"type":"string"}}}},{"name":"noop","description":"","parametersJsonSchema":true}]}],)"
      R"("generationConfig":{"maxOutputTokens":2048},)"
      R"("systemInstruction":{"role":"user","parts":[{"text":"A\n\nB"}]}})");
  // Only system messages: empty contents beside the instruction; only empty system texts: no
  // instruction.
  EXPECT_EQ(
      gemini_request_body(ChatRequest::copy_of(std::vector<Message>{{Role::system, {Text{"S"}}}}), std::nullopt),
      R"({"contents":[],"systemInstruction":{"role":"user","parts":[{"text":"S"}]}})");
  EXPECT_EQ(gemini_request_body(ChatRequest::copy_of(std::vector<Message>{{Role::system, {Text{""}}}}), std::nullopt),
            R"({"contents":[]})");
}

// Roles differ in what they do with nothing to send: a user message still gives one part with an
// empty text, while an assistant or tool message is left out entirely. They also differ in what
// they drop: user messages lose thinking blocks and tool results, assistant messages lose images
// and empty texts.
TEST(GeminiRequest, ConvertsEachRoleByItsRule) {
  struct Case {
    const char* what;
    std::vector<Message> conversation;
    const char* expected;  // the "contents" list
  };
  // Neither of these two calls has a signature. The first also appears in the case where another
  // call is signed, to show that the placeholder depends on the whole message and not on the
  // single call.
  const ToolUse unsigned_a{"c1", "read_file", R"({"path":"a"})", std::nullopt};
  // "[1]" is valid JSON but not an object, so it must be sent as {} just like text that cannot be
  // parsed.
  const ToolUse unsigned_b{"c2", "list_dir", "[1]", std::nullopt};
  // In the case with several tool messages, c1 and c2 share one user content, and c3 is absent
  // from the expected list because only the first result of a tool message is sent. Joining works
  // in one direction: a response is added to a user content just before it, as with "q", but the
  // user text "next" after the responses starts a content of its own. With an assistant message in
  // between that does send something, as "ok" does, the responses start a new content.
  const Case cases[] = {
      {"user texts and images in block order; an empty text is sent",
       {{Role::user,
         {Text{"see"}, Image{"QUJD", "image/png"}, Text{""}, ToolResult{"c", "x", "y", false}}}},
       R"([{"role":"user","parts":[{"text":"see"},{"inlineData":{"mimeType":"image/png","data":"QUJD"}},)"
       R"({"text":""}]}])"},
      {"a user message with only a thinking block sends one empty text",
       {{Role::user, {Thinking{"t", "s"}}}},
       R"([{"role":"user","parts":[{"text":""}]}])"},
      {"assistant: non-empty texts and calls; thinking, images and results are dropped",
       {{Role::assistant,
         {Thinking{"t", "s"}, RedactedThinking{"r"}, Text{""}, Text{"Let me"}, Image{"QUJD", "x"},
          ToolUse{"c1", "read_file", R"({"path":"a","n":[1,{"k":null}]})", "sig"}}}},
       R"([{"role":"model","parts":[{"text":"Let me"},)"
       R"({"functionCall":{"id":"c1","name":"read_file","args":{"path":"a","n":[1,{"k":null}]}},)"
       R"("thoughtSignature":"sig"}]}])"},
      {"no call signed: the first carries the placeholder; arguments that are not an object become "
       "{}",
       {{Role::assistant, {unsigned_a, unsigned_b, ToolUse{"", "x", "not json", std::nullopt}}}},
       R"([{"role":"model","parts":[)"
       R"({"functionCall":{"id":"c1","name":"read_file","args":{"path":"a"}},)"
       R"("thoughtSignature":"skip_thought_signature_validator"},)"
       R"({"functionCall":{"id":"c2","name":"list_dir","args":{}}},{"functionCall":{"id":"","name":"x","args":{}}}]}])"},
      {"only the second call signed: nothing is added",
       {{Role::assistant, {unsigned_a, ToolUse{"c2", "list_dir", "{}", "s2"}}}},
       R"([{"role":"model","parts":[{"functionCall":{"id":"c1","name":"read_file","args":{"path":"a"}}},)"
       R"({"functionCall":{"id":"c2","name":"list_dir","args":{}},"thoughtSignature":"s2"}]}])"},
      {"responses of consecutive tool messages travel in one user content, without is_error",
       {testing::user_text("go"),
        {Role::assistant, {Text{"ok"}, ToolUse{"c1", "a", "{}", "s"}}},
        {Role::tool, {ToolResult{"c1", "read_file", "contents", false}}},
        {Role::tool,
         {Text{"ignored"}, ToolResult{"c2", "list_dir", "denied", true},
          ToolResult{"c3", "x", "2nd", true}}},
        testing::user_text("next")},
       R"([{"role":"user","parts":[{"text":"go"}]},)"
       R"({"role":"model","parts":[{"text":"ok"},{"functionCall":{"id":"c1","name":"a","args":{}},"thoughtSignature":"s"}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"id":"c1","name":"read_file","response":{"result":"contents"}}},)"
       R"({"functionResponse":{"id":"c2","name":"list_dir","response":{"result":"denied"}}}]},)"
       R"({"role":"user","parts":[{"text":"next"}]}])"},
      {"an assistant message with nothing to send adds nothing, so the response joins the user "
       "content",
       {testing::user_text("q"),
        {Role::assistant, {Thinking{"t", "s"}, Text{""}}},
        {Role::tool, {ToolResult{"c1", "x", "r", false}}}},
       R"([{"role":"user","parts":[{"text":"q"},{"functionResponse":{"id":"c1","name":"x","response":{"result":"r"}}}]}])"},
      {"a tool result first starts a user content; one without a result adds nothing",
       {{Role::tool, {Text{"no result"}}}, {Role::tool, {ToolResult{"", "x", "r", false}}}},
       R"([{"role":"user","parts":[{"functionResponse":{"id":"","name":"x","response":{"result":"r"}}}]}])"},
  };
  for (const Case& c : cases) {
    // The description is printed on a failure, since the JSON alone does not tell which rule was
    // broken.
    EXPECT_EQ(contents_of(c.conversation), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace tarnwick::llm
