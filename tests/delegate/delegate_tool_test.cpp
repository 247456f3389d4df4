// delegate_task without running a sub-agent: the definition the model sees,
// the argument rules and the result texts.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delegate/delegate_tool.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "tool_api/registry.hpp"

namespace tarnwick::delegate {
namespace {

using Json = nlohmann::ordered_json;

// The model, tools and limits keep their defaults, so a subagent made here adds no settings of its
// own.
SubagentDefinition subagent(std::string name, std::string description) {
  SubagentDefinition definition;
  definition.name = std::move(name);
  definition.description = std::move(description);
  definition.system_prompt = "You review.";
  return definition;
}

class DelegateToolTest : public ::testing::Test {
 protected:
  // Builds a tool over one provider with two models, an empty tool registry and a null pointer
  // before the settings. That is enough because the tests of this fixture look at the definition
  // or at calls refused before any model is asked. The provider and model names turn up again in
  // the expected error texts, so they have to change together.
  DelegateTool make(std::vector<SubagentDefinition> subagents) {
    AppConfig config;
    config.default_provider = "local";
    ProviderConfig entry;
    entry.api_base = "http://127.0.0.1:9/v1";
    entry.default_model = "small";
    entry.models = {"small", "large"};
    config.providers.emplace("local", entry);
    ProviderSettings settings;
    settings.name = "local";
    settings.model = "small";
    settings.max_iterations = 7;
    return DelegateTool(std::move(subagents), config, std::make_shared<tools::ToolRegistry>(), nullptr,
                        settings, std::make_shared<llm::HttpClientMap>(runtime.executor()));
  }

  // Runs the coroutine to its end on the fixture's runtime and hands back its result, so the tests
  // can stay ordinary functions. The default context has no permission gate or work directory,
  // which is enough for calls that end in an argument error.
  Result<std::string> call(const DelegateTool& tool, std::string arguments) {
    return runtime.block_on(tool.call(std::move(arguments), tools::ToolContext{}));
  }

  // Tools from make get clients tied to this runtime's executor, so the runtime has to outlive
  // them. It does, as each test keeps its tools in local variables that go before the fixture.
  runtime::Runtime runtime{2};
};

// Both definition tests put their own list after this shared start. It is compared in full, so any
// change to the wording the model reads has to be repeated here.
constexpr std::string_view kHead =
    "Delegate a self-contained task to a specialized subagent that runs independently with its own "
    "context, persona, and (optionally) its own model or restricted tool set. The subagent CANNOT "
    "see this conversation, so `task` must be a complete, standalone brief containing every detail "
    "it needs. Only its final answer is returned to you — its intermediate steps are not visible."
    "\n\nPick a pre-configured subagent by `agent` name, OR define an ephemeral one inline by "
    "providing `system_prompt` (with optional `tools`, `model`, `provider`, `max_iterations`). "
    "Inline subagents exist only for this one call and are not saved. Exactly one of `agent` or "
    "`system_prompt` is required.\n\nAvailable subagents:";

TEST_F(DelegateToolTest, DefinitionWithoutSubagents) {
  const auto definition = make({}).definition();
  EXPECT_EQ(definition.type, "function");
  EXPECT_EQ(definition.name, "delegate_task");
  EXPECT_EQ(definition.description,
            std::string(kHead) + "\n(none configured — define one inline via `system_prompt`)");
  // With no subagents configured, the agent property has no enum, because an empty list of choices
  // would allow no value. Only task is required by the schema; that exactly one of agent and
  // system_prompt is given is left to the call itself.
  const Json expected = json::read_value(R"({
    "type": "object",
    "properties": {
      "agent": {"type": "string", "description": "Name of a pre-configured subagent to delegate to. Mutually exclusive with `system_prompt`."},
      "system_prompt": {"type": "string", "description": "System prompt for an ephemeral inline subagent — its persona and instructions. Mutually exclusive with `agent`."},
      "tools": {"type": "array", "items": {"type": "string"}, "description": "Inline subagent only: restrict it to this set of tool names. Omitted = it inherits your full tool set."},
      "model": {"type": "string", "description": "Inline subagent only: run it on this model instead of yours."},
      "provider": {"type": "string", "description": "Inline subagent only: provider for `model`. Only used when `model` is also set."},
      "max_iterations": {"type": "integer", "description": "Inline subagent only: cap its agent-loop iterations."},
      "task": {"type": "string", "description": "A complete, self-contained description of the task. Include all context the subagent needs — it cannot see your conversation history."}
    },
    "required": ["task"]
  })").value();
  // Compared as text, so member order counts too.
  EXPECT_EQ(definition.parameters.dump(), expected.dump());
  EXPECT_EQ(make({}).descriptor(), tools::default_tool_descriptor());
}

TEST_F(DelegateToolTest, DefinitionListsSubagentsAndEnumeratesThem) {
  // One subagent has a description and one has none, which brings out the placeholder text in the
  // list.
  const auto definition = make({subagent("reviewer", "Reviews diffs."), subagent("tester", "")}).definition();
  EXPECT_EQ(definition.description, std::string(kHead) +
                                        "\n- `reviewer`: Reviews diffs."
                                        "\n- `tester`: (no description provided)");
  // The definition is const, and reading a key from a const JSON object requires that the key
  // exists, so both names have to be present in the schema.
  const Json& agent = definition.parameters["properties"]["agent"];
  // The names go in as an enum after the other members, in the order in which the subagents were
  // given.
  EXPECT_EQ(agent.dump(),
            R"({"type":"string","description":"Name of a pre-configured subagent to delegate to. )"
            R"(Mutually exclusive with `system_prompt`.","enum":["reviewer","tester"]})");
}

TEST_F(DelegateToolTest, ArgumentRules) {
  // Both subagents are valid, so each refusal below comes from the arguments and not from the
  // tool's setup.
  const DelegateTool tool = make({subagent("reviewer", ""), subagent("tester", "")});
  struct Case {
    std::string arguments;
    CoreError::Kind kind;
    std::string display;
  };
  // A missing task is noticed only at the closing brace, column 21, while a repeated one is
  // noticed at the end of its second key, column 20. A model alone does not make an inline
  // subagent, and names are compared with case, so Reviewer is not reviewer. The model huge gives
  // two different errors: without a provider it is searched for in all of them, and with provider
  // local it is checked against that provider's allowed list.
  const std::vector<Case> cases = {
      {R"({"agent": "reviewer"})", CoreError::Kind::ParseError,
       "Parse error: failed to parse arguments: missing field `task` at line 1 column 21"},
      {R"({"task": "a", "task": "b", "agent": "reviewer"})", CoreError::Kind::ParseError,
       "Parse error: failed to parse arguments: duplicate field `task` at line 1 column 20"},
      {R"({"task": "t", "agent": "reviewer", "system_prompt": "p"})", CoreError::Kind::ToolExecutionError,
       "Tool execution error: Provide either 'agent' (a pre-configured subagent) or 'system_prompt' (an "
       "inline one), not both."},
      {R"({"task": "t", "model": "large"})", CoreError::Kind::ToolExecutionError,
       "Tool execution error: Missing subagent: provide 'agent' (a pre-configured subagent) or "
       "'system_prompt' (an inline one)."},
      {R"({"task": "t", "agent": "Reviewer"})", CoreError::Kind::ToolExecutionError,
       "Tool execution error: Unknown subagent 'Reviewer'. Available subagents: reviewer, tester. "
       "Alternatively, define an inline subagent via 'system_prompt'."},
      // Resolution failures come back as the resolver made them.
      {R"({"task": "t", "system_prompt": "p", "model": "huge"})", CoreError::Kind::ConfigError,
       "Config error: Model 'huge' not found in any provider. Check the [providers] section in your "
       "config file."},
      {R"({"task": "t", "system_prompt": "p", "model": "small", "provider": "remote"})",
       CoreError::Kind::ConfigError,
       "Config error: Provider 'remote' not found in config. Available providers: local"},
      {R"({"task": "t", "system_prompt": "p", "model": "huge", "provider": "local"})",
       CoreError::Kind::ConfigError,
       "Config error: Model 'huge' is not allowed for provider 'local'. Allowed models: [small, large]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto result = call(tool, c.arguments);
    ASSERT_FALSE(result.has_value());
    // The kind is checked apart from the text, as callers can tell malformed arguments, refused
    // requests and configuration problems apart by it.
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().display(), c.display);
  }
  // With no subagents the list of names in the message is simply empty, which leaves the space and
  // the full stop next to each other.
  auto none = call(make({}), R"({"task": "t", "agent": "x"})");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(),
            "Tool execution error: Unknown subagent 'x'. Available subagents: . Alternatively, define an "
            "inline subagent via 'system_prompt'.");
}

TEST_F(DelegateToolTest, PerTurnToolKeepsTheTemplatesSubagentsAndBase) {
  const DelegateTool registered = make({subagent("reviewer", "Reviews diffs.")});
  ProviderSettings session;
  session.name = "local";
  session.model = "large";
  // A per-turn tool is built from the registered one plus the session's client and settings. Here
  // the session runs on large while the registered tool has small, so equal settings show that the
  // session's values win and were not taken from the template.
  const DelegateTool turn(registered, nullptr, session);
  EXPECT_EQ(turn.settings(), session);
  EXPECT_EQ(turn.subagents(), registered.subagents());
  EXPECT_EQ(turn.base(), registered.base());
  // The model must see the same definition whichever of the two tools is offered, since the
  // session's settings do not show in it.
  EXPECT_EQ(turn.definition(), registered.definition());
}

// The answer text comes first in every result, and a note follows only when the calling model
// should know that the answer may be cut short.
TEST(SubagentResultText, ByStop) {
  using agent::TurnStop;
  struct Case {
    TurnStop stop;
    std::string expected;
  };
  // A cancelled turn returns its text with no note, just like a normal end. Reaching the iteration
  // limit has its own wording with the limit in it, here 3, and the other three stops share one
  // sentence that ends in the reason.
  const std::vector<Case> cases = {
      {TurnStop::EndTurn, "done"},
      {TurnStop::Cancelled, "done"},
      {TurnStop::MaxIterations,
       "done\n\n[Note: subagent 'inline' reached its iteration limit (3) before finishing — this answer "
       "may be incomplete.]"},
      {TurnStop::MaxTokens,
       "done\n\n[Note: subagent 'inline' did not finish normally: the response was cut off at the output "
       "token limit (max_tokens).]"},
      {TurnStop::Refusal, "done\n\n[Note: subagent 'inline' did not finish normally: the model declined to respond.]"},
      {TurnStop::EmptyResponse,
       "done\n\n[Note: subagent 'inline' did not finish normally: the model returned an empty response.]"},
  };
  for (const auto& c : cases) {
    agent::TurnOutcome outcome;
    outcome.text = "done";
    outcome.stop = c.stop;
    // The name and the limit are passed in because the outcome itself does not carry them; inline
    // is the name used for subagents defined in the call.
    EXPECT_EQ(subagent_result_text(outcome, "inline", 3), c.expected);
  }
}

}  // namespace
}  // namespace tarnwick::delegate
