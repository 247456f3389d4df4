// The turn loop's tests run it against real parts: a loopback model server
// playing scripted replies in the providers' own stream formats (through the
// real clients, retry wrapper included), the real tools in a temporary work
// directory, the real session permission gate with a scripted prompter (the
// user's side), and a sink that records every event.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/turn_loop.hpp"
#include "http/http_client.hpp"
#include "llm/factory.hpp"
#include "permission/permission.hpp"
#include "runtime/runtime.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/execute_command.hpp"
#include "tools/list_dir.hpp"
#include "tools/read_file.hpp"
#include "tool_api/registry.hpp"
#include "tools/write_file.hpp"

namespace tarnwick::agent::testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// ---- Scripted model replies

struct Call {
  std::string id;
  std::string name;
  std::string arguments;
};

// One chat-completions reply as the API streams it: reasoning pieces, then
// answer pieces, then the tool calls (arguments split in two chunks), the
// finish chunk, the usage chunk and "[DONE]".
struct OpenAiReply {
  std::vector<std::string> thinking;
  std::vector<std::string> text;
  std::vector<Call> calls;
  std::string finish = "stop";
  std::optional<std::uint64_t> prompt_tokens = 100;  // none: no usage chunk
  std::uint64_t completion_tokens = 10;

  std::string sse() const {
    std::string out;
    auto chunk = [&](Json choices, std::optional<Json> usage = std::nullopt) {
      Json c = {{"id", "chatcmpl-turn"},
                {"object", "chat.completion.chunk"},
                {"created", 1718000000},
                {"model", "m"},
                {"choices", std::move(choices)}};
      if (usage) c["usage"] = std::move(*usage);
      out += "data: " + c.dump() + "\n\n";
    };
    auto delta = [&](Json d) {
      chunk(Json::array({{{"index", 0}, {"delta", std::move(d)}, {"finish_reason", nullptr}}}));
    };
    delta({{"role", "assistant"}, {"content", nullptr}});
    for (const auto& piece : thinking) delta({{"content", nullptr}, {"reasoning_content", piece}});
    for (const auto& piece : text) delta({{"content", piece}});
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const std::string& args = calls[i].arguments;
      const std::size_t half = args.size() / 2;
      delta({{"tool_calls",
              Json::array({{{"index", i},
                            {"id", calls[i].id},
                            {"type", "function"},
                            {"function", {{"name", calls[i].name}, {"arguments", args.substr(0, half)}}}}})}});
      delta({{"tool_calls", Json::array({{{"index", i}, {"function", {{"arguments", args.substr(half)}}}}})}});
    }
    chunk(Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", finish}}}));
    if (prompt_tokens) {
      chunk(Json::array(), Json{{"prompt_tokens", *prompt_tokens},
                                {"completion_tokens", completion_tokens},
                                {"total_tokens", *prompt_tokens + completion_tokens}});
    }
    out += "data: [DONE]\n\n";
    return out;
  }

  operator test::Reply() const {  // NOLINT: a reply is what the script holds
    return std::move(test::Reply::event_stream().send(sse()));
  }
};

// One Messages API reply as the API streams it: its blocks in order, each
// {"text", text} or {"thinking", reasoning} (signed), then the stop reason.
struct AnthropicReply {
  std::vector<std::pair<std::string, std::string>> blocks;
  std::string stop = "end_turn";

  std::string sse() const {
    std::string out;
    auto event = [&](const char* name, Json data) {
      out += std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
    };
    event("message_start",
          {{"type", "message_start"},
           {"message",
            {{"id", "msg_turn"}, {"type", "message"}, {"role", "assistant"}, {"content", Json::array()},
             {"model", "m"}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
             {"usage", {{"input_tokens", 50}, {"output_tokens", 1}}}}}});
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const auto& [kind, text] = blocks[i];
      const bool thinking = kind == "thinking";
      event("content_block_start",
            {{"type", "content_block_start"},
             {"index", i},
             {"content_block", thinking ? Json{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}
                                        : Json{{"type", "text"}, {"text", ""}}}});
      event("content_block_delta",
            {{"type", "content_block_delta"},
             {"index", i},
             {"delta", thinking ? Json{{"type", "thinking_delta"}, {"thinking", text}}
                                : Json{{"type", "text_delta"}, {"text", text}}}});
      if (thinking) {
        event("content_block_delta", {{"type", "content_block_delta"},
                                      {"index", i},
                                      {"delta", {{"type", "signature_delta"}, {"signature", "c2ln"}}}});
      }
      event("content_block_stop", {{"type", "content_block_stop"}, {"index", i}});
    }
    event("message_delta", {{"type", "message_delta"},
                            {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                            {"usage", {{"output_tokens", 5}}}});
    event("message_stop", {{"type", "message_stop"}});
    return out;
  }

  operator test::Reply() const {  // NOLINT: a reply is what the script holds
    return std::move(test::Reply::event_stream().send(sse()));
  }
};

inline std::string read_fixture(const fs::path& relative) {
  std::ifstream in(test::source_dir() / relative, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + relative.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A recorded Messages API stream (tests/llm/streams/anthropic), its stop
// reason replaced when `stop` is given.
inline test::Reply anthropic_recorded(const std::string& name, std::optional<std::string> stop = std::nullopt) {
  std::string body = read_fixture(fs::path("tests/llm/streams/anthropic") / (name + ".sse"));
  if (stop) {
    const std::string from = R"("stop_reason":"end_turn")";
    body.replace(body.find(from), from.size(), R"("stop_reason":")" + *stop + "\"");
  }
  return std::move(test::Reply::event_stream().send(body));
}

// A reply that overflows the context window, as OpenAI words it.
inline const std::string kOverflowBody =
    R"({"error":{"message":"This model's maximum context length is 8192 tokens.","code":"context_length_exceeded"}})";

// ---- The user's side of permission requests

// Answers each request by its tool-call id (allow_once when not scripted);
// ids in `held` stay unanswered until the request is abandoned. Counts the
// requests still open, so a test can see that abandoned ones were dropped.
class ScriptedPrompter final : public permission::PermissionPrompter {
 public:
  boost::asio::awaitable<permission::PermissionDecision> request_permission(
      permission::PermissionRequest request) override {
    struct Open {
      std::atomic<int>& count;
      explicit Open(std::atomic<int>& c) : count(c) { ++count; }
      ~Open() { --count; }
    } open(open_);
    bool hold = false;
    permission::PermissionDecision decision = permission::PermissionDecision::allow_once;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(request.tool_call_id);
      hold = held.contains(request.tool_call_id);
      if (auto found = answers.find(request.tool_call_id); found != answers.end()) decision = found->second;
    }
    if (on_ask) on_ask(request);
    if (hold) co_await runtime::CancellationToken().cancelled();
    co_return decision;
  }

  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  int open() const { return open_.load(); }

  // Set before the turn.
  std::map<std::string, permission::PermissionDecision> answers;
  std::set<std::string> held;
  std::function<void(const permission::PermissionRequest&)> on_ask;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
  std::atomic<int> open_{0};
};

// ---- The sink

// One line per event, the form the expectations are written in.
inline std::string describe(const AgentEvent& event) {
  struct Describe {
    std::string operator()(const AgentEvent::IterationStarted& e) const {
      return "iteration " + std::to_string(e.iteration);
    }
    std::string operator()(const AgentEvent::ToolCallStarted& e) const {
      return "started " + e.id + " " + e.name + " " + e.arguments;
    }
    std::string operator()(const AgentEvent::ToolCallFinished& e) const {
      return "finished " + e.id + (e.is_error ? " error: " : ": ") + e.content;
    }
    std::string operator()(const AgentEvent::TextDelta& e) const { return "text " + e.text; }
    std::string operator()(const AgentEvent::ThinkingDelta& e) const { return "thinking " + e.text; }
    std::string operator()(const AgentEvent::UsageUpdated& e) const {
      return "usage " + std::to_string(e.usage.input_tokens) + "/" + std::to_string(e.usage.output_tokens);
    }
    std::string operator()(const AgentEvent::ContextTrimmed& e) const {
      return "trimmed " + std::to_string(e.omitted);
    }
    std::string operator()(const AgentEvent::TurnFinished& e) const {
      return "finished turn '" + e.text + "' " + std::to_string(e.iterations);
    }
    std::string operator()(const AgentEvent::MessageAdded& e) const {
      static constexpr const char* kRoles[] = {"system", "user", "assistant", "tool"};
      std::string line = std::string("message ") + kRoles[static_cast<int>(e.message->role)];
      for (const auto& block : e.message->content) {
        if (const auto* result = std::get_if<ContentBlock::ToolResult>(&block.value))
          line += " " + result->tool_call_id + (result->is_error ? " error" : "");
      }
      return line;
    }
  };
  return std::visit(Describe{}, event.value);
}

// Keeps every event; `on_event` (optional) sees each one as it is emitted,
// on the turn's task. `flushed_at` has the number of events at each flush.
class RecordingSink final : public AgentEventSink {
 public:
  void emit(AgentEvent event) override {
    if (on_event) on_event(event);
    events.push_back(std::move(event));
  }
  void flush() override { flushed_at.push_back(events.size()); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(describe(event));
    return out;
  }

  std::vector<AgentEvent> events;
  std::vector<std::size_t> flushed_at;
  std::function<void(const AgentEvent&)> on_event;
};

// ---- The fixture

inline Message user_text(std::string text) { return Message{Role::user, {ContentBlock::Text{std::move(text)}}}; }

class TurnTest : public ::testing::Test {
 protected:
  TurnTest() : work_(fs::canonical(temp_.path())) {
    env_.clear_proxies();
    http_ = *http::HttpClient::create(runtime_.executor(), http::HttpClientOptions{});
    auto registry = std::make_shared<tools::ToolRegistry>();
    registry->register_tool(std::make_shared<tools::ExecuteCommandTool>());
    registry->register_tool(std::make_shared<tools::ReadFileTool>());
    registry->register_tool(std::make_shared<tools::WriteFileTool>());
    registry->register_tool(std::make_shared<tools::ListDirTool>());
    executor_ = registry;
    use_provider(ProviderKind::OpenAi);
    history_.push_back(user_text("Hi"));
  }

  ~TurnTest() override { http_.reset(); }

  // The replies the model server plays, one per request, in order; a
  // request beyond the script is answered 400.
  void script(std::vector<test::Reply> replies) {
    std::lock_guard lock(state_->mutex);
    state_->replies.assign(replies.begin(), replies.end());
  }

  void use_provider(ProviderKind kind) {
    settings_.kind = kind;
    settings_.name = kind == ProviderKind::Anthropic ? "anthropic" : "openai";
    settings_.api_base = server_.url("/v1");
    settings_.api_key = "k";
    settings_.model = "m";
    settings_.max_tokens = 1024;
  }

  tools::ToolContext tool_context() {
    tools::ToolContext context;
    context.cancel = cancel_;
    context.gate = std::make_shared<permission::SessionPermissionGate>(prompter_, decisions_, executor_);
    context.work_dir = work_.string();
    context.cwd = work_.string();
    context.blocking = &runtime_.blocking_pool();
    return context;
  }

  Result<TurnOutcome> run(std::optional<context::PromptContext> prompt = std::nullopt) {
    auto provider = llm::build_provider_client(settings_, http_);
    // The fixture outlives the turn: the sink is lent to it, not shared.
    std::shared_ptr<AgentEventSink> sink(std::shared_ptr<void>(), &sink_);
    auto history = std::make_shared<std::vector<Message>>(std::move(history_));
    auto outcome = runtime_.block_on(
        run_agent_turn(std::move(sink), provider, executor_, settings_, history, tool_context(), std::move(prompt)));
    history_ = std::move(*history);
    return outcome;
  }

  // The bodies of the model requests made so far, parsed.
  std::vector<Json> request_bodies() const {
    std::vector<Json> out;
    for (const auto& request : server_.requests()) out.push_back(Json::parse(request.body));
    return out;
  }

  struct ServerState {
    std::mutex mutex;
    std::deque<test::Reply> replies;
  };

  runtime::Runtime runtime_{4};
  test::TempDir temp_;
  fs::path work_;
  test::ScopedEnv env_;
  std::shared_ptr<ServerState> state_ = std::make_shared<ServerState>();
  test::LoopbackServer server_{[state = state_](const test::ServerRequest&) {
    std::lock_guard lock(state->mutex);
    if (state->replies.empty()) return test::Reply::json(400, R"({"error":{"message":"no reply scripted"}})");
    test::Reply next = std::move(state->replies.front());
    state->replies.pop_front();
    return next;
  }};
  std::shared_ptr<http::HttpClient> http_;
  tools::ToolExecutorPtr executor_;
  std::shared_ptr<ScriptedPrompter> prompter_ = std::make_shared<ScriptedPrompter>();
  std::shared_ptr<permission::DecisionStore> decisions_ = std::make_shared<permission::DecisionStore>();
  runtime::CancellationToken cancel_;
  ProviderSettings settings_;
  RecordingSink sink_;
  std::vector<Message> history_;
};

}  // namespace tarnwick::agent::testing
