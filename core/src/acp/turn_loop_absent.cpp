// Interim, built only while the turn loop's library is not part of the build:
// the runtime build links delegate_task, which runs turns, so the program
// needs the symbol. Every turn fails with this error.
#include "agent/turn_loop.hpp"

namespace tarnwick::agent {

boost::asio::awaitable<Result<TurnOutcome>> run_agent_turn(AgentEventSink&, std::shared_ptr<llm::LlmProvider>,
                                                           tools::ToolExecutorPtr, const ProviderSettings&,
                                                           std::vector<Message>&, const tools::ToolContext&,
                                                           std::optional<context::PromptContext>) {
  co_return std::unexpected(CoreError::other("the turn loop is not part of this build"));
}

}  // namespace tarnwick::agent
