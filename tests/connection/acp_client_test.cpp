// Our ACP client against an agent the test plays by hand: raw message texts
// in, the client's raw answers out, so that broken input can be sent too.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection/acp_client.hpp"
#include "connection/acp_prompt.hpp"
#include "connection/session_table.hpp"
#include "json/json.hpp"
#include "recorded_events.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Json = nlohmann::ordered_json;

// The update is pasted in as it stands, so a caller may pass any JSON, sound or not. The session
// id is not escaped either and must need no escaping. Doubled braces are how fmt writes a literal
// one.
std::string update_text(std::string_view session, const std::string& update) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"session/update","params":{{"sessionId":"{}","update":{}}}}})",
                     session, update);
}

// Each test acts as the agent through send and next_message, and looks at the client's effects
// through events_, pending_ and channels_, which the client shares with the fixture.
class AcpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two channels are crossed: what the test puts into to_client comes out of client_in, and
    // what the client puts into client_out comes out of from_client. The test keeps the outer two
    // ends and the client's transport owns the inner two.
    auto [to_client, client_in] = runtime::unbounded_channel<std::string>();
    auto [client_out, from_client] = runtime::unbounded_channel<std::string>();
    to_client_.emplace(std::move(to_client));
    from_client_.emplace(std::move(from_client));
    // The client gets a plain pointer to events_, which must therefore stay alive while the client
    // can still report, but shared ownership of the other two tables.
    client_ = start_acp_client(rt_.executor(),
                               std::make_unique<jsonrpc::ChannelTransport>(std::move(client_in), std::move(client_out)),
                               AcpClientContext{.events = &events_,
                                                .connection_id = "c1",
                                                .pending_permissions = pending_,
                                                .update_channels = channels_});
  }
  void TearDown() override {
    // The shutdown has to be awaited while the runtime is still there to run it, so it happens
    // here and not in a destructor.
    rt_.block_on(client_->shutdown());
    client_.reset();
  }

  // A failed ASSERT returns only from this helper, not from the test that called it.
  void send(std::string text) { ASSERT_TRUE(to_client_->send(std::move(text))); }
  // The client's next message, read as JSON.
  awaitable<Json> next_message() {
    // There are two layers to look through: the outer one is empty when 30 seconds pass, the inner
    // one when the channel is closed. Both, and text that is not JSON, come back as null, so a
    // silent client fails a comparison instead of hanging the test.
    auto text = co_await runtime::with_timeout(runtime::Clock{}, std::chrono::seconds(30), from_client_->recv());
    if (!text || !*text) co_return Json();
    co_return json::read_value(**text).value_or(Json());
  }
  // Every message the client sent before it answers this ping has been
  // handled, notifications included.
  awaitable<void> barrier(int id) {
    // The id is a string such as "barrier1", so it can never match the numeric ids the tests give
    // their own requests.
    send(fmt::format(R"({{"jsonrpc":"2.0","id":"barrier{}","method":"ping"}})", id));
    for (;;) {
      Json message = co_await next_message();
      // Messages read before the ping's answer are thrown away, so no reply a test still wants may
      // be on its way when it calls this. A null ends the loop too; otherwise a closed client
      // would keep it spinning.
      if (message.is_null() || message.value("id", Json()) == fmt::format("barrier{}", id)) co_return;
    }
  }

  test::RecordedEvents events_;  // outlives the runtime
  std::shared_ptr<PendingPermissions> pending_ = std::make_shared<PendingPermissions>();
  std::shared_ptr<UpdateChannels> channels_ = std::make_shared<UpdateChannels>();
  // Members are destroyed in reverse order, so the runtime goes before the tables and the event
  // record its tasks may use.
  runtime::Runtime rt_{2};
  std::optional<runtime::Sender<std::string>> to_client_;
  std::optional<runtime::Receiver<std::string>> from_client_;
  std::shared_ptr<jsonrpc::Connection> client_;
};

TEST_F(AcpClient, PermissionRequestsBecomeEventsAndWaitForTheAnswer) {
  // An id of the form "subagent:NAME:REST" yields the subagent's name, and the title then loses a
  // matching "(subagent 'NAME')" ending. "subagent:nocolon" lacks the second colon, so it names no
  // subagent and its title stays whole. "subagent::c3" has an empty name, which is not the same as
  // null. A missing title becomes "tool", and a missing rawInput becomes null.
  struct Case {
    // Literals opened with R"j( contain a parenthesis followed by a quote, which would end a plain
    // raw string too early.
    const char* tool_call;  // the request's "toolCall"
    const char* payload;    // the event's payload after "session_id"
    std::optional<PermissionDecision> answer;  // none: the entry's sender is dropped
    // The option id expected in the reply. Where no decision is ever given it must be
    // "reject_once", so a lost answer never counts as consent.
    const char* option;
  } cases[] = {
      {R"j({"toolCallId":"subagent:researcher:c1","title":"read_file (subagent 'researcher')","rawInput":{"path":"a"}})j",
       R"("tool_call_id":"subagent:researcher:c1","tool_name":"read_file","subagent":"researcher","input":{"path":"a"}})",
       PermissionDecision::allow_once, "allow_once"},
      {R"({"toolCallId":"subagent:researcher:c2","title":"read_file"})",
       R"("tool_call_id":"subagent:researcher:c2","tool_name":"read_file","subagent":"researcher","input":null})",
       PermissionDecision::reject_always, "reject_always"},
      {R"j({"toolCallId":"subagent:nocolon","title":"x (subagent 'nocolon')"})j",
       R"j("tool_call_id":"subagent:nocolon","tool_name":"x (subagent 'nocolon')","subagent":null,"input":null})j",
       PermissionDecision::allow_always, "allow_always"},
      {R"j({"toolCallId":"subagent::c3","title":"t (subagent '')"})j",
       R"("tool_call_id":"subagent::c3","tool_name":"t","subagent":"","input":null})", std::nullopt, "reject_once"},
      // A session no stream knows: still asked, still answered.
      {R"({"toolCallId":"plain"})",
       R"("tool_call_id":"plain","tool_name":"tool","subagent":null,"input":null})", PermissionDecision::reject_once,
       "reject_once"},
  };
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    // The lambda captures by reference, which holds because block_on does not return before the
    // coroutine has finished. Each case is thus completed before the next request is sent.
    rt_.block_on([&]() -> awaitable<void> {
      send(fmt::format(
          R"({{"jsonrpc":"2.0","id":{},"method":"session/request_permission","params":{{"sessionId":"s{}","toolCall":{},"options":[]}}}})",
          id, id, c.tool_call));
      // Answering has to wait for this event: the test relies on the pending entry being in place
      // once the event is out.
      test::Event event = co_await events_.next("permission:request");
      EXPECT_EQ(event.payload, fmt::format(R"({{"connection_id":"c1","session_id":"s{}",{})", id, c.payload));
      // Updates keep flowing while the request waits.
      co_await barrier(id);
      const std::string tool_call_id = json::read_value(event.payload).value()["tool_call_id"];
      if (c.answer) {
        EXPECT_TRUE(pending_->respond(tool_call_id, *c.answer).has_value());
      } else {
        // The client works on the same map from the runtime, so it is changed only under its
        // mutex. Erasing the entry destroys the sender, and the waiting request sees that no
        // decision can come any more.
        std::lock_guard lock(pending_->mutex);
        pending_->senders.erase(tool_call_id);
      }
      Json answer = co_await next_message();
      EXPECT_EQ(answer["id"], id);
      EXPECT_EQ(answer["result"].dump(), fmt::format(R"({{"outcome":{{"outcome":"selected","optionId":"{}"}}}})", c.option));
      // Answered and cleaned up: a second answer finds nothing.
      auto again = pending_->respond(tool_call_id, PermissionDecision::allow_once);
      EXPECT_FALSE(again.has_value());
      // An ASSERT cannot be used in a coroutine, since it expands to a plain return. This line
      // keeps error() from being read from a result that succeeded.
      if (again) co_return;
      EXPECT_EQ(again.error().display(), "no pending permission request " + tool_call_id);
    }());
  }
}

TEST_F(AcpClient, RefusesWhatItDoesNotServeAndSurvivesBrokenInput) {
  // Replies are compared as whole texts. The JSON type keeps keys in the order received, so the
  // order in which the client writes them counts as well.
  struct Case {
    std::string sent;
    std::string answer;  // the reply's "error", with its id
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"fs/read_text_file","params":{"sessionId":"s","path":"/etc/passwd"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"fs/write_text_file","params":{"sessionId":"s","path":"/tmp/x","content":"x"}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"terminal/create","params":{}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"session/request_permission","params":{"sessionId":"s"}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid params","data":"expected a \"sessionId\" and a \"toolCall\" with a \"toolCallId\""}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"session/request_permission","params":[1]})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params","data":"expected a \"sessionId\" and a \"toolCall\" with a \"toolCallId\""}})"},
  };
  rt_.block_on([&]() -> awaitable<void> {
    for (const Case& c : cases) {
      send(c.sent);
      Json answer = co_await next_message();
      EXPECT_EQ(answer.dump(), c.answer);
    }
    // Not JSON, and a response to nothing: answered or reported, never fatal.
    send("{not json");
    Json answer = co_await next_message();
    // -32700 is JSON-RPC's code for a parse error.
    EXPECT_EQ(answer["error"]["code"], -32700);
    // No call with id 77 was ever made. A stray response gets no reply of its own, so the test
    // cannot wait for one and uses the barrier to know it was handled.
    send(R"({"jsonrpc":"2.0","id":77,"result":{}})");
    co_await barrier(1);
    EXPECT_FALSE(client_->is_closed());
  }());
  // The two malformed permission requests were refused before any event went out, so nobody is
  // asked about a request that cannot be answered.
  EXPECT_TRUE(events_.all().empty());
}

TEST_F(AcpClient, UpdatesGoToTheirSessionsStreamOnly) {
  // Only s1 has a stream. It must be registered before the first update is sent, because an update
  // for an unknown session is not kept for later.
  auto stream = SessionStream::register_in(channels_, "s1");
  rt_.block_on([&]() -> awaitable<void> {
    // Of the six messages only this one may arrive. The others fail one by one on an unknown
    // session, an unknown kind, an update that is not an object, a missing session id and a
    // foreign method.
    send(update_text("s1", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}})"));
    send(update_text("s2", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"lost"}})"));
    send(update_text("s1", R"({"sessionUpdate":"bogus_kind"})"));
    send(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":"not an object"}})");
    send(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{}}})");
    send(R"({"jsonrpc":"2.0","method":"other/notification","params":{"sessionId":"s1","update":{}}})");
    // Without the barrier an empty queue below could simply mean that the updates had not been
    // handled yet.
    co_await barrier(1);
  }());
  std::vector<StreamUpdate> got;
  while (auto item = stream.receiver().try_recv()) got.push_back(std::get<StreamUpdate>(*item));
  // The kind the page does not show is dropped on arrival.
  EXPECT_EQ(got, (std::vector<StreamUpdate>{{StreamUpdate::Chunk{"a", false}}}));
}

// The chunks the agent streams are read straight from the text; every other
// spelling of the same update takes the general road to the same result.
TEST(SessionUpdate, ChunksAreReadTheSameByEitherRoad) {
  struct Case {
    std::string params;
    // Empty where no chunk can be made: another kind, an image, no content, no session id, or
    // params that are not an object.
    std::optional<StreamUpdate> update;  // for session "s"
  } cases[] = {
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"plain"}}})",
       StreamUpdate{StreamUpdate::Chunk{"plain", false}}},
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"r","_meta":{"kind":"thinking"}}}})",
       StreamUpdate{StreamUpdate::Chunk{"r", true}}},
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"q\"\\\n\u00e9\ud83d\ude00"}}})",
       StreamUpdate{StreamUpdate::Chunk{"q\"\\\n\u00e9\U0001F600", false}}},
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\\"}}})",
       StreamUpdate{StreamUpdate::Chunk{"\\", false}}},
      {R"({ "sessionId": "s", "update": {"content": {"text": "spaced", "type": "text"}, "sessionUpdate": "agent_message_chunk"}})",
       StreamUpdate{StreamUpdate::Chunk{"spaced", false}}},
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"m","_meta":{"kind":"thinking","x":1}}}})",
       StreamUpdate{StreamUpdate::Chunk{"m", true}}},
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"m"},"_meta":{"kind":"thinking"}}})",
       StreamUpdate{StreamUpdate::Chunk{"m", false}}},
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"t","_meta":{"kind":"Thinking"}}}})",
       StreamUpdate{StreamUpdate::Chunk{"t", false}}},
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"no"}}})",
       std::nullopt},
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x","mimeType":"image/png"}}})",
       std::nullopt},
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk"}})", std::nullopt},
      {R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_session_update(c.params);
    EXPECT_EQ(read.has_value(), c.update.has_value()) << c.params;
    // A mismatch in presence was already reported above; going on would read an empty value.
    if (!read || !c.update) continue;
    EXPECT_EQ(read->first, "s");
    EXPECT_EQ(read->second, *c.update) << c.params;
  }
}

// A whole turn: the prompt the agent receives, the updates the callback
// gets, and the answer's outcome.
TEST_F(AcpClient, PromptTurnHandsOnConvertibleUpdatesInOrder) {
  auto table = SessionTable::create();
  table->activate(SessionStream::register_in(channels_, "s1"));
  // Filled by the callback during the turn and read only after the turn was joined and block_on
  // returned.
  std::vector<StreamUpdate> seen;
  auto outcome = rt_.block_on(runtime::task_scope([&](runtime::TaskGroup& tasks) -> awaitable<PromptOutcome> {
    // Taking moves the stream out of the table for the length of the turn, and its absence is what
    // makes the second take fail.
    auto taken = table->take("s1");
    EXPECT_TRUE(taken.has_value());
    // A second prompt while the first runs: refused at once.
    auto second = table->take("s1");
    EXPECT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(),
              "session s1 not active — call activate_session first (or a prompt is already running)");
    EXPECT_TRUE(table->is_prompting("s1"));
    // Spawned, not awaited, because the turn cannot end until this same coroutine plays the
    // agent's part below. The stream is handed over with it. With an empty text the prompt carries
    // the image alone.
    auto turn = tasks.spawn(prompt_session(client_, std::move(*taken), "s1", "", {{"aGk=", "image/png"}},
                                           [&](StreamUpdate update) { seen.push_back(std::move(update)); }));
    Json request = co_await next_message();
    EXPECT_EQ(request["method"], "session/prompt");
    EXPECT_EQ(request["params"].dump(), R"({"sessionId":"s1","prompt":[{"type":"image","data":"aGk=","mimeType":"image/png"}]})");
    // Eleven updates go out and six are expected back. The image, the thought, the user's message,
    // the plan and the unknown kind are skipped without ending the turn.
    for (const char* update : {
             R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"r","_meta":{"kind":"thinking"}}})",
             R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"},"_meta":{"kind":"thinking"}})",
             R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"b","_meta":{"kind":"Thinking"}}})",
             R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x","mimeType":"image/png"}})",
             R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"no"}})",
             R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"no"}})",
             R"({"sessionUpdate":"plan","entries":[]})",
             R"j({"sessionUpdate":"tool_call","toolCallId":"t1","title":"read_file (subagent 'r')","rawInput":{"path":"a"}})j",
             R"({"sessionUpdate":"tool_call_update","toolCallId":"t1"})",
             R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":"text"})",
             R"({"sessionUpdate":"no_such_kind","toolCallId":"t1"})",
         }) {
      send(update_text("s1", update));
    }
    // The client chose the request's id, so it is copied from the request. The answer follows
    // right behind the updates, and the turn must still hand on every convertible one before it
    // ends.
    send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"stopReason":"max_tokens"}}}})", request["id"].dump()));
    auto result = co_await turn.join();
    // The join has its own failure, separate from the prompt's outcome; it is turned into a failed
    // outcome so that the check after the scope reports it.
    co_return result ? std::move(*result) : PromptOutcome(std::unexpected(result.error()));
  }));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "the response was cut off at the output token limit (max_tokens)");
  // A title is passed on whole, with its subagent ending. An update without a status shows
  // "unknown", and its output is absent, not null.
  const std::vector<StreamUpdate> expected{
      {StreamUpdate::Chunk{"r", true}},
      {StreamUpdate::Chunk{"a", false}},
      {StreamUpdate::Chunk{"b", false}},
      {StreamUpdate::ToolCall{"t1", "read_file (subagent 'r')", Json{{"path", "a"}}}},
      {StreamUpdate::ToolUpdate{"t1", "unknown", std::nullopt}},
      {StreamUpdate::ToolUpdate{"t1", "completed", Json("text")}},
  };
  EXPECT_EQ(seen, expected);
  // The stream is back: the session can be prompted again.
  EXPECT_FALSE(table->is_prompting("s1"));
  EXPECT_TRUE(table->has_stream("s1"));
}

TEST(PromptOutcome, FromTheAnswer) {
  // A null argument leaves the error's data unset, which is how the plain "Internal error" case is
  // made.
  auto remote = [](Json data) {
    jsonrpc::Error error{-32603, "Internal error", std::nullopt};
    if (!data.is_null()) error.data = std::move(data);
    return jsonrpc::CallResult(std::unexpected(jsonrpc::CallError::remote(std::move(error))));
  };
  auto stop = [](const char* reason) {
    return jsonrpc::CallResult(jsonrpc::RawJson::from_value(Json{{"stopReason", reason}}));
  };
  // The lock error is recognised only when its data is complete. The two altered copies, with a
  // pid of -1 and without a host, must fall back to the general error, which shows the data as
  // indented JSON so that nothing is lost.
  const Json locked{{"kind", "session_locked"}, {"session_id", "s"}, {"pid", 42}, {"host", "box"}};
  Json negative = locked;
  negative["pid"] = -1;
  Json no_host = locked;
  no_host.erase("host");
  struct Case {
    jsonrpc::CallResult answer;
    // An outcome is either an error or an optional notice, and both are flattened into one text
    // here. "end_turn" and "cancelled" are ordinary endings, so they succeed without a notice.
    std::string shown;  // the notice, "-" for none, or the error's display text
  } cases[] = {
      {stop("end_turn"), "-"},
      {stop("cancelled"), "-"},
      {stop("max_tokens"), "the response was cut off at the output token limit (max_tokens)"},
      {stop("max_turn_requests"), "stopped at the iteration limit (max_iterations) before finishing"},
      {stop("refusal"), "the model declined to respond"},
      {remote(locked), CoreError::session_locked("s", 42, "box").display()},
      {remote(negative), "Internal error: {\n  \"kind\": \"session_locked\",\n  \"session_id\": \"s\",\n  \"pid\": -1,\n  \"host\": \"box\"\n}"},
      {remote(no_host), "Internal error: {\n  \"kind\": \"session_locked\",\n  \"session_id\": \"s\",\n  \"pid\": 42\n}"},
      {remote(Json("text")), "Internal error: \"text\""},
      {remote(Json()), "Internal error"},
      {jsonrpc::CallResult(std::unexpected(jsonrpc::CallError::local(jsonrpc::CallError::Kind::closed, "connection closed: gone"))),
       "connection closed: gone"},
  };
  for (const Case& c : cases) {
    PromptOutcome outcome = prompt_outcome(c.answer);
    const std::string shown = outcome ? outcome->value_or("-") : outcome.error().display();
    EXPECT_EQ(shown, c.shown);
    if (!outcome) {
      // The expected kind is worked out from the text: only the complete lock data produces
      // SessionLocked, and every other error is Other.
      EXPECT_TRUE(outcome.error().is(c.shown == CoreError::session_locked("s", 42, "box").display()
                                         ? CoreError::Kind::SessionLocked
                                         : CoreError::Kind::Other));
    }
  }
}

TEST(PromptParams, TextThenImagesAndNothingForEmpty) {
  // An empty text adds no text block at all, so the prompt array may be empty.
  EXPECT_EQ(prompt_params("s", "", {}), R"({"sessionId":"s","prompt":[]})");
  // The text comes first and the images follow in the order given. Quotes in the text must be
  // escaped, as the result is compared as raw JSON.
  EXPECT_EQ(prompt_params("s", "hi \"you\"", {{"AA", "image/png"}, {"BB", "image/jpeg"}}),
            R"({"sessionId":"s","prompt":[{"type":"text","text":"hi \"you\""},)"
            R"({"type":"image","data":"AA","mimeType":"image/png"},{"type":"image","data":"BB","mimeType":"image/jpeg"}]})");
}

TEST(SessionTable, StreamsAreToldApartByIdentity) {
  auto channels = std::make_shared<UpdateChannels>();
  auto first = SessionStream::register_in(channels, "s");
  // A second owner of the first sender. While it is held, the next registration's sender cannot be
  // allocated at the same address, so the pointer comparison below means something.
  auto first_sender = channels->senders.at("s");
  (void)first_sender->send(SessionItem(StreamUpdate{StreamUpdate::Chunk{"queued", false}}));
  auto second = SessionStream::register_in(channels, "s");
  EXPECT_NE(channels->senders.at("s"), first_sender);
  // Given up before the first stream is destroyed, so that the test itself does not keep that
  // sender alive.
  first_sender.reset();
  {
    // Dropping the first leaves the second's entry in place.
    SessionStream doomed = std::move(first);
  }
  // ASSERT, because at() would throw if the entry had gone. A removal by session name alone would
  // have taken the second's entry along with the first.
  ASSERT_EQ(channels->senders.count("s"), 1u);
  (void)channels->senders.at("s")->send(SessionItem(StreamUpdate{StreamUpdate::Chunk{"for second", false}}));
  // The first item is the one sent just now. "queued" went to the first stream's own channel and
  // does not move to its successor.
  auto item = second.receiver().try_recv();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(std::get<StreamUpdate>(*item), (StreamUpdate{StreamUpdate::Chunk{"for second", false}}));
  // The right-hand side is registered first, and only then does the assignment destroy the old
  // stream, which removes its "s" entry.
  second = SessionStream::register_in(channels, "other");
  EXPECT_EQ(channels->senders.count("s"), 0u);  // the old second went with the assignment
}

TEST(SessionTable, AWithdrawnRegistrationGivesTheRouteBackWhileItsOwnerLives) {
  auto channels = std::make_shared<UpdateChannels>();
  auto first = SessionStream::register_in(channels, "s");
  // The new registration takes over the route for "s" and is withdrawn at once. Its predecessor is
  // still alive, so the route returns to it.
  std::move(SessionStream::register_in(channels, "s")).withdraw();
  ASSERT_EQ(channels->senders.count("s"), 1u);
  (void)channels->senders.at("s")->send(SessionItem(StreamUpdate{StreamUpdate::Chunk{"for first", false}}));
  // Finding the entry again is not enough; the item must come out of the first stream's receiver
  // to show where the route leads.
  auto item = first.receiver().try_recv();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(std::get<StreamUpdate>(*item), (StreamUpdate{StreamUpdate::Chunk{"for first", false}}));

  // The stream it replaced is gone meanwhile: nothing is routed back to it.
  auto later = SessionStream::register_in(channels, "s");
  { SessionStream gone = std::move(first); }
  // The first stream was destroyed while the later one held the route, so there is nobody to give
  // it back to and the entry is removed.
  std::move(later).withdraw();
  EXPECT_EQ(channels->senders.count("s"), 0u);
}

TEST(SessionTable, ActivateClearAndTheRestartGeneration) {
  auto channels = std::make_shared<UpdateChannels>();
  auto table = SessionTable::create();
  // Clearing counts as a restart even when the table is empty, so the generation goes up to 1.
  table->clear();  // with nothing in it
  EXPECT_EQ(table->generation(), 1u);
  table->activate(SessionStream::register_in(channels, "a"));
  table->activate(SessionStream::register_in(channels, "a"));  // replaces; the new one stays registered
  EXPECT_EQ(table->stream_count(), 1u);
  EXPECT_EQ(channels->senders.size(), 1u);
  table->activate(SessionStream::register_in(channels, "b"));
  // Declared outside the block so that the token outlives the taken stream and can be checked
  // after it.
  std::optional<runtime::CancellationToken> turn_end;
  {
    auto taken = table->take("a");
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(table->is_prompting("a"));
    turn_end = table->turn_end("a");
    ASSERT_TRUE(turn_end.has_value());
    EXPECT_FALSE(turn_end->is_cancelled());
    // "b" has a stream but no running turn, so it has no token to offer.
    EXPECT_FALSE(table->turn_end("b").has_value());
    // This drops the idle stream of "b" together with its route. The stream of "a" belongs to the
    // turn at this moment, so it keeps its route and still counts as prompting.
    table->clear();  // a restart during the turn
    EXPECT_EQ(table->stream_count(), 0u);
    EXPECT_TRUE(table->is_prompting("a"));
    EXPECT_EQ(channels->senders.size(), 1u);  // only the taken one
  }
  // Not put back: the session needs loading again.
  EXPECT_FALSE(table->is_prompting("a"));
  // Leaving the block destroyed the taken stream, which ends the turn and cancels the token handed
  // out earlier.
  EXPECT_TRUE(turn_end->is_cancelled()) << "the turn's end is told";
  EXPECT_FALSE(table->has_stream("a"));
  EXPECT_TRUE(channels->senders.empty());
  // Two clears give 2; activating, taking and dropping streams left the number alone.
  EXPECT_EQ(table->generation(), 2u);
  table->activate(SessionStream::register_in(channels, "c"));
  table->remove("c");
  // Removing a session that is already gone does nothing.
  table->remove("c");
  EXPECT_EQ(table->stream_count(), 0u);
}

}  // namespace
}  // namespace tarnwick
