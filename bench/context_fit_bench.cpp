// Fits a 10,000-message history (text, tool calls, tool results, images)
// into a context window and compares the time per fit with one plain walk of
// the messages that reads every block's text (summing sizes), measured side
// by side. Goal: a fit within 3x of the walk. The history is held as the
// turn loop holds it, shared immutable messages, so a fit shares the kept
// messages instead of copying them.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "context/context.hpp"

using namespace tarnwick;

namespace {

std::vector<llm::SharedMessage> make_history(std::size_t count) {
  std::vector<Message> history;
  history.reserve(count);
  for (std::size_t i = 0; history.size() < count; ++i) {
    history.push_back(Message{Role::user, {ContentBlock::Text{fmt::format("question {} {}", i, std::string(200, 'q'))}}});
    if (i % 10 == 0)
      history.back().content.push_back(ContentBlock::Image{std::string(40000, 'i'), "image/png"});
    const std::string id = fmt::format("call_{}", i);
    history.push_back(Message{Role::assistant,
                              {ContentBlock::Text{std::string(300, 'a')},
                               ContentBlock::ToolUse{id, "read_file", R"({"path":"src/main.cpp"})", std::nullopt}}});
    history.push_back(
        Message{Role::tool, {ContentBlock::ToolResult{id, "read_file", std::string(4000, 'r'), false}}});
    history.push_back(Message{Role::assistant, {ContentBlock::Text{std::string(500, 'b')}}});
  }
  history.resize(count);
  std::vector<llm::SharedMessage> shared;
  shared.reserve(count);
  for (auto& message : history) shared.push_back(std::make_shared<const Message>(std::move(message)));
  return shared;
}

// The baseline: one pass over every message and block.
std::uint64_t walk(const std::vector<llm::SharedMessage>& history) {
  std::uint64_t total = 0;
  for (const auto& message : history) total += context::message_size(*message);
  return total;
}

template <class F>
double seconds_per_run(int runs, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) f();
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / runs;
}

}  // namespace

int main() {
  const auto history = make_history(10000);
  const std::uint64_t total = walk(history);
  context::PromptContext prompt{{{"git", "Use git."}}, std::string("A careful engineer.")};
  context::ContextBudget budget;
  budget.fixed_bytes = 5000;
  // A window that keeps roughly the last tenth of the history.
  budget.context_window = total / 10 / 4;

  volatile std::uint64_t sink = 0;
  const int runs = 50;
  double walk_time = 0, fit_time = 0;
  std::uint64_t omitted = 0;
  for (int round = 0; round < 3; ++round) {
    walk_time += seconds_per_run(runs, [&] { sink = sink + walk(history); });
    fit_time += seconds_per_run(runs, [&] {
      auto fitted = context::fit_context_window(history, &prompt, budget);
      omitted = fitted.omitted;
      sink = sink + fitted.messages.size();
    });
  }
  fmt::print("history: {} messages, {} bytes; fit keeps {} and omits {}\n", history.size(), total,
             history.size() - omitted, omitted);
  fmt::print("walk: {:.1f} us  fit: {:.1f} us  ratio fit/walk: {:.2f} (goal <= 3)\n", walk_time / 3 * 1e6,
             fit_time / 3 * 1e6, fit_time / walk_time);

  budget.context_window.reset();
  double whole_time = 0;
  for (int round = 0; round < 3; ++round)
    whole_time += seconds_per_run(10, [&] { sink = sink + context::fit_context_window(history, &prompt, budget).messages.size(); });
  fmt::print("no window (all 10000 shared): fit: {:.1f} us  ratio fit/walk: {:.2f}\n", whole_time / 3 * 1e6,
             whole_time / walk_time);
  return 0;
}
