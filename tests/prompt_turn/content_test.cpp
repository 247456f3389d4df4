// The prompt's content as a user message, and the small update builders.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "prompt_turn/prompt_turn.hpp"

namespace tarnwick::prompt_turn {
namespace {

using PlainJson = nlohmann::json;
using Json = nlohmann::ordered_json;

// Parses literal JSON prompts, hands them to prompt_to_message_parts and compares either the
// resulting content blocks or the exact error text. The first test covers accepted blocks and the
// empty list; the second walks a table of rejected prompts. No runtime, session or server takes
// part, so a failure here points at the conversion itself.
TEST(PromptContent, ConvertsEachSupportedBlockInOrder) {
  const PlainJson prompt = PlainJson::parse(R"([
    {"type": "text", "text": "look at this", "annotations": {"priority": 1}, "_meta": {"x": 1}},
    {"type": "image", "data": "iVBORw0=", "mimeType": "image/png", "uri": "file:///a.png"},
    {"type": "resource_link", "name": "notes.md", "uri": "file:///w/notes.md", "mimeType": "text/markdown"}
  ])");
  auto parts = prompt_to_message_parts(prompt);
  ASSERT_TRUE(parts.has_value()) << parts.error().display();
  // Extra keys leave no trace: annotations, _meta and the image's uri are gone, and the resource
  // link becomes text built from its name and uri, without its mimeType.
  const std::vector<ContentBlock> expected = {
      ContentBlock::Text{"look at this"},
      ContentBlock::Image{"iVBORw0=", "image/png"},
      ContentBlock::Text{"[referenced resource: notes.md (file:///w/notes.md)]"},
  };
  EXPECT_EQ(*parts, expected);
  // An empty list is a valid prompt with zero parts, not an error.
  EXPECT_EQ(prompt_to_message_parts(PlainJson::array())->size(), 0u);
}

TEST(PromptContent, TheFirstUnsupportedBlockFailsTheWhole) {
  struct Case {
    const char* prompt;
    const char* display;
  };
  // Block numbers count from zero, so a bad second block reports `block 1`. The second row holds
  // two unsupported blocks and expects the message for the earlier one.
  const Case cases[] = {
      {R"([{"type": "text", "text": "hi"}, {"type": "audio", "data": "AA==", "mimeType": "audio/wav"}])",
       "Invalid argument: audio prompt content is not supported"},
      {R"([{"type": "resource", "resource": {"uri": "file:///a", "text": "x"}}, {"type": "audio"}])",
       "Invalid argument: embedded resource prompt content is not supported"},
      {R"([{"type": "text"}])", "Invalid argument: invalid prompt content: block 0: missing field `text`"},
      {R"([{"type": "text", "text": "a"}, {"type": "video"}])",
       "Invalid argument: invalid prompt content: block 1: unknown type `video`"},
      {R"([{"type": "image", "data": "AA==", "mimeType": 7}])",
       "Invalid argument: invalid prompt content: block 0: field `mimeType` is not a string"},
      {R"(["text"])", "Invalid argument: invalid prompt content: block 0: not an object"},
      {R"({"type": "text", "text": "a"})", "Invalid argument: invalid prompt content: not a list"},
  };
  for (const Case& c : cases) {
    auto parts = prompt_to_message_parts(PlainJson::parse(c.prompt));
    ASSERT_FALSE(parts.has_value()) << c.prompt;
    EXPECT_TRUE(parts.error().is(CoreError::Kind::InvalidArgument)) << c.prompt;
    EXPECT_EQ(parts.error().display(), c.display) << c.prompt;
  }
}

}  // namespace
}  // namespace tarnwick::prompt_turn
