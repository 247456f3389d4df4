// Streamable HTTP: the "everything" server (event-stream replies), the
// scripted SDK server (JSON replies, an expiring session), and a scripted
// loopback server for what must be seen on the wire.
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/session.hpp"
#include "mcp_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/test_certificates.hpp"

namespace tarnwick::mcp::testing {
namespace {

using namespace std::chrono_literals;
using HttpTest = McpTest;
using Json = nlohmann::ordered_json;

TEST_F(HttpTest, EverythingServerOverEventStreams) {
  // The last argument is false because this script takes its port from the PORT variable alone.
  // The constructor returns only once the port accepts connections, so the start below does not
  // race the server.
  HttpPeer server(runtime.executor(), everything_script(), {"streamableHttp"}, false);
  auto started = start({{"remote", http_config(server.url())}});
  const auto& state = started.states[0];
  ASSERT_TRUE(state.connected) << state.error.value_or("");
  EXPECT_EQ(state.transport, "http");
  EXPECT_EQ(state.url, server.url());
  EXPECT_FALSE(state.command.has_value());

  EXPECT_EQ(call(*find(started, "remote__echo"), R"({"message": "over http"})").value(),
            "Echo: over http");
  EXPECT_EQ(call(*find(started, "remote__get-tiny-image"), "").value(),
            "Here's the image you requested:\n[image: image/png]\nThe image above is the MCP logo.");
  EXPECT_EQ(call(*find(started, "remote__trigger-long-running-operation"),
                 R"({"duration": 1, "steps": 4})")
                .value(),
            "Long running operation completed. Duration: 1 seconds, Steps: 4.");
  auto refused = call(*find(started, "remote__get-sum"), R"({"a": "x"})");
  EXPECT_TRUE(refused.error().is(CoreError::Kind::ToolExecutionError));
}

// The order of calls is the test: a good call, the expiry, a call that fails on it, a look at the
// state, then a call that must succeed. The same echo handler serves throughout, so reconnecting
// has to happen behind the handler.
TEST_F(HttpTest, AnExpiredSessionClosesAndTheNextCallStartsANewOne) {
  HttpPeer server(runtime.executor(), scripted_script(), {"--json", "--page-size", "3"}, true);
  auto started = start({{"s", http_config(server.url())}});
  ASSERT_TRUE(started.states[0].connected) << started.states[0].error.value_or("");
  EXPECT_EQ(started.states[0].tool_count, 8u);  // three pages
  auto echo = find(started, "s__echo");
  EXPECT_EQ(call(*echo, R"({"text":"a"})").value(), R"(echo: {"text":"a"})");
  EXPECT_EQ(call(*find(started, "s__expire"), "").value(), "expiring");

  // The server has forgotten the session: 404 ends it; this call fails ...
  auto lost = call(*echo, R"({"text":"b"})");
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().display(),
            "Tool execution error: MCP tool 'echo' on 's' failed: connection closed: the server "
            "ended the session (HTTP 404)");
  // current_states() is read afresh, while started.states keeps what was true at the start. Read
  // before the next call, it shows that losing the session does not by itself reconnect.
  EXPECT_FALSE(started.current_states()[0].connected);
  // ... and the next one opens a new session.
  EXPECT_EQ(call(*echo, R"({"text":"c"})").value(), R"(echo: {"text":"c"})");
  EXPECT_TRUE(started.current_states()[0].connected);
}

// A loopback server that plays a minimal MCP server answering with JSON, and
// keeps every request for the test to look at.
test::Reply play_wire_server(const test::ServerRequest& request) {
  auto message = Json::parse(request.body);
  // A message without an id is a notification, such as the one after initialize; JSON-RPC allows
  // no answer to it, so it gets a bare 202.
  if (!message.contains("id")) return test::Reply().status(202);
  Json result = Json::object();
  if (message["method"] == "initialize") {
    // Answers with an older protocol version than the 2025-11-25 the client offers, so that a test
    // can tell the agreed version from the offered one in later requests.
    result = {{"protocolVersion", "2025-06-18"},
              {"capabilities", Json::object()},
              {"serverInfo", {{"name", "wire"}, {"version", "1"}}}};
  } else if (message["method"] == "tools/list") {
    result = {{"tools", Json::array()}};
  }
  // The id is copied as parsed, number or string, because the client matches the answer to its
  // request by it. Any other method with an id gets an empty result object.
  Json answer{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}};
  return test::Reply::json(200, answer.dump()).header("Mcp-Session-Id", "sess-1");
}

// One handler behind two kinds of listener: plain HTTP by default, TLS when given a certificate.
struct WireServer {
  WireServer() : server(play_wire_server) {}
  explicit WireServer(const test::CertificatePair& certificate)
      : server(play_wire_server, certificate) {}
  test::LoopbackServer server;
};

// A server whose tools/call answers with an event stream: the answer's JSON
// spread over several data lines of one event, holding a text larger than
// the 1 MiB a model stream's line may be (a screenshot's size). MCP over
// HTTP reads events whole, with the 64 MiB limit a message has over stdio.
TEST_F(HttpTest, EventStreamAnswersAreAssembledEventsUpToTheMessageLimit) {
  // Twice the 1 MiB line limit and far below 64 MiB. The handler holds this string by reference,
  // so it is declared before the server and outlives it.
  const std::string large(2 * 1024 * 1024, 'p');
  test::LoopbackServer server([&large](const test::ServerRequest& request) {
    auto message = Json::parse(request.body);
    if (message["method"] != "tools/call") {
      if (message["method"] == "tools/list") {
        if (!message.contains("id")) return test::Reply().status(202);
        Json tools = Json::array({{{"name", "shot"}, {"inputSchema", {{"type", "object"}}}}});
        Json answer{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", {{"tools", tools}}}};
        return test::Reply::json(200, answer.dump()).header("Mcp-Session-Id", "sess-1");
      }
      return play_wire_server(request);
    }
    // dump() keeps the id in JSON form, quotes included if it is a string, so it can be pasted
    // into the hand-written message.
    const std::string id = message["id"].dump();
    // A blank line ends an event, so the second and third sends form one event of three data
    // lines. Joined with newlines they give one JSON object, as JSON permits newlines between
    // tokens; none of the lines parses on its own.
    return test::Reply::event_stream()
        .send("event: message\nid: 1\ndata:\n\n")  // a priming event: nothing
        .send("event: message\ndata: {\"jsonrpc\":\"2.0\",\ndata: \"id\":" + id + ",\n")
        .send("data: \"result\":{\"content\":[{\"type\":\"text\",\"text\":\"" + large + "\"}]}}\n\n");
  });
  auto started = start({{"wire", http_config(server.url("/mcp"))}});
  ASSERT_TRUE(started.states[0].connected) << started.states[0].error.value_or("");
  auto answer = call(*find(started, "wire__shot"), "{}");
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(*answer, large);
}

TEST_F(HttpTest, SendsTheSessionTheVersionAndOneValuePerConfiguredHeader) {
  const auto& certificates = test::TestCertificates::shared();
  WireServer wire(certificates.server());
  McpServerConfig config = http_config(wire.server.url("/mcp"));
  // X-Key and x-key are two keys in the configuration but one name in HTTP, where case does not
  // count. The tab and the UTF-8 bytes must not get the configuration refused, unlike the newline
  // tried in the next test.
  config.headers = {{"Authorization", "Bearer k"}, {"X-Key", "upper"}, {"x-key", "lower"},
                    {"X-Tab", "a\tb"}, {"X-Utf8", "caf\xc3\xa9"}};
  McpContext trusting = context();
  trusting.extra_ca_file = certificates.ca_file().string();
  // Connecting without the manager leaves the listing of tools to the test, which keeps the
  // request count exact: two for the handshake, one for list_tools().
  auto session = runtime.block_on(connect_mcp_server("wire", config, trusting));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_EQ((*session)->protocol_version(), "2025-06-18");
  ASSERT_TRUE(runtime.block_on((*session)->list_tools(std::nullopt)).has_value());

  auto requests = wire.server.requests();
  ASSERT_EQ(requests.size(), 3u);  // initialize, initialized, tools/list
  EXPECT_EQ(Json::parse(requests[0].body)["params"]["protocolVersion"], "2025-11-25");
  // The first request cannot carry either header: the session id and the agreed version only come
  // with its answer.
  EXPECT_FALSE(requests[0].header("Mcp-Session-Id").has_value());
  EXPECT_FALSE(requests[0].header("MCP-Protocol-Version").has_value());
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("Mcp-Session-Id"), "sess-1");
    EXPECT_EQ(requests[i].header("MCP-Protocol-Version"), "2025-06-18");
  }
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Authorization"), "Bearer k");
    EXPECT_EQ(request.header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(request.header("X-Tab"), "a\tb");
    // Counting both spellings gives 2 if both were sent and 0 if the header was dropped; which of
    // the two values wins is left open.
    int keys = 0;
    for (const auto& [name, value] : request.headers) {
      if (name == "X-Key" || name == "x-key") ++keys;
    }
    EXPECT_EQ(keys, 1);
  }

  // The same server without its CA trusted: the peer is verified, so no session.
  auto untrusted = runtime.block_on(connect_mcp_server("wire", config, context()));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().display().starts_with("MCP HTTP connect to 'wire' failed: "))
      << untrusted.error().display();
}

TEST_F(HttpTest, RefusesBadConfigurationsBeforeAnyTraffic) {
  WireServer wire;
  const std::string plain = wire.server.url("/mcp");
  auto connect = [&](McpServerConfig config) {
    return runtime.block_on(connect_mcp_server("srv", std::move(config), context()));
  };
  auto with_headers = [&](std::string url, std::map<std::string, std::string> headers) {
    McpServerConfig config = http_config(std::move(url));
    config.headers = std::move(headers);
    return config;
  };
  const std::string plain_text =
      "Config error: MCP server 'srv' url '{}' uses http:// but has headers configured; "
      "credentials must not be sent over an unencrypted connection. Use https:// or drop the "
      "headers for keyless local servers";
  // The check has to see plain http through capitals and surrounding blanks, and the message must
  // repeat the URL exactly as configured, blanks included.
  for (const std::string& url : std::vector<std::string>{plain, "HTTP://127.0.0.1:1/mcp", " http://127.0.0.1:1/mcp",
                          "\thttp://127.0.0.1:1/mcp "}) {
    auto refused = connect(with_headers(url, {{"Authorization", "Bearer k"}}));
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_EQ(refused.error().display(), fmt::format(fmt::runtime(plain_text), url));
  }
  // https gets past the plain-text check, so the header name is what is refused. Nothing needs to
  // listen on port 1, as the refusal comes before connecting.
  auto bad_name = connect(with_headers("https://127.0.0.1:1/mcp", {{"X Api", "k"}}));
  EXPECT_EQ(bad_name.error().display(),
            "Config error: MCP server 'srv' has an invalid header name 'X Api': invalid HTTP "
            "header name");
  auto bad_value = connect(with_headers("https://127.0.0.1:1/mcp", {{"X-Api", "a\nb"}}));
  EXPECT_EQ(bad_value.error().display(),
            "Config error: MCP server 'srv' has an invalid value for header 'X-Api': failed to "
            "parse header value");
  auto neither = connect(McpServerConfig{});
  EXPECT_EQ(neither.error().display(),
            "Config error: MCP server 'srv' must have either 'command' (stdio) or 'url' (HTTP)");
  // Must stand before the connections below, which do reach this server and add requests.
  EXPECT_TRUE(wire.server.requests().empty());

  // Without headers a plain-http URL is fine; with a leading space it is no URL at all.
  EXPECT_TRUE(connect(http_config(plain)).has_value());
  auto spaced = connect(http_config(" " + plain));
  EXPECT_TRUE(spaced.error().display().starts_with("MCP HTTP connect to 'srv' failed: "));
  auto refused_port = connect(http_config("http://127.0.0.1:1/mcp"));
  EXPECT_TRUE(refused_port.error().display().starts_with("MCP HTTP connect to 'srv' failed: "));

  // With both, the URL wins: the command is never started.
  McpServerConfig both = http_config(plain);
  // A path that cannot be started would make the connection fail, so success shows that the URL
  // was used.
  both.command = "/nonexistent/never-started";
  EXPECT_TRUE(connect(both).has_value());
}

}  // namespace
}  // namespace tarnwick::mcp::testing
