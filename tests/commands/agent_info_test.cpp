// The agent information commands shape what a connection lists, keeping its
// content and order, and report its failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/local_fixture.hpp"

namespace tarnwick::commands::test {
namespace {

using tarnwick::test::ScriptedConnection;

// The fixture comes whole from LocalCommands, which supplies the state and the outcome helper; the
// class exists to give the suite its own name.
class AgentInfo : public LocalCommands {};

TEST_F(AgentInfo, ListingsKeepTheConnectionsContentAndOrder) {
  auto remote = std::make_shared<ScriptedConnection>("r");
  state.insert_connection(remote);
  ASSERT_TRUE(state.set_active("r"));
  // No provider is called "missing", and the answer still carries that name: the command passes
  // the default on without checking it against the providers.
  ModelsInfo models{.default_provider = "missing"};
  // openai goes in first but anthropic is written first, so the order is that of the providers
  // container. The tools below are a vector and stay unsorted, zeta before files__read.
  models.providers["openai"] = {"gpt", {"gpt", "o"}};
  models.providers["anthropic"] = {"c", {}};
  remote->models = models;
  remote->tools = std::vector<ToolSummary>{{"zeta", "last"}, {"files__read", ""}};
  remote->mcp_statuses = std::vector<McpServerStatus>{{"s", "stdio", true, 3, std::nullopt},
                                                      {"h", "http", false, 0, "connect refused"}};
  remote->skills = std::vector<std::string>{"b", "a"};

  struct Case {
    std::string command;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"list_models",
       "ok "
       "{\"default_provider\":\"missing\",\"providers\":{\"anthropic\":{\"default_model\":\"c\","
       "\"models\":[]},"
       "\"openai\":{\"default_model\":\"gpt\",\"models\":[\"gpt\",\"o\"]}}}"},
      {"list_available_tools",
       "ok "
       "[{\"name\":\"zeta\",\"description\":\"last\"},{\"name\":\"files__read\",\"description\":"
       "\"\"}]"},
      {"list_mcp_server_statuses",
       "ok "
       "[{\"name\":\"s\",\"transport\":\"stdio\",\"connected\":true,\"tool_count\":3,\"error\":"
       "null},"
       "{\"name\":\"h\",\"transport\":\"http\",\"connected\":false,\"tool_count\":0,\"error\":"
       "\"connect refused\"}]"},
      {"list_available_skills", "ok [\"b\",\"a\"]"},
  };
  // Each command runs four ways. A missing and a null connectionId both reach the active
  // connection, an unknown id fails at the lookup, and an integer fails earlier, while the
  // argument is read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(outcome(c.command), c.answer);
    EXPECT_EQ(outcome(c.command, {{"connectionId", nullptr}}), c.answer);
    EXPECT_EQ(outcome(c.command, {{"connectionId", "gone"}}),
              "error \"connection 'gone' not found or offline\"");
    EXPECT_EQ(outcome(c.command, {{"connectionId", 1}}),
              "error \"invalid args `connectionId` for command `" + c.command +
                  "`: invalid type: integer `1`, expected a string\"");
  }

  // An empty list is a success and answers [], whereas a failed request answers the connection's
  // message with no prefix added.
  remote->tools = std::vector<ToolSummary>{};
  EXPECT_EQ(outcome("list_available_tools"), "ok []");
  remote->skills = std::unexpected(CoreError::other("GET /api/skills failed: HTTP 500"));
  EXPECT_EQ(outcome("list_available_skills"), "error \"GET /api/skills failed: HTTP 500\"");
}

}  // namespace
}  // namespace tarnwick::commands::test
