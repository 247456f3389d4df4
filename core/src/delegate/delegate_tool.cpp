/*
 * Presents delegate_task to the model and runs each call as a separate agent turn. definition
 * builds the description and parameter schema from the configured subagents. call goes through
 * fixed stages: read the arguments, choose or build a definition, settle model and client, narrow
 * the tools, wrap the permission gate, then run the turn and hand its outcome to
 * subagent_result_text. An error in an early stage returns before the turn starts. Choices made
 * for one call go into local copies, so the members stay as constructed.
 */
#include "delegate/delegate_tool.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "context/context.hpp"
#include "permission/permission.hpp"
#include "session/records.hpp"
#include "tool_api/arguments.hpp"
#include "tool_api/scoped_executor.hpp"

namespace tarnwick::delegate {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;

constexpr std::string_view kDescriptionHead =
    "Delegate a self-contained task to a specialized subagent that runs independently with its own "
    "context, persona, and (optionally) its own model or restricted tool set. The subagent CANNOT "
    "see this conversation, so `task` must be a complete, standalone brief containing every detail "
    "it needs. Only its final answer is returned to you — its intermediate steps are not "
    "visible.\n\nPick a pre-configured subagent by `agent` name, OR define an ephemeral one inline "
    "by providing `system_prompt` (with optional `tools`, `model`, `provider`, `max_iterations`). "
    "Inline subagents exist only for this one call and are not saved. Exactly one of `agent` or "
    "`system_prompt` is required.\n\nAvailable subagents:";

ordered_json string_property(std::string_view description) {
  ordered_json property = ordered_json::object();
  property["type"] = "string";
  property["description"] = description;
  return property;
}

// Only what resolving a sub-agent's provider and model reads.
AppConfig resolution_config(const AppConfig& config) {
  // Members not copied here keep their defaults, so a resolver that comes to read another one
  // needs it added here as well.
  AppConfig kept;
  kept.default_provider = config.default_provider;
  kept.max_iterations = config.max_iterations;
  kept.providers = config.providers;
  return kept;
}

// The definition an inline call describes; its iteration limit never exceeds
// the caller's.
SubagentDefinition inline_definition(DelegateArgs& args, const ProviderSettings& caller) {
  // Needs args.system_prompt to be set, which call checks first. Members are moved out of args,
  // but task stays for the history.
  SubagentDefinition definition;
  definition.name = "inline";
  definition.system_prompt = std::move(*args.system_prompt);
  definition.model = std::move(args.model);
  definition.provider = std::move(args.provider);
  definition.tools = std::move(args.tools);
  if (args.max_iterations) {
    // A request for 50 under a caller's limit of 20 becomes 20. An omitted limit stays unset, and
    // call then keeps the one in the settings.
    definition.max_iterations = std::min(*args.max_iterations, caller.max_iterations);
  }
  return definition;
}

}  // namespace

DelegateTool::DelegateTool(std::vector<SubagentDefinition> subagents, const AppConfig& config,
                           tools::ToolExecutorPtr base, std::shared_ptr<llm::LlmProvider> provider,
                           ProviderSettings settings,
                           std::shared_ptr<llm::HttpClientMap> client_cache)
    : settings_(std::move(settings)),
      subagents_(std::move(subagents)),
      config_(resolution_config(config)),
      base_(std::move(base)),
      provider_(std::move(provider)),
      client_cache_(std::move(client_cache)) {}

DelegateTool::DelegateTool(const DelegateTool& template_tool,
                           std::shared_ptr<llm::LlmProvider> provider, ProviderSettings settings)
    : settings_(std::move(settings)),
      subagents_(template_tool.subagents_),
      config_(template_tool.config_),
      base_(template_tool.base_),
      provider_(std::move(provider)),
      client_cache_(template_tool.client_cache_) {}

tools::ToolDefinition DelegateTool::definition() const {
  std::string description(kDescriptionHead);
  if (subagents_.empty()) {
    description += "\n(none configured — define one inline via `system_prompt`)";
  }
  for (const auto& subagent : subagents_) {
    description += fmt::format("\n- `{}`: {}", subagent.name,
                               subagent.description.empty() ? std::string_view("(no description provided)")
                                                            : std::string_view(subagent.description));
  }

  ordered_json agent = string_property(
      "Name of a pre-configured subagent to delegate to. Mutually exclusive with `system_prompt`.");
  // With no subagents the key is left out, since an empty "enum" would admit no value.
  if (!subagents_.empty()) {
    ordered_json names = ordered_json::array();
    for (const auto& subagent : subagents_) names.push_back(subagent.name);
    agent["enum"] = std::move(names);
  }
  ordered_json tools = ordered_json::object();
  tools["type"] = "array";
  // nlohmann reads the nested braces as one key and its value, so this is an object and not an
  // array.
  tools["items"] = ordered_json{{"type", "string"}};
  tools["description"] =
      "Inline subagent only: restrict it to this set of tool names. Omitted = it inherits your full "
      "tool set.";
  ordered_json max_iterations = ordered_json::object();
  max_iterations["type"] = "integer";
  max_iterations["description"] = "Inline subagent only: cap its agent-loop iterations.";

  ordered_json properties = ordered_json::object();
  properties["agent"] = std::move(agent);
  properties["system_prompt"] = string_property(
      "System prompt for an ephemeral inline subagent — its persona and instructions. Mutually "
      "exclusive with `agent`.");
  properties["tools"] = std::move(tools);
  properties["model"] = string_property("Inline subagent only: run it on this model instead of yours.");
  properties["provider"] = string_property(
      "Inline subagent only: provider for `model`. Only used when `model` is also set.");
  properties["max_iterations"] = std::move(max_iterations);
  properties["task"] = string_property(
      "A complete, self-contained description of the task. Include all context the subagent needs "
      "— it cannot see your conversation history.");

  ordered_json parameters = ordered_json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  // Just `task` is listed. That exactly one of `agent` and `system_prompt` must be given is told
  // in the description and enforced by call.
  parameters["required"] = ordered_json::array({"task"});
  return tools::make_tool_definition(std::string(kDelegateToolName), std::move(description),
                                     std::move(parameters));
}

// The arguments and context are taken by value, so they live in the coroutine's frame across the
// await.
asio::awaitable<Result<std::string>> DelegateTool::call(std::string arguments,
                                                        tools::ToolContext context) const {
  auto args = tools::read_arguments<DelegateArgs>(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));

  // Which sub-agent.
  SubagentDefinition definition;
  // Checked first, so that a named agent does not silently win over an inline prompt.
  if (args->agent && args->system_prompt) {
    co_return std::unexpected(CoreError::tool_execution_error(
        "Provide either 'agent' (a pre-configured subagent) or 'system_prompt' (an inline one), not "
        "both."));
  }
  if (args->agent) {
    // The name must match exactly; among duplicates the first in the list wins.
    auto found = std::ranges::find(subagents_, *args->agent, &SubagentDefinition::name);
    if (found == subagents_.end()) {
      std::vector<std::string_view> names;
      for (const auto& subagent : subagents_) names.push_back(subagent.name);
      co_return std::unexpected(CoreError::tool_execution_error(fmt::format(
          "Unknown subagent '{}'. Available subagents: {}. Alternatively, define an inline "
          "subagent via 'system_prompt'.",
          *args->agent, fmt::join(names, ", "))));
    }
    // A copy, because the stored list is shared by concurrent calls.
    definition = *found;
  } else if (args->system_prompt) {
    definition = inline_definition(*args, settings_);
  } else {
    co_return std::unexpected(CoreError::tool_execution_error(
        "Missing subagent: provide 'agent' (a pre-configured subagent) or 'system_prompt' (an "
        "inline one)."));
  }

  // Its model and client: the caller's unless it names another model.
  ProviderSettings settings = settings_;
  // This holds for configured and inline subagents alike: a provider without a model takes neither
  // branch, and the caller's settings stay.
  if (definition.model && definition.provider) {
    auto resolved = config_.resolve_provider_model(*definition.provider, *definition.model);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    settings = std::move(*resolved);
  } else if (definition.model) {
    auto resolved = llm::resolve_model(config_, *definition.model);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    settings = std::move(*resolved);
  }
  std::shared_ptr<llm::LlmProvider> client = provider_;
  // Only name and model are compared, so a definition that spells out the caller's own model keeps
  // the caller's client. A difference in timeout alone does not bring a new one.
  if (settings.name != settings_.name || settings.model != settings_.model) {
    auto http = llm::shared_http_client(*client_cache_, settings.timeout_secs);
    if (!http) co_return std::unexpected(std::move(http.error()));
    client = llm::build_provider_client(settings, std::move(*http));
  }
  // Comes after the model is settled, because a resolved model replaces settings whole, limit
  // included. An inline limit was already capped in inline_definition; a configured subagent's
  // applies as written.
  if (definition.max_iterations) settings.max_iterations = *definition.max_iterations;

  tools::ToolExecutorPtr executor = base_;
  // An absent list leaves the full base executor. A list that is present but empty still wraps it.
  if (definition.tools) {
    executor = std::make_shared<tools::ScopedExecutor>(*definition.tools, base_);
  }

  // Its own gate over the caller's, and the caller's context otherwise.
  tools::ToolContext sub_context = std::move(context);
  // The argument is evaluated before the assignment: the caller's gate moves into the new one,
  // which then takes its place in sub_context.
  sub_context.gate =
      std::make_shared<permission::SubagentPermissionGate>(definition.name, std::move(sub_context.gate));

  auto history = std::make_shared<std::vector<Message>>();
  history->push_back(Message{Role::user, {ContentBlock::Text{std::move(args->task)}}});
  context::PromptContext prompt;
  // The subagent's prompt takes the identity slot, and skills stay empty, so the caller's skills
  // are not passed on.
  prompt.identity = definition.system_prompt;

  // settings and definition are not moved from, because the closing note still reads the iteration
  // limit and the name after the turn.
  auto turn = agent::run_agent_turn(std::make_shared<agent::DiscardingSink>(), std::move(client), std::move(executor),
                                    settings, std::move(history), std::move(sub_context), std::move(prompt));
  auto outcome = co_await std::move(turn);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return subagent_result_text(*outcome, definition.name, settings.max_iterations);
}

std::string subagent_result_text(const agent::TurnOutcome& outcome, std::string_view name,
                                 std::uint64_t max_iterations) {
  std::string_view reason;
  // Three stops only set reason and share the note at the end. The iteration limit returns on its
  // own because its note carries the number.
  switch (outcome.stop) {
    case agent::TurnStop::EndTurn:
    case agent::TurnStop::Cancelled:
      return outcome.text;
    case agent::TurnStop::MaxIterations:
      return fmt::format(
          "{}\n\n[Note: subagent '{}' reached its iteration limit ({}) before finishing — this "
          "answer may be incomplete.]",
          outcome.text, name, max_iterations);
    case agent::TurnStop::MaxTokens:
      reason = "the response was cut off at the output token limit (max_tokens)";
      break;
    case agent::TurnStop::Refusal:
      reason = "the model declined to respond";
      break;
    case agent::TurnStop::EmptyResponse:
      reason = "the model returned an empty response";
      break;
  }
  // The text may be empty. A refusal without text then gives a result that opens with the blank
  // line and the note, so the caller still learns the reason.
  return fmt::format("{}\n\n[Note: subagent '{}' did not finish normally: {}.]", outcome.text, name,
                     reason);
}

}  // namespace tarnwick::delegate
