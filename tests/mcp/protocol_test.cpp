/*
 * Checks how raw JSON from a tools/call or tools/list answer becomes typed data and then text,
 * without a server or a runtime. json::read fails on JSON that does not fit the type;
 * check_tool_result and check_tool_page then look at what was read and return a complaint, or
 * nothing when it is acceptable. The results rendered here with render_tool_result have passed
 * both steps first.
 */
#include "mcp/protocol.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick::mcp {
namespace {

TEST(McpProtocolTest, RendersEachKindOfContent) {
  struct Case {
    const char* name;
    const char* result;  // a "tools/call" result
    const char* text;
  } cases[] = {
      {"text and image",
       R"({"content":[{"type":"text","text":"look"},{"type":"image","data":"AAAA","mimeType":"image/png"}]})",
       "look\n[image: image/png]"},
      {"audio", R"({"content":[{"type":"audio","data":"AAAA","mimeType":"audio/wav"}]})",
       "[audio: audio/wav]"},
      {"embedded text", R"({"content":[{"type":"resource","resource":{"uri":"a://b","text":"body"}}]})",
       "body"},
      {"blob without type", R"({"content":[{"type":"resource","resource":{"uri":"a://b","blob":"AA"}}]})",
       "[blob: a://b (unknown)]"},
      {"blob", R"({"content":[{"type":"resource","resource":{"uri":"a://b","mimeType":"x/y","blob":"AA"}}]})",
       "[blob: a://b (x/y)]"},
      {"resource link",
       R"({"content":[{"type":"resource_link","uri":"file:///x","name":"x"},{"type":"text","text":""}]})",
       "[resource: file:///x]\n"},
      {"no content", R"({})", ""},
      {"annotations and structured content are skipped",
       R"({"content":[{"type":"text","text":"t","annotations":{"priority":1}}],"structuredContent":{"a":1}})",
       "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = json::read<ToolCallResult>(c.result);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_FALSE(check_tool_result(*result).has_value());
    // Parts are joined by one newline, and an empty text still counts as a part: the resource link
    // followed by an empty text ends in a newline.
    EXPECT_EQ(render_tool_result(*result), c.text);
  }
}

TEST(McpProtocolTest, RefusesResultsAndPagesOfTheWrongShape) {
  EXPECT_FALSE(json::read<ToolCallResult>(R"({"content":[{"type":"video"}]})").has_value());
  EXPECT_FALSE(json::read<ToolCallResult>(R"({"content":[{"type":"text"}]})").has_value());
  EXPECT_FALSE(json::read<ToolCallResult>(R"({"isError":"yes"})").has_value());
  // A resource with neither text nor blob can be read, so the refusal has to come from
  // check_tool_result.
  auto neither = json::read<ToolCallResult>(R"({"content":[{"type":"resource","resource":{"uri":"u"}}]})");
  ASSERT_TRUE(neither.has_value());
  EXPECT_TRUE(check_tool_result(*neither).has_value());

  auto page = json::read<ToolPage>(R"({"tools":[{"name":"t","inputSchema":[]}],"nextCursor":"2"})");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->next_cursor, "2");
  // An inputSchema that is an array passes the reader and fails the check, whereas a missing one
  // already fails the reader.
  EXPECT_TRUE(check_tool_page(*page).has_value());
  EXPECT_FALSE(json::read<ToolPage>(R"({"tools":[{"name":"t"}]})").has_value());
}

}  // namespace
}  // namespace tarnwick::mcp
