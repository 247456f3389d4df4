// delegate_task: hands a self-contained task to a sub-agent, a second run of
// the turn loop with its own system prompt, a fresh history holding only the
// task, optionally another model and a restricted tool set. Only the
// sub-agent's final answer comes back, as the tool's result text.
//
// A sub-agent is one of the configured definitions (the `agents` directory),
// chosen by name, or an "inline" one described in the call. Sub-agents cannot
// delegate further: their tools come from a snapshot of the runtime's
// registry taken before `delegate_task` was registered. Their tool calls go
// through the calling turn's permission gate, labelled with the sub-agent's
// name, so they share the session's remembered decisions.
//
// Two kinds of object exist, both of this class:
// - the template, made once by the runtime build with the runtime's default
//   client and settings and registered in the runtime's registry (what
//   listings of the runtime's tools show);
// - the per-turn tool, made by the prompt driver for every prompt in mode
//   "code" from the template with the session's client and settings, and put
//   over the registry with an OverlayExecutor so it takes the registered
//   one's place for that turn.
//
// Thread safety: immutable once made; one object serves any number of
// concurrent calls, each of which builds and drops its own sub-agent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/turn_loop.hpp"
#include "config/app_config.hpp"
#include "config/provider_settings.hpp"
#include "config/subagents.hpp"
#include "json/schema.hpp"
#include "llm/factory.hpp"
#include "llm/provider.hpp"
#include "tool_api/tool.hpp"
#include "tool_api/tool_executor.hpp"

namespace tarnwick::delegate {

inline constexpr std::string_view kDelegateToolName = "delegate_task";

// The call's argument object. Members not listed are ignored; a member given
// twice fails the reading.
struct DelegateArgs {
  std::optional<std::string> agent;          // a configured subagent's name
  std::optional<std::string> system_prompt;  // an inline subagent's prompt
  std::string task;                          // required: all the sub-agent sees
  std::optional<std::string> model;          // inline only
  std::optional<std::string> provider;       // inline only; ignored without model
  std::optional<std::vector<std::string>> tools;  // inline only
  std::optional<std::uint64_t> max_iterations;    // inline only
};
constexpr auto json_schema(json::tag_t<DelegateArgs>) {
  return json::record<DelegateArgs>(
      "DelegateArgs", json::optional("agent", &DelegateArgs::agent),
      json::optional("system_prompt", &DelegateArgs::system_prompt),
      json::required("task", &DelegateArgs::task), json::optional("model", &DelegateArgs::model),
      json::optional("provider", &DelegateArgs::provider),
      json::optional("tools", &DelegateArgs::tools),
      json::optional("max_iterations", &DelegateArgs::max_iterations));
}

class DelegateTool final : public tools::Tool {
 public:
  // The template the runtime build registers.
  // - `subagents`: the configured definitions, in the loader's order;
  // - `config`: the configuration sub-agent models are resolved against (only
  //   its provider table, default provider and iteration limit are kept);
  // - `base`: what sub-agents run their tools on, a snapshot of the runtime's
  //   registry without delegate_task;
  // - `provider`, `settings`: the client and settings of the calling agent;
  // - `client_cache`: the runtime's HTTP clients, shared with every client a
  //   sub-agent on another model needs. Never null.
  DelegateTool(std::vector<SubagentDefinition> subagents, const AppConfig& config,
               tools::ToolExecutorPtr base, std::shared_ptr<llm::LlmProvider> provider,
               ProviderSettings settings, std::shared_ptr<llm::HttpClientMap> client_cache);

  // The tool of one turn: the template's subagents (copied), configuration,
  // base executor and HTTP-client cache, with the calling session's client
  // and settings. The prompt driver calls it for every prompt in mode "code"
  // with the runtime's registered tool as `template_tool`.
  DelegateTool(const DelegateTool& template_tool, std::shared_ptr<llm::LlmProvider> provider,
               ProviderSettings settings);

  // Name "delegate_task"; the description lists the subagents; the "agent"
  // property carries an "enum" of their names only when there are some.
  tools::ToolDefinition definition() const override;

  // Runs the chosen sub-agent's turn to its end and completes with its final
  // text, followed by a note when it stopped at a limit or did not finish
  // normally. Failures: ParseError "failed to parse arguments: {}";
  // ToolExecutionError for both or neither of `agent` and `system_prompt`
  // and for an unknown `agent`; the resolver's or client builder's error for
  // the sub-agent's model; the sub-agent turn's own error. Cancelling the
  // caller's token (shared with the sub-agent) ends the sub-agent's turn,
  // whose text then comes back as it stood.
  boost::asio::awaitable<Result<std::string>> call(std::string arguments,
                                                   tools::ToolContext context) const override;

  // The default {0, 0, other}.
  tools::ToolDescriptor descriptor() const override { return tools::default_tool_descriptor(); }

  const ProviderSettings& settings() const { return settings_; }
  const std::vector<SubagentDefinition>& subagents() const { return subagents_; }
  const tools::ToolExecutorPtr& base() const { return base_; }

 private:
  ProviderSettings settings_;
  std::vector<SubagentDefinition> subagents_;
  AppConfig config_;
  tools::ToolExecutorPtr base_;
  std::shared_ptr<llm::LlmProvider> provider_;
  std::shared_ptr<llm::HttpClientMap> client_cache_;
};

// The result text of a sub-agent's turn that did not fail: the text alone for
// EndTurn and Cancelled, with a note naming the sub-agent (and, at the
// iteration limit, the limit) for every other stop.
std::string subagent_result_text(const agent::TurnOutcome& outcome, std::string_view name,
                                 std::uint64_t max_iterations);

}  // namespace tarnwick::delegate
