/*
 * Provides the callable that runs one prompt turn: it re-parses the ordered JSON prompt into the
 * generic form, converts it to message parts and awaits handle_prompt, whose result it passes on
 * unchanged.
 */
#include "acp/prompt_runner.hpp"

#include "prompt_turn/prompt_turn.hpp"

namespace tarnwick::acp {

PromptRunner turn_prompt_runner() {
  return [](Json prompt, std::string session_id, std::shared_ptr<RuntimeState> state,
            std::shared_ptr<prompt_turn::ClientLink> link) -> boost::asio::awaitable<Result<std::string>> {
    // The converter reads the generic JSON form.
    auto content = prompt_turn::prompt_to_message_parts(nlohmann::json::parse(prompt.dump()));
    co_return co_await prompt_turn::handle_prompt(std::move(content), std::move(session_id), std::move(state),
                                                  std::move(link));
  };
}

}  // namespace tarnwick::acp
