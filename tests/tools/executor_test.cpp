/*
 * Checks how a tool call finds its tool by name, first in the registry and then through two
 * wrappers round it: one puts a session's own tool over the registered one, the other lets through
 * only a list of names. LabelTool stands in for real tools: it answers "label:arguments", so the
 * text tells which instance ran, and its counter tells whether it ran. Both wrappers share the
 * registry and pass on the calls they do not answer themselves. The last test leaves the routing
 * and compares what the real file tools say about themselves.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/edit_file.hpp"
#include "tools/list_dir.hpp"
#include "tool_api/overlay_executor.hpp"
#include "tools/read_file.hpp"
#include "tool_api/registry.hpp"
#include "tool_api/scoped_executor.hpp"
#include "tools/write_file.hpp"
#include "tools_fixture.hpp"

namespace tarnwick::tools::testing {
namespace {

// A tool that answers with its own label and counts its calls.
class LabelTool final : public Tool {
 public:
  LabelTool(std::string name, std::string label, ToolDescriptor descriptor = {})
      : name_(std::move(name)), label_(std::move(label)), descriptor_(descriptor) {}
  ToolDefinition definition() const override {
    // The label doubles as the description, so definitions() shows which of two tools with one
    // name won without a call.
    return make_tool_definition(name_, label_, {{"type", "object"}});
  }
  boost::asio::awaitable<Result<std::string>> call(std::string arguments,
                                                   ToolContext) const override {
    // The arguments are not parsed, so any string will do. The counter is mutable because call()
    // is const, and it is a plain int: the tests here run their calls one after another.
    ++calls;
    co_return label_ + ":" + arguments;
  }
  ToolDescriptor descriptor() const override { return descriptor_; }
  mutable int calls = 0;

 private:
  std::string name_, label_;
  ToolDescriptor descriptor_;
};

std::vector<std::string> names(const std::vector<ToolDefinition>& definitions) {
  std::vector<std::string> out;
  for (const auto& d : definitions) out.push_back(d.name);
  return out;
}

using ExecutorTest = ToolsTest;

TEST_F(ExecutorTest, RegistryOrdersByNameBytesAndLaterRegistrationWins) {
  ToolRegistry registry;
  // Byte order puts 'Z' (0x5A) before '_' (0x5F) before 'a' (0x61), so "Zeta__x" comes ahead of
  // "_mcp__y" and the lower-case names. "search" is registered three times in all and listed once,
  // with the last tool.
  for (const char* name : {"write_file", "search", "read_file", "remember", "Zeta__x", "edit_file",
                           "_mcp__y", "list_dir", "search"}) {
    registry.register_tool(std::make_shared<LabelTool>(name, std::string("first ") + name));
  }
  registry.register_tool(std::make_shared<LabelTool>("search", "second"));
  EXPECT_EQ(names(registry.definitions()),
            (std::vector<std::string>{"Zeta__x", "_mcp__y", "edit_file", "list_dir", "read_file",
                                      "remember", "search", "write_file"}));
  EXPECT_EQ(registry.find("search")->definition().description, "second");
  EXPECT_EQ(shown(runtime_.block_on(registry.execute("search", "{}", context()))), "ok: second:{}");
}

TEST_F(ExecutorTest, RegistryUnknownNamesAreExactAndRunNothing) {
  ToolRegistry registry;
  auto tool = std::make_shared<LabelTool>("read_file", "r", ToolDescriptor{true, false, ToolKind::Read});
  registry.register_tool(tool);
  // Lookup does not fold case. An unknown name gives the default descriptor here but an error on
  // execution, and the similar "read_file" is not run in its place.
  EXPECT_EQ(registry.descriptor("Read_File"), default_tool_descriptor());
  EXPECT_EQ(registry.descriptor("read_file"), (ToolDescriptor{true, false, ToolKind::Read}));
  auto outcome = runtime_.block_on(registry.execute("Read_File", "{}", context()));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "Tool execution error: Unknown tool: Read_File");
  EXPECT_EQ(tool->calls, 0);
}

// A tool whose bytes are not UTF-8 (a binary file's name, a command's
// output): what reaches the message is the lossy text, never the raw bytes.
TEST_F(ExecutorTest, ResultsLeaveTheExecutorAsValidUtf8) {
  ToolRegistry registry;
  // 0xFF is replaced alone, while E2 82, the start of a three-byte character, gives one U+FFFD for
  // both bytes. The literal is split so that "b" is not read as another hex digit.
  registry.register_tool(std::make_shared<LabelTool>("raw", "a\xFF" "b\xE2\x82"));
  EXPECT_EQ(shown(runtime_.block_on(registry.execute("raw", "", context()))),
            "ok: a\xEF\xBF\xBD" "b\xEF\xBF\xBD:");
}

TEST_F(ExecutorTest, OverlayTakesTheRegisteredPlaceOrGoesLast) {
  auto registry = std::make_shared<ToolRegistry>();
  registry->register_tool(std::make_shared<LabelTool>("a_tool", "a"));
  registry->register_tool(std::make_shared<LabelTool>("delegate_task", "registered"));
  registry->register_tool(std::make_shared<LabelTool>("z_tool", "z"));
  auto session = std::make_shared<LabelTool>("delegate_task", "session",
                                             ToolDescriptor{false, true, ToolKind::Think});
  OverlayExecutor over(registry, session);
  auto definitions = over.definitions();
  EXPECT_EQ(names(definitions), (std::vector<std::string>{"a_tool", "delegate_task", "z_tool"}));
  EXPECT_EQ(definitions[1].description, "session");
  EXPECT_EQ(shown(runtime_.block_on(over.execute("delegate_task", "x", context()))), "ok: session:x");
  EXPECT_EQ(shown(runtime_.block_on(over.execute("z_tool", "y", context()))), "ok: z:y");
  EXPECT_EQ(over.descriptor("delegate_task"), (ToolDescriptor{false, true, ToolKind::Think}));
  EXPECT_EQ(over.descriptor("nope"), default_tool_descriptor());

  auto bare = std::make_shared<ToolRegistry>();
  bare->register_tool(std::make_shared<LabelTool>("z_tool", "z"));
  // Definitions are not sorted again: "delegate_task" would come before "z_tool" by name, but with
  // no registered entry to replace it goes to the end.
  EXPECT_EQ(names(OverlayExecutor(bare, session).definitions()),
            (std::vector<std::string>{"z_tool", "delegate_task"}));
  auto unknown = runtime_.block_on(OverlayExecutor(bare, session).execute("other", "", context()));
  EXPECT_EQ(shown(unknown), "Tool execution error: Unknown tool: other");
}

TEST_F(ExecutorTest, ScopedRefusalIsAnOrdinaryResultAndDescriptorsStayReal) {
  auto registry = std::make_shared<ToolRegistry>();
  auto write = std::make_shared<LabelTool>("write_file", "w");
  registry->register_tool(std::make_shared<LabelTool>("read_file", "r"));
  registry->register_tool(std::make_shared<LabelTool>("search", "s"));
  registry->register_tool(write);
  registry->register_tool(
      std::make_shared<LabelTool>("execute_command", "x", ToolDescriptor{false, true, ToolKind::Execute}));

  // "missing" is on the list but not in the registry, so definitions() leaves it out while the
  // refusal text still names it, in the order given here.
  ScopedExecutor scoped({"read_file", "search", "missing"}, registry);
  EXPECT_EQ(names(scoped.definitions()), (std::vector<std::string>{"read_file", "search"}));
  // The refusal comes back as a success ("ok:"), so a caller that looks only for errors will not
  // notice it; the counter shows that the tool did not run.
  EXPECT_EQ(shown(runtime_.block_on(scoped.execute("write_file", "{}", context()))),
            "ok: Tool 'write_file' is not available to this agent. Available tools: read_file, "
            "search, missing");
  EXPECT_EQ(write->calls, 0);
  EXPECT_EQ(shown(runtime_.block_on(scoped.execute("search", "q", context()))), "ok: s:q");
  EXPECT_EQ(scoped.descriptor("execute_command"), (ToolDescriptor{false, true, ToolKind::Execute}));

  // An empty list allows nothing rather than everything.
  ScopedExecutor none({}, registry);
  EXPECT_TRUE(none.definitions().empty());
  EXPECT_EQ(shown(runtime_.block_on(none.execute("read_file", "{}", context()))),
            "ok: Tool 'read_file' is not available to this agent. Available tools: ");
}

TEST_F(ExecutorTest, FileToolsDescribeThemselves) {
  struct Case {
    ToolPtr tool;
    const char* name;
    ToolDescriptor descriptor;
    const char* required;
  };
  // The required names are compared as JSON text, order included. The list_dir schema has no such
  // member, so value() returns its null default and "null" is expected.
  const Case cases[] = {
      {std::make_shared<ReadFileTool>(), "read_file", {true, false, ToolKind::Read}, R"(["path"])"},
      {std::make_shared<ListDirTool>(), "list_dir", {true, false, ToolKind::Read}, "null"},
      {std::make_shared<WriteFileTool>(), "write_file", {false, false, ToolKind::Edit},
       R"(["path","content"])"},
      {std::make_shared<EditFileTool>(), "edit_file", {false, false, ToolKind::Edit},
       R"(["path","old_string","new_string"])"},
  };
  for (const Case& c : cases) {
    const ToolDefinition definition = c.tool->definition();
    EXPECT_EQ(definition.type, "function");
    EXPECT_EQ(definition.name, c.name);
    EXPECT_EQ(c.tool->descriptor(), c.descriptor) << c.name;
    EXPECT_EQ(definition.parameters.value("required", nlohmann::ordered_json()).dump(), c.required);
  }
  // Member order of a schema is part of what the model is sent.
  EXPECT_EQ(ReadFileTool().definition().parameters.dump(),
            R"({"type":"object","properties":{"path":{"type":"string","description":"The path to the file to read"},)"
            R"("offset":{"type":"integer","minimum":1,"description":"Line number to start reading from (1-based). Defaults to 1."},)"
            R"("limit":{"type":"integer","minimum":1,"description":"Maximum number of lines to read. Defaults to as many as fit in 100 KB."}},)"
            R"("required":["path"]})");
  EXPECT_EQ(tool_kind_name(ToolKind::SwitchMode), "switch_mode");
  EXPECT_EQ(tool_kind_name(ToolKind::Other), "other");
}

}  // namespace
}  // namespace tarnwick::tools::testing
