// The agent's requests to the client (permission, file reads and writes)
// over a real connection to a client connection that the test scripts.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acp/client_fs.hpp"
#include "acp/permission_prompter.hpp"
#include "jsonrpc/connection.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "tools/execute_command.hpp"
#include "tool_api/registry.hpp"

namespace tarnwick::acp {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using jsonrpc::RawJson;
using Json = nlohmann::ordered_json;
using permission::PermissionDecision;
using permission::PermissionRequest;

// The client: every request is parked until the test answers it.
struct ScriptedClient {
  // Keeps a request together with the sender that resolves it. The handler coroutine stays
  // suspended on the receiving half until a test takes this out of the deque and sends an answer.
  struct Parked {
    jsonrpc::Request request;
    runtime::OneshotSender<std::expected<RawJson, jsonrpc::Error>> answer;
  };
  // Guards `parked` and `notifications`, which the handlers fill from the runtime while the test
  // body reads them.
  std::mutex mutex;
  std::condition_variable changed;  // a request parked or a notification received
  std::deque<Parked> parked;
  std::vector<std::string> notifications;  // "method params", as received

  // Waits until `done()` holds (checked under the lock), at most 10 s.
  template <class Done>
  bool wait_until(Done done) {
    // `done` runs with this lock held, so it must read the fields directly: calling waiting() or
    // received() from it would lock the same mutex twice.
    std::unique_lock lock(mutex);
    // The predicate is checked before the first sleep, so a change made earlier is not missed. The
    // result is its last value: false means the ten seconds ran out with the condition still
    // unmet.
    return changed.wait_for(lock, std::chrono::seconds(10), done);
  }

  jsonrpc::Connection::Handlers handlers() {
    jsonrpc::Connection::Handlers out;
    // The lambda keeps a plain pointer to this object, which must therefore outlive the connection
    // that holds the handlers.
    out.request = [this](jsonrpc::Request request) -> awaitable<std::expected<RawJson, jsonrpc::Error>> {
      auto [sender, receiver] = runtime::oneshot<std::expected<RawJson, jsonrpc::Error>>();
      {
        // The scope releases the lock before the co_await below. Held across the suspension, it
        // would block take(), and with it the answer this coroutine waits for.
        std::lock_guard lock(mutex);
        parked.push_back({std::move(request), std::move(sender)});
      }
      changed.notify_all();
      // When no answer comes out of the channel, the caller still gets a reply: an internal error
      // with the text "dropped".
      auto answer = co_await receiver.recv();
      if (!answer) co_return std::unexpected(jsonrpc::Error::internal_error("dropped"));
      co_return std::move(*answer);
    };
    out.notification = [this](jsonrpc::Notification notification) -> awaitable<void> {
      {
        std::lock_guard lock(mutex);
        // Flattened to one string so that a test compares order, method and exact parameter text
        // at once. Without parameters the entry still ends in the separating blank.
        notifications.push_back(notification.method + " " + (notification.params ? notification.params->text() : ""));
      }
      changed.notify_all();
      co_return;
    };
    return out;
  }
  // Returns a copy made under the lock, so the test can compare it while more notifications
  // arrive.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    return notifications;
  }
  // Counts requests that are parked and not yet taken; take() lowers it even before the answer is
  // sent.
  std::size_t waiting() {
    std::lock_guard lock(mutex);
    return parked.size();
  }
  // `index` must be below waiting(); it is not checked. Later requests move down by one, so taking
  // index 1 and then 0 gives the second and then the first to arrive.
  Parked take(std::size_t index) {
    std::lock_guard lock(mutex);
    Parked out = std::move(parked[index]);
    parked.erase(parked.begin() + static_cast<std::ptrdiff_t>(index));
    return out;
  }
};

// Joins two connections in memory. What a prompter or AcpClientFs asks goes through `peer` to
// `agent`, crosses to `client` and is parked in `scripted`; the answer a test sends travels the
// same way back. The agent end has no handlers, since the tests send no requests towards it.
class ClientRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [agent_end, client_end] = jsonrpc::channel_transport_pair();
    agent = std::make_shared<jsonrpc::Connection>(rt.executor(), std::move(agent_end), jsonrpc::Connection::Options{});
    client = std::make_unique<jsonrpc::Connection>(rt.executor(), std::move(client_end),
                                                   jsonrpc::Connection::Options{.handlers = scripted.handlers()});
    // The prompters, file accessors and update senders are built from `peer` alone, so this is
    // what links them to the connection.
    peer->attach(agent);
    agent->start();
    client->start();
    // One registered tool is enough: it gives "execute_command" its kind and leaves any other name
    // unknown.
    auto registry = std::make_shared<tools::ToolRegistry>();
    registry->register_tool(std::make_shared<tools::ExecuteCommandTool>());
    executor = registry;
  }
  void TearDown() override {
    // Both ends are shut down while the runtime still exists to run the coroutines. `agent` may be
    // null here, because one test resets it itself.
    rt.block_on(client->shutdown());
    if (agent) rt.block_on(agent->shutdown());
  }
  void wait_for_requests(std::size_t count) {
    // Waiting for at least `count` and then checking for exactly `count` makes a surplus request
    // that is already parked fail the test instead of passing unnoticed.
    ASSERT_TRUE(scripted.wait_until([&] { return scripted.parked.size() >= count; }));
    ASSERT_EQ(scripted.waiting(), count);
  }
  // The outer "outcome" is the result's field and the inner one says which kind it is, so
  // "allow_once" becomes {"outcome":{"outcome":"selected","optionId":"allow_once"}}.
  static RawJson selected(const char* option) {
    return RawJson::from_value(Json{{"outcome", {{"outcome", "selected"}, {"optionId", option}}}});
  }

  // Declaration order matters: members are destroyed in reverse, so both connections go before
  // `scripted`, which the handlers point to, and before the runtime whose executor they use.
  runtime::Runtime rt{4};
  ScriptedClient scripted;
  std::shared_ptr<jsonrpc::Connection> agent;
  std::unique_ptr<jsonrpc::Connection> client;
  std::shared_ptr<PeerHandle> peer = std::make_shared<PeerHandle>();
  tools::ToolExecutorPtr executor;
};

// Calls request_params directly, so nothing is sent and no answer is needed.
TEST_F(ClientRequests, PermissionRequestCarriesTheCallAndTheSubagent) {
  AcpPermissionPrompter prompter("sess", peer, executor);
  const Json own = prompter.request_params({"call_1", "execute_command", R"({"command":"ls"})", std::nullopt});
  // Compares the dumped text, which also fixes the order of the keys, since ordered_json keeps
  // insertion order.
  EXPECT_EQ(own.dump(),
            R"({"sessionId":"sess","toolCall":{"toolCallId":"call_1","kind":"execute","status":"pending",)"
            R"("title":"execute_command","rawInput":{"command":"ls"}},"options":[)"
            R"({"optionId":"allow_once","name":"Allow Once","kind":"allow_once"},)"
            R"({"optionId":"allow_always","name":"Allow Always","kind":"allow_always"},)"
            R"({"optionId":"reject_once","name":"Reject Once","kind":"reject_once"},)"
            R"({"optionId":"reject_always","name":"Reject Always","kind":"reject_always"}]})");
  // The arguments stop in mid-object, so they do not parse and "rawInput" is left out. The call id
  // is the same as above: the prefix with the subagent's name is what tells the two calls apart.
  const Json sub = prompter.request_params({"call_1", "execute_command", R"({"command":)", "reviewer"});
  EXPECT_EQ(sub["toolCall"]["toolCallId"], "subagent:reviewer:call_1");
  EXPECT_EQ(sub["toolCall"]["title"], "execute_command (subagent 'reviewer')");
  EXPECT_FALSE(sub["toolCall"].contains("rawInput"));
  EXPECT_EQ(sub["sessionId"], "sess");
  EXPECT_EQ(prompter.request_params({"c", "unknown_tool", "{}", std::nullopt})["toolCall"]["kind"], "other");
}

// The four exact option ids map to their decisions. Everything else, such as different letter
// case, a cancelled outcome, an outcome of the wrong type or an error reply, ends as reject_once,
// which refuses this call without a lasting choice.
TEST_F(ClientRequests, AnswersMapOntoDecisionsAndFailuresRejectOnce) {
  struct Case {
    std::expected<RawJson, jsonrpc::Error> answer;
    PermissionDecision expected;
  } cases[] = {
      {selected("allow_once"), PermissionDecision::allow_once},
      {selected("allow_always"), PermissionDecision::allow_always},
      {selected("reject_always"), PermissionDecision::reject_always},
      {selected("reject_once"), PermissionDecision::reject_once},
      {selected("Allow_Once"), PermissionDecision::reject_once},
      {RawJson::from_value(Json{{"outcome", {{"outcome", "cancelled"}}}}), PermissionDecision::reject_once},
      {RawJson::from_value(Json{{"outcome", 5}}), PermissionDecision::reject_once},
      {std::unexpected(jsonrpc::Error::internal_error("no")), PermissionDecision::reject_once},
  };
  auto prompter = std::make_shared<AcpPermissionPrompter>("sess", peer, executor);
  for (auto& c : cases) {
    runtime::TaskGroup group(rt.executor());
    auto asked = group.spawn(prompter->request_permission({"c", "execute_command", "{}", std::nullopt}));
    wait_for_requests(1);
    // The answer is copied, not moved, because the failure message below still reads it.
    std::move(scripted.take(0).answer).send(c.answer);
    auto decision = rt.block_on(asked.join());
    // The outer value says that the task delivered a result. It must be there for the error case
    // too, as a failed request becomes a decision and not an error.
    ASSERT_TRUE(decision.has_value());
    EXPECT_EQ(*decision, c.expected) << (c.answer ? c.answer->text() : c.answer.error().message);
  }
}

TEST_F(ClientRequests, TwoOutstandingRequestsAnsweredInReverseOrderBothResolve) {
  auto prompter = std::make_shared<AcpPermissionPrompter>("sess", peer, executor);
  runtime::TaskGroup group(rt.executor());
  auto first = group.spawn(prompter->request_permission({"one", "execute_command", "{}", std::nullopt}));
  // The first request must be parked before the second is spawned. Otherwise the two tasks could
  // arrive in either order and the indexes below would not be known.
  wait_for_requests(1);
  auto second = group.spawn(prompter->request_permission({"two", "execute_command", "{}", std::nullopt}));
  wait_for_requests(2);
  // Index 1 is taken first because removing index 0 would move "two" into its place.
  auto later = scripted.take(1);
  auto earlier = scripted.take(0);
  EXPECT_EQ(later.request.params->value()->at("toolCall")["toolCallId"], "two");
  std::move(later.answer).send(selected("allow_always"));
  // Joins the second task while the first is still unanswered, which shows that an answer reaches
  // its own request and not the oldest one.
  EXPECT_EQ(rt.block_on(second.join()).value(), PermissionDecision::allow_always);
  std::move(earlier.answer).send(selected("reject_always"));
  EXPECT_EQ(rt.block_on(first.join()).value(), PermissionDecision::reject_always);
}

TEST_F(ClientRequests, AClosedConnectionSettlesEveryOutstandingRequest) {
  auto prompter = std::make_shared<AcpPermissionPrompter>("sess", peer, executor);
  auto capabilities = std::make_shared<ClientCapabilitiesSlot>();
  // Without the declared read capability the file read would end as unavailable and only one
  // request would be parked.
  rt.block_on(capabilities->replace({.read_text_file = true, .write_text_file = true}));
  auto fs = std::make_shared<AcpClientFs>("sess", peer, capabilities);
  runtime::TaskGroup group(rt.executor());
  auto asked = group.spawn(prompter->request_permission({"c", "execute_command", "{}", std::nullopt}));
  auto read = group.spawn(fs->read_text_file("/a", std::nullopt, std::nullopt));
  wait_for_requests(2);
  // Neither request has been answered, so both tasks can finish only through this close. The
  // prompter turns it into a refusal, while the file read passes the reason on in its error text.
  agent->close("the client went away");
  EXPECT_EQ(rt.block_on(asked.join()).value(), PermissionDecision::reject_once);
  auto failed = rt.block_on(read.join()).value();
  EXPECT_EQ(failed.error().display(), "fs/read_text_file failed: connection closed: the client went away");
  // The closed calls must also leave the connection's table of pending calls.
  EXPECT_EQ(agent->pending_calls(), 0u);
}

TEST_F(ClientRequests, ATurnsSessionUpdatesGoOutAsWrittenUntilTheConnectionEnds) {
  SessionUpdateSender sender = peer->session_updates("sess");
  EXPECT_TRUE(sender.send_message_chunk("say \"hi\"\n", false));
  EXPECT_TRUE(sender.send_message_chunk("hmm", true));
  // Takes an update built by the caller, while send_message_chunk builds one from text. `sender`
  // is not flushed here, yet its two chunks are expected ahead of this update.
  EXPECT_TRUE(sender.send(Json{{"sessionUpdate", "plan"}, {"entries", Json::array()}}));
  {
    // Chunks a sender holds go out when it is flushed, at the latest when it
    // ends.
    SessionUpdateSender other = peer->session_updates("other");
    EXPECT_TRUE(other.send_message_chunk("a", false));
    other.flush();
    EXPECT_TRUE(other.send_message_chunk("b", false));
  }
  const std::vector<std::string> expected = {
      R"(session/update {"sessionId":"sess","update":{"sessionUpdate":"agent_message_chunk",)"
      R"("content":{"type":"text","text":"say \"hi\"\n"}}})",
      R"(session/update {"sessionId":"sess","update":{"sessionUpdate":"agent_message_chunk",)"
      R"("content":{"type":"text","text":"hmm","_meta":{"kind":"thinking"}}}})",
      R"(session/update {"sessionId":"sess","update":{"sessionUpdate":"plan","entries":[]}})",
      R"(session/update {"sessionId":"other","update":{"sessionUpdate":"agent_message_chunk",)"
      R"("content":{"type":"text","text":"a"}}})",
      R"(session/update {"sessionId":"other","update":{"sessionUpdate":"agent_message_chunk",)"
      R"("content":{"type":"text","text":"b"}}})",
  };
  // Delivery is asynchronous, so wait for the full number first; the comparison after it then
  // checks content and order across both senders.
  EXPECT_TRUE(scripted.wait_until([&] { return scripted.notifications.size() >= expected.size(); }));
  EXPECT_EQ(scripted.received(), expected);

  agent->close("the client went away");
  // After the close, sending reports false, both for a sender made earlier and for one made now.
  EXPECT_FALSE(sender.send_message_chunk("late", false));
  EXPECT_FALSE(peer->session_updates("sess").send(Json{{"sessionUpdate", "plan"}}));
  // A sender that outlives the connection itself stays safe and keeps failing.
  rt.block_on(agent->shutdown());
  // Drops the fixture's own reference, so the sends below run after the test has let go of the
  // connection.
  agent.reset();
  EXPECT_FALSE(sender.send_message_chunk("later", true));
  EXPECT_FALSE(peer->session_updates("sess").send_message_chunk("later", false));
  // An unchanged count shows that none of the refused sends reached the client.
  EXPECT_EQ(scripted.received().size(), expected.size());
}

TEST_F(ClientRequests, FileAccessFollowsTheDeclaredCapabilities) {
  auto capabilities = std::make_shared<ClientCapabilitiesSlot>();
  auto fs = std::make_shared<AcpClientFs>("sess", peer, capabilities);
  // Nothing declared: both unavailable, nothing sent.
  EXPECT_EQ(rt.block_on(fs->read_text_file("/a", 1, 2)).value(), std::nullopt);
  EXPECT_EQ(rt.block_on(fs->write_text_file("/a", "x")).value(), tools::ClientWrite::unavailable);
  // Both calls were settled on the agent's side, without a request.
  EXPECT_EQ(scripted.waiting(), 0u);

  // `fs` shares this slot, so the change applies to its next call without building a new one. The
  // two flags are independent: reading is on while the write below stays unavailable.
  rt.block_on(capabilities->replace({.read_text_file = true, .write_text_file = false}));
  EXPECT_EQ(rt.block_on(fs->write_text_file("/a", "x")).value(), tools::ClientWrite::unavailable);
  runtime::TaskGroup group(rt.executor());
  auto whole = group.spawn(fs->read_text_file("/w/a.txt", std::nullopt, std::nullopt));
  wait_for_requests(1);
  auto parked = scripted.take(0);
  EXPECT_EQ(parked.request.method, "fs/read_text_file");
  // An absent line and limit leave their keys out instead of sending null.
  EXPECT_EQ(parked.request.params->text(), R"({"sessionId":"sess","path":"/w/a.txt"})");
  std::move(parked.answer).send(RawJson::from_value(Json{{"content", "hello"}}));
  // The first value() unwraps the joined task, the second the read's own result; what remains is
  // the optional that would be empty if reading were unavailable.
  EXPECT_EQ(rt.block_on(whole.join()).value().value(), std::optional<std::string>("hello"));

  auto window = group.spawn(fs->read_text_file("/w/a.txt", 3, 4));
  wait_for_requests(1);
  parked = scripted.take(0);
  EXPECT_EQ(parked.request.params->text(), R"({"sessionId":"sess","path":"/w/a.txt","line":3,"limit":4})");
  // The error's data is appended as JSON text, so the string by policy shows up in quotes after
  // the message. The write below has no data, and its text ends with the message.
  std::move(parked.answer).send(std::unexpected(jsonrpc::Error{-32000, "denied", Json("by policy")}));
  EXPECT_EQ(rt.block_on(window.join()).value().error().display(), "fs/read_text_file failed: denied: \"by policy\"");

  rt.block_on(capabilities->replace({.read_text_file = false, .write_text_file = true}));
  auto write = group.spawn(fs->write_text_file("/w/b.txt", "body"));
  wait_for_requests(1);
  parked = scripted.take(0);
  EXPECT_EQ(parked.request.params->text(), R"({"sessionId":"sess","path":"/w/b.txt","content":"body"})");
  std::move(parked.answer).send(std::unexpected(jsonrpc::Error{-32000, "read-only", std::nullopt}));
  EXPECT_EQ(rt.block_on(write.join()).value().error().display(), "fs/write_text_file failed: read-only");
}

}  // namespace
}  // namespace tarnwick::acp
