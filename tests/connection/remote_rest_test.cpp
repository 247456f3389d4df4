/*
 * Exercises the REST calls of RemoteRest end to end against a loopback server with scripted
 * replies. A test builds a RemoteRest through the fixture, runs one of its coroutines on the
 * shared io context and gets a Result, then checks the value or the start of the error text and
 * sometimes the recorded requests. Error texts separate two stages: "failed:" for sending and
 * status, "invalid response:" for reading the body. Beyond the listing, the tests cover the other
 * endpoints, strict record reading, repeated provider names, time-outs and the body size limit.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "connection/remote_rest.hpp"
#include "support/loopback_server.hpp"
#include "support/run_awaitable.hpp"

namespace tarnwick {
namespace {

using test::LoopbackServer;
using test::Reply;
using test::ServerRequest;

// The id is in upper case, created_at has an offset and updated_at a fraction, so the expected
// summary differs from this text in all three. The key named extra belongs to no field and must be
// skipped.
constexpr const char* kHeaderA =
    R"({"id":"67E55044-10B1-426F-9247-BB680E5FE0C8","created_at":"2026-01-02T12:00:00+02:00",)"
    R"("updated_at":"2026-01-02T10:00:00.5Z","title":"first","skills":["a"],"cwd":"/w",)"
    R"("context_usage":{"input_tokens":10,"output_tokens":20,"cache_creation_tokens":3,"cache_read_tokens":4},"extra":[1,{"x":null}]})";
// The positional form: the nine values in field order.
constexpr const char* kHeaderB =
    R"(["0b2c3d4e-0000-4000-8000-000000000001","2026-01-01T00:00:00Z","2026-01-01T00:00:00Z",)"
    R"("gpt","openai",null,[],null,null])";

class RemoteListing : public ::testing::Test {
 protected:
  // The time-out is a parameter so that the stall tests can end in a fraction of a second; other
  // tests keep the 30 seconds. The client is built on the fixture's io context, the same one that
  // run and list drive.
  RemoteRest rest(const std::string& base, std::optional<std::string> token = {},
                  std::chrono::milliseconds total_timeout = std::chrono::seconds(30)) {
    auto client = RemoteRest::make_client(io.get_executor(), total_timeout);
    EXPECT_TRUE(client.has_value());
    return RemoteRest(base, std::move(token), *client);
  }
  Result<std::vector<SessionSummary>> list(const std::string& base, std::optional<std::string> token = {}) {
    // The temporary RemoteRest lives until the end of this full expression, so it outlasts the
    // coroutine that run_awaitable completes. Storing the awaitable and running it in a later
    // statement would leave the coroutine with a destroyed object.
    return test::run_awaitable(io, rest(base, std::move(token)).list_sessions());
  }
  // Works for the result type of any endpoint. The awaitable is moved on because it cannot be
  // copied, so one call object can be run once.
  template <class T>
  Result<T> run(boost::asio::awaitable<Result<T>> call) {
    return test::run_awaitable(io, std::move(call));
  }

  boost::asio::io_context io;
};

TEST_F(RemoteListing, ReadsHeadersInServerOrderAtTheHostRoot) {
  LoopbackServer server([](const ServerRequest& request) {
    // The handler knows a single path; if the base's /some/sub/dir/ were kept, the listing would
    // fail with this 404.
    if (request.target != "/api/sessions") return Reply::text(404, "wrong path");
    return Reply::json(200, std::string(" [") + kHeaderA + ",\n" + kHeaderB + "] \n");
  });
  // The base's own path is replaced, not extended.
  auto listed = list(server.url("/some/sub/dir/"), "sekret");
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  const SessionSummary& a = (*listed)[0];
  // Ids are compared in lower case, whatever case the server used.
  EXPECT_EQ(a.id, "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // The offset is applied, not dropped: 12:00+02:00 becomes 10:00+00:00.
  EXPECT_EQ(a.created_at, "2026-01-02T10:00:00+00:00");
  EXPECT_EQ(a.updated_at, "2026-01-02T10:00:00.500+00:00");
  EXPECT_EQ(a.title, "first");
  // 10 input, 20 output, 3 cache creation and 4 cache read tokens add up to 37.
  EXPECT_EQ(a.context_tokens, 37u);
  EXPECT_EQ(a.skills, std::vector<std::string>{"a"});
  const SessionSummary& b = (*listed)[1];
  EXPECT_EQ(b.model, "gpt");
  EXPECT_EQ(b.title, std::nullopt);
  EXPECT_EQ(b.context_tokens, std::nullopt);
  // One listing is one request, with no probe or retry before it.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  // The token may travel over plain http here because the host is loopback; the test for another
  // host shows the refusal.
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sekret");
}

TEST_F(RemoteListing, EmptyArrayAndNoTokenSendsNoAuthorization) {
  LoopbackServer server([](const ServerRequest&) { return Reply::json(200, "[]"); });
  auto listed = list(server.url());
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  EXPECT_TRUE(listed->empty());
  // Looking up a missing header gives nullopt, which tells "not sent" from "sent empty". The at
  // call throws if no request arrived.
  EXPECT_EQ(server.requests().at(0).header("Authorization"), std::nullopt);
}

TEST_F(RemoteListing, FailuresCarryTheirTexts) {
  struct Case {
    std::string name;
    unsigned status;
    std::string body;
    std::string expected_prefix;
  };
  // The rows go from status to content. A 401 fails before its body is parsed, and a code without
  // a known reason still gets a placeholder text. The rest answer 200 and fail in reading: wrong
  // outer type, nothing at all (column 0), an item without a required field, and a second value
  // after the first has ended.
  const std::vector<Case> cases = {
      {"401 body ignored", 401, "not json at all", "GET /api/sessions failed: HTTP 401 Unauthorized"},
      {"unknown status", 599, "", "GET /api/sessions failed: HTTP 599 <unknown status code>"},
      {"object, not array", 200, "{}", "GET /api/sessions: invalid response: invalid type: map, expected a sequence at line 1 column"},
      {"empty body", 200, "", "GET /api/sessions: invalid response: EOF while parsing a value at line 1 column 0"},
      {"missing updated_at", 200,
       R"([{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","created_at":"2026-01-01T00:00:00Z"}])",
       "GET /api/sessions: invalid response: missing field `updated_at` at line 1 column"},
      {"trailing", 200, "[] []", "GET /api/sessions: invalid response: trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per row. The handler holds c by reference, which is fine since the server is
    // destroyed before the loop moves on.
    LoopbackServer server([&](const ServerRequest&) { return Reply::json(c.status, c.body); });
    auto listed = list(server.url());
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(listed.error().is(CoreError::Kind::Other));
    // Compares the start alone, because the rows leave out the tail, such as the column number.
    // The full text is printed on failure.
    EXPECT_TRUE(listed.error().display().starts_with(c.expected_prefix)) << listed.error().display();
  }
}

TEST_F(RemoteListing, SendFailureAndBadBase) {
  // No server is started: the connection to port 1 is expected to fail, and that counts as a send
  // failure, with the same prefix as a bad status.
  auto refused = list("http://127.0.0.1:1/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with("GET /api/sessions failed: ")) << refused.error().display();

  // Fails on the base itself, so the text has no GET and path in front.
  auto bad = list("not a url");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().display().starts_with("invalid REST URL: ")) << bad.error().display();
}

TEST_F(RemoteListing, TokenIsNeverSentInTheClearToAnotherHost) {
  // 192.0.2.1 is reserved for documentation: nothing may be sent there, and
  // the refusal comes before any connection is tried.
  auto listed = list("http://192.0.2.1:9/", "sekret");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().display(),
            "GET /api/sessions failed: refusing to send the access token over plain http:// to a host that is not "
            "loopback; use https://");
  // A separate check on purpose: it still guards the token if the sentence above is reworded.
  EXPECT_EQ(listed.error().display().find("sekret"), std::string::npos);
}

// Every endpoint against one scripted server: each path answers what the
// table says; the calls read it strictly.
TEST_F(RemoteListing, EndpointsReadTheirRecords) {
  LoopbackServer server([](const ServerRequest& request) {
    const std::string& t = request.target;
    if (t == "/api/config") return Reply::json(200, R"({"other":1,"work_dir":"/srv/work"})");
    if (t == "/api/skills") return Reply::json(200, R"(["b","a"])");
    // Three spellings of one record: error missing, error null, and the positional form with the
    // error as fifth value.
    if (t == "/api/mcp-servers")
      return Reply::json(200, R"([{"name":"x","transport":"stdio","connected":true,"tool_count":3},)"
                              R"({"name":"y","transport":"http","connected":false,"tool_count":0,"error":null},)"
                              R"(["z","sse",false,1,"down"]])");
    // The name and description sit one level down, under function; the tool records are expected
    // to be flattened.
    if (t == "/api/tools")
      return Reply::json(200, R"([{"type":"function","function":{"name":"read","description":"d","parameters":{}}}])");
    // The zeta entry is an object and alpha a positional pair of default model and model list.
    // Zeta is sent first so that the order of the result can be checked.
    if (t == "/api/models")
      return Reply::json(200, R"({"providers":{"zeta":{"default_model":"z1","models":["z1","z0"]},)"
                              R"("alpha":["a1",[]]},"default_provider":"zeta"})");
    // The target as it arrives on the wire, still percent-encoded. Any other encoding of the id
    // falls through to the 404 below.
    if (t == "/api/sessions/a%2Fb%3Fc%23d%25e%20f")
      return Reply::json(200, std::string(R"({"meta":)") + kHeaderA +
                                  R"(,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})");
    return Reply::text(404, "");
  });
  // One object serves all the calls below, so none of them may depend on being the first. An
  // unexpected error makes value() throw, which fails the test.
  RemoteRest remote = rest(server.url());
  EXPECT_EQ(run(remote.work_dir()).value(), "/srv/work");
  // Server order is kept: b before a, not sorted.
  EXPECT_EQ(run(remote.list_skills()).value(), (std::vector<std::string>{"b", "a"}));

  auto statuses = run(remote.list_mcp_statuses()).value();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].tool_count, 3u);
  EXPECT_TRUE(statuses[0].connected);
  // A missing error and a null one must read the same, as no error.
  EXPECT_EQ(statuses[0].error, std::nullopt);
  EXPECT_EQ(statuses[1].error, std::nullopt);
  EXPECT_EQ(statuses[2].error, "down");

  auto tools = run(remote.list_tools()).value();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "read");
  EXPECT_EQ(tools[0].description, "d");

  auto models = run(remote.list_models()).value();
  EXPECT_EQ(models.default_provider, "zeta");
  ASSERT_EQ(models.providers.size(), 2u);
  // Providers are ordered by name, not by arrival: alpha comes first although the server sent zeta
  // first. The model list inside an entry keeps its order.
  EXPECT_EQ(models.providers.begin()->first, "alpha");
  EXPECT_EQ(models.providers.at("zeta").models, (std::vector<std::string>{"z1", "z0"}));

  // The id is one path segment, whatever it holds.
  auto conversation = run(remote.get_session("a/b?c#d%e f")).value();
  EXPECT_EQ(conversation.messages.size(), 1u);
  EXPECT_EQ(conversation.meta.cwd, "/w");
  // A plain UUID needs no escaping. The handler has no reply for it, so the call fails with 404,
  // and the recorded target is what matters.
  auto uuid = run(remote.get_session("67e55044-10b1-426f-9247-bb680e5fe0c8"));
  ASSERT_FALSE(uuid.has_value());
  EXPECT_EQ(server.requests().back().target, "/api/sessions/67e55044-10b1-426f-9247-bb680e5fe0c8");
}

TEST_F(RemoteListing, WrongAnswersFailTheWholeCall) {
  struct Case {
    std::string name;
    Reply reply;
    // One signature for endpoints with different result types, so that they fit in one table.
    std::function<Result<int>(RemoteRest&)> call;
    std::string expected_prefix;
  };
  // Runs a call and reduces its result to Result<int>: an error is passed on unchanged, a success
  // becomes 0 and its value is dropped. The rows expect failures, so the value is of no interest.
  auto count = [this](auto call) -> Result<int> {
    auto result = run(std::move(call));
    if (!result) return std::unexpected(result.error());
    return 0;
  };
  auto tools = [&](RemoteRest& r) { return count(r.list_tools()); };
  auto skills = [&](RemoteRest& r) { return count(r.list_skills()); };
  auto mcp = [&](RemoteRest& r) { return count(r.list_mcp_statuses()); };
  auto config = [&](RemoteRest& r) { return count(r.work_dir()); };
  auto models = [&](RemoteRest& r) { return count(r.list_models()); };
  // 127 arrays; the row that uses it adds one more pair of brackets, which makes 128 levels, and
  // that is refused.
  std::string deep = std::string(127, '[') + std::string(127, ']');
  // One bad part fails the whole answer: in the row with one entry lacking its count, the good
  // first entry is not returned. A 204 passes the status check and then fails as an empty body.
  // Counts must be whole and not negative, so -1 and 1.5 are refused. A bad provider entry is
  // reported with the provider's name.
  const std::vector<Case> cases = {
      {"404", Reply::text(404, "gone"), tools, "GET /api/tools failed: HTTP 404 Not Found"},
      {"204 empty", Reply::text(204, ""), skills, "GET /api/skills: invalid response: EOF while parsing"},
      {"not JSON", Reply::json(200, "[\"a\","), skills, "GET /api/skills: invalid response: "},
      {"duplicate key", Reply::json(200, R"({"work_dir":"/a","work_dir":"/b"})"), config,
       "GET /api/config: invalid response: duplicate field `work_dir`"},
      {"missing field", Reply::json(200, R"({"dir":"/a"})"), config,
       "GET /api/config: invalid response: missing field `work_dir`"},
      {"negative count", Reply::json(200, R"([{"name":"x","transport":"t","connected":true,"tool_count":-1}])"), mcp,
       "GET /api/mcp-servers: invalid response: "},
      {"fractional count", Reply::json(200, R"([{"name":"x","transport":"t","connected":true,"tool_count":1.5}])"),
       mcp, "GET /api/mcp-servers: invalid response: "},
      {"one entry without count",
       Reply::json(200, R"([{"name":"x","transport":"t","connected":true,"tool_count":1},)"
                        R"({"name":"y","transport":"t","connected":true}])"),
       mcp, "GET /api/mcp-servers: invalid response: missing field `tool_count`"},
      {"provider entry wrong", Reply::json(200, R"({"default_provider":"a","providers":{"a":{"models":[]}}})"),
       models, "GET /api/models: invalid response: provider `a`: missing field `default_model`"},
      {"too deep", Reply::json(200, "[" + deep + "]"), skills,
       "GET /api/skills: invalid response: recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const ServerRequest&) { return c.reply; });
    RemoteRest remote = rest(server.url());
    // The call runs while both the server and remote of this round are alive.
    auto result = c.call(remote);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(CoreError::Kind::Other));
    EXPECT_TRUE(result.error().display().starts_with(c.expected_prefix)) << result.error().display();
  }
}

// A provider named twice keeps its last entry; everything else in the answer
// is read as strictly as before.
TEST_F(RemoteListing, AProviderNamedTwiceKeepsItsLastEntry) {
  struct Case {
    std::string name, providers;
    std::string outcome;  // the providers as "name=default_model", or the error's start
  };
  // The last entry counts, but each one is still read: a broken second b fails the call although
  // the first was good. The row with the record's own key closes the map early and appends a
  // second default_provider, which lands beside the first in the body and is refused. Repeats are
  // thus allowed for provider names, not for fields of the record or of an entry.
  const std::vector<Case> cases = {
      {"named twice", R"({"zeta":{"default_model":"z1","models":[]},"alpha":["a1",[]],"zeta":["z2",["z2"]]})",
       "alpha=a1 zeta=z2"},
      {"named three times", R"({"b":["1",[]],"b":["2",[]],"b":["3",[]]})", "b=3"},
      {"an entry that does not read", R"({"b":["1",[]],"b":{"models":[]}})",
       "GET /api/models: invalid response: provider `b`: missing field `default_model`"},
      {"the record's own key twice", R"({"b":["1",[]]},"default_provider":"b")",
       "GET /api/models: invalid response: duplicate field `default_provider`"},
      {"a key twice inside an entry", R"({"b":{"default_model":"1","default_model":"2","models":[]}})",
       "GET /api/models: invalid response: duplicate field `default_model`"},
      {"not a map", R"(["b"])", "GET /api/models: invalid response: invalid type: `providers` must be a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is spliced in unquoted, so a row can supply a map, an array or further keys of the
    // record.
    const std::string body = R"({"default_provider":"b","providers":)" + c.providers + "}";
    LoopbackServer server([&](const ServerRequest&) { return Reply::json(200, body); });
    auto models = run(rest(server.url()).list_models());
    std::string outcome;
    if (models) {
      // Joins the entries in map order, so zeta, alpha, zeta gives "alpha=a1 zeta=z2", with the
      // zeta value from the last entry.
      for (const auto& [name, entry] : models->providers)
        outcome += (outcome.empty() ? "" : " ") + name + "=" + entry.default_model;
      EXPECT_EQ(outcome, c.outcome);
    } else {
      // A call that fails where a row expects providers also ends up here, and the prefix check
      // then fails with the error printed.
      EXPECT_TRUE(models.error().display().starts_with(c.outcome)) << models.error().display();
    }
  }
}

TEST_F(RemoteListing, StallsAndHugeBodiesEndTheCall) {
  using namespace std::chrono_literals;
  // A short total time-out stands in for the 30 seconds: a silent server
  // fails the request, a stall inside the body fails reading it.
  LoopbackServer silent([](const ServerRequest&) { return Reply::no_answer(); });
  // The 200 ms run out before any status arrives, so the error belongs to the request stage.
  auto no_answer = run(rest(silent.url(), {}, 200ms).list_skills());
  ASSERT_FALSE(no_answer.has_value());
  EXPECT_TRUE(no_answer.error().display().starts_with("GET /api/skills failed: ")) << no_answer.error().display();

  // The status and the start of an array arrive before the silence, so the same time-out now
  // counts as a failure to read the response.
  LoopbackServer stalling([](const ServerRequest&) { return Reply::event_stream().send("[\"a\",").stall(); });
  auto stalled = run(rest(stalling.url(), {}, 200ms).list_skills());
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().display().starts_with("GET /api/skills: invalid response: "))
      << stalled.error().display();

  // A body past the limit is refused as it arrives, not gathered whole.
  auto piece = std::make_shared<const std::string>(std::string(1 << 20, ' '));
  // 65 pieces of 1048576 bytes are 68157440, past the limit of 67108864, which is 64 such pieces.
  LoopbackServer huge([&](const ServerRequest&) { return Reply::event_stream().send("[").repeat(piece, 65).send("]"); });
  // Keeps the default 30 seconds, so that the size and not a short time-out ends the call.
  auto refused = run(rest(huge.url()).list_skills());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "GET /api/skills: invalid response: body longer than 67108864 bytes");
}

TEST(SessionSummary, ConvertsHeaders) {
  ConversationMeta meta;
  meta.id = *Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  meta.created_at = *UtcDateTime::parse_rfc3339("2026-03-04T05:06:07Z");
  meta.updated_at = *UtcDateTime::parse_rfc3339("2026-03-04T05:06:07.000001Z");
  meta.cwd = "/somewhere";
  // Converts headers without any server. Passing one header twice shows that repeated ids are kept
  // as separate summaries.
  auto summaries = session_summaries_from_metas({meta, meta});
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].id, "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(summaries[0].created_at, "2026-03-04T05:06:07+00:00");
  // The fraction grows to six digits for a microsecond; created_at, a whole second, has none.
  EXPECT_EQ(summaries[0].updated_at, "2026-03-04T05:06:07.000001+00:00");
  // The header was given no usage, which must stay distinct from a count of 0.
  EXPECT_EQ(summaries[0].context_tokens, std::nullopt);
}

}  // namespace
}  // namespace tarnwick
