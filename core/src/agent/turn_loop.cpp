/*
 * Runs one agent turn as a loop of model calls and tool calls. Each iteration fits the history
 * into the context budget, streams a reply to the sink and appends it; a reply with tool calls has
 * them checked together, run together and answered in the history, and the loop goes on, while one
 * without calls usually ends the turn. TurnHistory keeps the caller's history and the shared
 * copies in step, so messages must be appended through it. Waits for the model, the gate and the
 * tools are each raced against the turn's cancellation token. Results pass from the parallel
 * children to the loop through vectors sized beforehand, one element for each call.
 */
#include "agent/turn_loop.hpp"

#include <algorithm>
#include <exception>
#include <string_view>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "permission/permission.hpp"
#include "runtime/race.hpp"
#include "tool_api/arguments.hpp"

namespace tarnwick::agent {
namespace {

namespace asio = boost::asio;
using llm::SharedMessage;

constexpr std::string_view kInvalidArguments =
    "Error: the arguments of this call are not a valid JSON object, so it was not run.";
// Appended directly to kInvalidArguments, hence the leading space.
constexpr std::string_view kInvalidAtTokenLimit =
    " The reply reached the output token limit before the call was complete. Make the call again with smaller "
    "arguments, splitting the work across several calls.";
constexpr std::string_view kDenied = "Permission denied by user.";
constexpr std::string_view kCancelled = "Cancelled by user.";

// After a reported overflow the next request gets 3/4 of the failed one's
// estimate, at most twice per iteration.
constexpr double kOverflowShrink = 0.75;
// Two retries mean at most three requests in an iteration. If each one fills its budget, an
// estimate of 400000 bytes is followed by 300000 and then 225000.
constexpr unsigned kOverflowRetries = 2;
// Calibrated bytes per token stay within what real tokenizers give.
constexpr double kMinBytesPerToken = 1.0;
constexpr double kMaxBytesPerToken = 8.0;

// Owns copies of the strings, because the reply they come from is moved into the history before
// the calls are run.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// What the checks decided about one call.
enum class Verdict : std::uint8_t { invalid, allowed, denied };

// The content goes both into the finished event and into the tool result the model reads.
struct CallResult {
  std::string content;
  bool is_error = false;
};

// Tells an aborted asio operation from a real failure, so that callers can rethrow the first and
// turn the second into a result. The pointer must not be null, as std::rethrow_exception requires.
bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The caller's history and, beside it, the same messages as shared immutable
// copies, made once per turn: every fit and every model call shares these
// instead of copying the history. Every append goes to both and is reported.
class TurnHistory {
 public:
  // Reads the history once. A message pushed to the vector by other means during the turn would be
  // missing from the shared copies, and so from the requests.
  TurnHistory(std::vector<Message>& history, AgentEventSink& sink) : history_(history), sink_(sink) {
    shared_.reserve(history.size());
    for (const Message& message : history) shared_.push_back(std::make_shared<const Message>(message));
  }

  const std::vector<SharedMessage>& shared() const { return shared_; }

  // The message is moved into one shared object, copied once into the caller's history, and that
  // same object is then handed to the sink. Both vectors already hold it when the event is
  // emitted.
  void append(Message message) {
    auto shared = std::make_shared<const Message>(std::move(message));
    history_.push_back(*shared);
    shared_.push_back(shared);
    sink_.emit(AgentEvent::MessageAdded{std::move(shared)});
  }

 private:
  std::vector<Message>& history_;
  AgentEventSink& sink_;
  std::vector<SharedMessage> shared_;
};

// Whatever is not a TextDelta is read as a ThinkingDelta; std::get would throw for any other
// alternative. The event is not const because the sink may take its text.
void deliver(llm::StreamEvent& event, AgentEventSink& sink) {
  if (auto* text = std::get_if<llm::StreamEvent::TextDelta>(&event.value)) {
    sink.emit_delta(text->text, false);
  } else {
    sink.emit_delta(std::get<llm::StreamEvent::ThinkingDelta>(event.value).text, true);
  }
}

// Everything queued now, without suspending. (Not a coroutine: its event
// lives on the stack, where nothing moves it again.)
void deliver_queued(runtime::Receiver<llm::StreamEvent>& receiver, AgentEventSink& sink) {
  while (auto event = receiver.try_recv()) deliver(*event, sink);
}

// Hands each streamed piece to the sink as it arrives, and flushes the sink
// before each wait; ends once the call has dropped its sender and the queue
// is drained.
asio::awaitable<void> emit_stream(runtime::Receiver<llm::StreamEvent> receiver, AgentEventSink& sink) {
  for (;;) {
    // Draining before the flush groups the output: three pieces already queued give three
    // deliveries and one flush, not three flushes.
    deliver_queued(receiver, sink);
    sink.flush();
    auto event = co_await receiver.recv();
    // An empty event means that the sender is gone and nothing is left in the queue.
    if (!event) co_return;
    deliver(*event, sink);
  }
}

// One model call with its event channel. Completes once the call has ended
// and every event it sent has reached the sink; cancelling it abandons the
// call (its request is its own) and the channel.
asio::awaitable<Result<llm::LlmResponse>> stream_reply(std::shared_ptr<llm::LlmProvider> provider,
                                                       llm::ChatRequest request, AgentEventSink& sink) {
  using namespace asio::experimental::awaitable_operators;
  // The sender must be moved into the model call and not kept here: emit_stream ends only when the
  // sender is dropped, so a copy left in this frame would keep the && below waiting forever.
  auto [sender, receiver] = runtime::unbounded_channel<llm::StreamEvent>();
  // The && waits for both sides. emit_stream yields nothing, so the combined value is just the
  // model call's result. If one side throws, the other is cancelled.
  co_return co_await (provider->chat_stream(std::move(request), std::move(sender)) &&
                      emit_stream(std::move(receiver), sink));
}

// ---- Tool calls

asio::awaitable<void> check_one(std::shared_ptr<permission::PermissionGate> gate, permission::PermissionRequest request,
                                Verdict* verdict) {
  // Starts as a refusal, so a gate that throws before giving a decision ends as Verdict::denied.
  permission::PermissionDecision decision = permission::PermissionDecision::reject_once;
  try {
    decision = co_await gate->check(std::move(request));
  } catch (...) {
    // A gate that fails is a refusal; a cancelled check leaves no verdict.
    if (is_cancellation(std::current_exception())) throw;
  }
  *verdict = permission::allows(decision) ? Verdict::allowed : Verdict::denied;
}

// Every call's verdict: invalid arguments without asking, the others by the
// gate, all asked at once. Without a gate nothing is allowed.
asio::awaitable<void> decide_all(const std::vector<ToolCall>& calls, std::shared_ptr<permission::PermissionGate> gate,
                                 std::vector<Verdict>& verdicts) {
  // The children are spawned on the executor this coroutine runs on, and being deferred they don't
  // start until the group below launches them.
  auto executor = co_await asio::this_coro::executor;
  using Check = decltype(asio::co_spawn(executor, asio::awaitable<void>(), asio::deferred));
  std::vector<Check> checks;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!tools::is_valid_tool_arguments(calls[i].arguments)) {
      verdicts[i] = Verdict::invalid;
    } else if (!gate) {
      verdicts[i] = Verdict::denied;
    } else {
      permission::PermissionRequest request{calls[i].id, calls[i].name, calls[i].arguments, std::nullopt};
      // The child writes through a pointer into the vector, so verdicts must already have one
      // element for each call and must not be resized while the checks run.
      checks.push_back(asio::co_spawn(executor, check_one(gate, std::move(request), &verdicts[i]), asio::deferred));
    }
  }
  // No call needed the gate, so every verdict is already set.
  if (checks.empty()) co_return;
  // Children run on this coroutine's strand, so the sink and the verdicts
  // are touched from one strand only.
  co_await asio::experimental::make_parallel_group(std::move(checks))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

// Runs one call by its verdict and reports it finished. A result that comes
// in after the turn was cancelled is not kept: the call counts as cancelled.
asio::awaitable<void> run_one(const ToolCall& call, Verdict verdict, bool at_token_limit,
                              tools::ToolExecutorPtr executor, tools::ToolContext context, AgentEventSink& sink,
                              std::optional<CallResult>* slot) {
  CallResult result;
  switch (verdict) {
    case Verdict::invalid:
      result = {std::string(kInvalidArguments), true};
      // The hint is added only when the reply was cut off, since the likely cause is then a
      // truncated call and smaller arguments help.
      if (at_token_limit) result.content += kInvalidAtTokenLimit;
      break;
    case Verdict::denied:
      result = {std::string(kDenied), true};
      break;
    case Verdict::allowed: {
      // Copied first because the context is moved into execute below, while the token is still
      // needed after it.
      const runtime::CancellationToken cancel = context.cancel;
      // A starting value only: it is replaced by the tool's result or by the text of what it
      // threw, or else the exception leaves this function.
      Result<std::string> output = std::unexpected(CoreError::other("not run"));
      try {
        output = co_await executor->execute(call.name, call.arguments, std::move(context));
      } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        // A tool that throws has a bug; the model sees it as a failed call.
        output = std::unexpected(CoreError::join_error(JoinFailure::panicked(exception_text(std::current_exception()))));
      }
      // Returns with the slot empty and no event emitted; run_agent_turn fills empty slots with
      // the cancelled result and reports those calls itself.
      if (cancel.is_cancelled()) co_return;
      result = output ? CallResult{std::move(*output), false}
                      : CallResult{"Error: " + output.error().display(), true};
      break;
    }
  }
  // Truncated before both uses, so the event and the history carry the same text.
  result.content = context::truncate_tool_output(std::move(result.content));
  sink.emit(AgentEvent::ToolCallFinished{call.id, call.name, result.content, result.is_error});
  *slot = std::move(result);
}

asio::awaitable<void> run_all(const std::vector<ToolCall>& calls, const std::vector<Verdict>& verdicts,
                              bool at_token_limit, tools::ToolExecutorPtr executor,
                              const tools::ToolContext& context, AgentEventSink& sink,
                              std::vector<std::optional<CallResult>>& slots) {
  auto executor_of_turn = co_await asio::this_coro::executor;
  using Run = decltype(asio::co_spawn(executor_of_turn, asio::awaitable<void>(), asio::deferred));
  std::vector<Run> runs;
  runs.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Calls may finish in any order, but each writes only its own slot, so the results stay in
    // call order. The slots must not be resized while the children hold pointers to them.
    runs.push_back(asio::co_spawn(
        executor_of_turn, run_one(calls[i], verdicts[i], at_token_limit, executor, context, sink, &slots[i]),
        asio::deferred));
  }
  // The group's own results are dropped: what became of a call is read from its slot.
  co_await asio::experimental::make_parallel_group(std::move(runs))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

// Keeps the order of the reply's blocks, which is also the order in which results are appended
// later.
std::vector<ToolCall> tool_calls_of(const Message& reply) {
  std::vector<ToolCall> calls;
  for (const ContentBlock& block : reply.content) {
    if (const auto* use = std::get_if<ContentBlock::ToolUse>(&block.value))
      calls.push_back(ToolCall{use->id, use->name, use->arguments});
  }
  return calls;
}

// Joins the text blocks with nothing between them and skips other kinds, such as thinking; a reply
// without text gives an empty string.
std::string answer_text(const Message& reply) {
  std::string text;
  for (const ContentBlock& block : reply.content) {
    if (const auto* t = std::get_if<ContentBlock::Text>(&block.value)) text += t->text;
  }
  return text;
}

// Turns the provider's token count into a better size estimate for the next fit. With 300000
// estimated bytes and 100000 tokens the ratio is 3.0; 90000 bytes over 6000 tokens would give 15
// and is held at 8.0. A count of zero leaves the budget as it was, which also avoids dividing by
// zero.
void calibrate(context::ContextBudget& budget, const Usage& usage, std::uint64_t estimated_bytes) {
  const std::uint64_t tokens = usage.input_tokens + usage.cache_creation_tokens + usage.cache_read_tokens;
  if (tokens == 0) return;
  const double ratio = static_cast<double>(estimated_bytes) / static_cast<double>(tokens);
  budget.bytes_per_token = std::clamp(ratio, kMinBytesPerToken, kMaxBytesPerToken);
}

}  // namespace

// Moves the text into the event, so the caller must not rely on its contents afterwards.
void AgentEventSink::emit_delta(std::string& text, bool thinking) {
  if (thinking) {
    emit(AgentEvent(std::in_place_type<AgentEvent::ThinkingDelta>, std::move(text)));
  } else {
    emit(AgentEvent(std::in_place_type<AgentEvent::TextDelta>, std::move(text)));
  }
}

boost::asio::awaitable<Result<TurnOutcome>> run_agent_turn(std::shared_ptr<AgentEventSink> sink_owner,
                                                           std::shared_ptr<llm::LlmProvider> provider,
                                                           tools::ToolExecutorPtr executor, ProviderSettings settings,
                                                           std::shared_ptr<std::vector<Message>> history,
                                                           tools::ToolContext tool_context,
                                                           std::optional<context::PromptContext> prompt_context) {
  AgentEventSink& sink = *sink_owner;
  // Refers into this coroutine's own parameter, so tool_context must be passed on as a copy and
  // not moved away while the loop runs.
  const runtime::CancellationToken& cancel = tool_context.cancel;
  // Built once and shared by every request of the turn instead of being copied into each.
  const auto definitions = std::make_shared<const std::vector<llm::ToolDefinition>>(executor->definitions());
  const std::vector<Message> system =
      prompt_context ? context::build_system_prompt(*prompt_context, {}) : std::vector<Message>{};
  // The system messages built above serve only to size the budget; fit_context_window receives the
  // prompt context itself. The budget lives outside the loop, so its calibration and any shrinking
  // carry over to later iterations.
  context::ContextBudget budget = context::ContextBudget::make(settings.context_window, system, *definitions);
  const context::PromptContext* prompt = prompt_context ? &*prompt_context : nullptr;
  TurnHistory turn(*history, sink);

  std::string final_text;
  std::optional<Usage> usage;
  // Holds when the while condition ends the loop. With max_iterations at 0 no model call is made
  // and the turn ends with this value.
  TurnStop stop = TurnStop::MaxIterations;
  std::uint64_t iteration = 0;
  // Counts only iterations that got past the cancellation check: a turn cancelled at the top of
  // its third iteration reports 2.
  std::uint64_t started = 0;
  std::uint64_t last_omitted = 0;

  while (iteration < settings.max_iterations) {
    ++iteration;
    if (cancel.is_cancelled()) {
      stop = TurnStop::Cancelled;
      break;
    }
    started = iteration;
    sink.emit(AgentEvent::IterationStarted{iteration});

    // Fit and call, shrinking the budget after a reported overflow.
    std::optional<llm::LlmResponse> reply;
    std::uint64_t sent_bytes = 0;
    bool cancelled = false;
    for (unsigned retries = 0;;) {
      context::FittedRequest fitted = context::fit_context_window(turn.shared(), prompt, budget);
      // Reports trimming only when the number changes: omissions of 4, 4 and 6 messages in
      // successive fits give two events.
      if (fitted.omitted != 0 && fitted.omitted != last_omitted) {
        sink.emit(AgentEvent::ContextTrimmed{fitted.omitted});
        last_omitted = fitted.omitted;
      }
      llm::ChatRequest request{std::move(fitted.messages), definitions};
      auto call = stream_reply(provider, std::move(request), sink);
      auto raced = co_await runtime::until_cancelled(cancel, std::move(call));
      // An empty result means cancellation won the race. No reply is appended then, even if some
      // of its deltas have already reached the sink.
      if (!raced) {
        cancelled = true;
        break;
      }
      Result<llm::LlmResponse>& result = *raced;
      if (result) {
        reply = std::move(*result);
        sent_bytes = fitted.estimated_bytes;
        break;
      }
      const CoreError& error = result.error();
      // Only an overflow is worth another try with less history. Other errors end the turn at
      // once, leaving what was already appended in the caller's history.
      if (!error.is(CoreError::Kind::ContextOverflow)) co_return std::unexpected(std::move(result.error()));
      // Gives up when the retries are spent, or when the request held only the current turn and
      // there is no older history left to drop.
      if (retries == kOverflowRetries || fitted.current_turn_only) {
        co_return std::unexpected(CoreError::context_overflow(fmt::format(
            "the current turn alone doesn't fit in the model's context window; start a new session (provider said: {})",
            error.text())));
      }
      const auto shrunk = static_cast<std::uint64_t>(static_cast<double>(fitted.estimated_bytes) * kOverflowShrink);
      // Takes the smaller value so that an override left by an earlier overflow is never raised
      // again.
      budget.override_bytes = budget.override_bytes ? std::min(*budget.override_bytes, shrunk) : shrunk;
      ++retries;
    }
    if (cancelled) {
      stop = TurnStop::Cancelled;
      break;
    }

    // Compares the token count with the estimate of the request that succeeded, not of one that
    // overflowed.
    if (reply->usage) calibrate(budget, *reply->usage, sent_bytes);
    const std::optional<llm::StopReason> stop_reason = reply->stop_reason;
    const Message& message = reply->message;
    std::vector<ToolCall> calls = tool_calls_of(message);
    // Calls and text are copied out before the message is moved into the history on the next line.
    // Text beside tool calls is not taken as an answer.
    std::string text = calls.empty() ? answer_text(message) : std::string();
    turn.append(std::move(reply->message));
    if (reply->usage) {
      usage = reply->usage;
      sink.emit(AgentEvent::UsageUpdated{*usage});
    }

    if (calls.empty()) {
      // A later empty reply keeps the answer of an earlier paused one.
      if (!text.empty()) final_text = text;
      // A reply that gives no stop reason is treated as a normal end.
      const auto kind = stop_reason ? stop_reason->kind() : llm::StopReason::Kind::EndTurn;
      if (kind == llm::StopReason::Kind::MaxTokens) {
        stop = TurnStop::MaxTokens;
        break;
      }
      if (kind == llm::StopReason::Kind::Refusal) {
        stop = TurnStop::Refusal;
        break;
      }
      // The paused reply is already in the history, so the next request carries it. The pause uses
      // up an iteration like any other.
      if (kind == llm::StopReason::Kind::PauseTurn) continue;  // the model goes on from its paused reply
      stop = text.empty() ? TurnStop::EmptyResponse : TurnStop::EndTurn;
      break;
    }

    for (const ToolCall& call : calls) sink.emit(AgentEvent::ToolCallStarted{call.id, call.name, call.arguments});
    std::vector<std::optional<CallResult>> slots(calls.size());
    if (!cancel.is_cancelled()) {
      // Starts as denied, so that no call is allowed before a check has said so.
      std::vector<Verdict> verdicts(calls.size(), Verdict::denied);
      auto decide = decide_all(calls, tool_context.gate, verdicts);
      // Tools run only if every check finished before cancellation. Otherwise the slots stay empty
      // and the calls are closed as cancelled below.
      if (co_await runtime::until_cancelled(cancel, std::move(decide))) {
        const bool at_token_limit = stop_reason && stop_reason->is(llm::StopReason::Kind::MaxTokens);
        auto run = run_all(calls, verdicts, at_token_limit, executor, tool_context, sink, slots);
        (void)co_await runtime::until_cancelled(cancel, std::move(run));
      }
    }
    // Gives every started call exactly one result, in call order, whether or not it ran. Chat APIs
    // commonly refuse a history in which a tool call has no result, so this loop must also run
    // after a cancellation.
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (!slots[i]) {
        slots[i] = CallResult{std::string(kCancelled), true};
        sink.emit(AgentEvent::ToolCallFinished{calls[i].id, calls[i].name, slots[i]->content, true});
      }
      turn.append(Message{Role::tool,
                          {ContentBlock::ToolResult{calls[i].id, calls[i].name, std::move(slots[i]->content),
                                                    slots[i]->is_error}}});
    }
    // Checked after the results are appended, so that a cancelled turn still leaves a history that
    // can be continued.
    if (cancel.is_cancelled()) {
      stop = TurnStop::Cancelled;
      break;
    }
  }

  // The event gets a copy of the text, because the outcome below takes the string itself.
  sink.emit(AgentEvent::TurnFinished{final_text, started});
  co_return TurnOutcome{usage, std::move(final_text), started, stop};
}

}  // namespace tarnwick::agent
