// The frame bridge against a loopback server playing scripted frames, and
// the WebSocket's opening against servers that refuse it in every way.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "connection/remote_bridge.hpp"
#include "remote_server/remote_agent_server.hpp"
#include "runtime/runtime.hpp"
#include "support/dead_ends.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::FrameAction;
using test::RemoteAgentServer;

std::string ws_url(const RemoteAgentServer& server) {
  std::string url = server.url();
  return (url.starts_with("https") ? "wss" + url.substr(5) : "ws" + url.substr(4)) + "ws";
}

class RemoteBridge : public ::testing::Test {
 protected:
  // The bridges run as tasks of this group, so they are stopped while the runtime can still run
  // them.
  void TearDown() override { rt.block_on(tasks.shutdown()); }

  Result<BridgeEnds> open(std::string url, std::optional<std::string> token = {}, RemoteOptions options = {}) {
    return rt.block_on(open_frame_bridge(tasks, std::move(url), std::move(token), std::move(options)));
  }

  // Everything the bridge forwards until its incoming stream ends.
  std::vector<std::string> drain(runtime::Receiver<std::string>& incoming) {
    // The receiver is a parameter and not a capture, so the coroutine needs nothing from the
    // lambda object. There is no time limit: a stream that does not end would hang the test, so a
    // return is itself the proof of an end.
    return rt.block_on([](runtime::Receiver<std::string>& rx) -> boost::asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      while (auto item = co_await rx.recv()) out.push_back(std::move(*item));
      co_return out;
    }(incoming));
  }

  runtime::Runtime rt{2};
  // Takes its executor from rt, so it must be declared after it and is destroyed before it.
  runtime::TaskGroup tasks{rt.executor()};
};

TEST_F(RemoteBridge, OnlyAgentFramesReachTheClientAndTheCloseEndsTheStream) {
  RemoteAgentServer::Options options;
  // This server sends nothing in reply to the client's frames; what it plays is the on_open list.
  options.script = [](const std::string&) { return std::vector<FrameAction>{}; };
  options.on_open = {
      FrameAction::agent(R"({"method":"m","jsonrpc":"2.0"})"),
      FrameAction::text("not a frame"),
      {FrameAction::Kind::binary, R"({"channel":"agent","data":"binary"})"},
      FrameAction::text(R"({"channel":"fs","data":{"path":"/etc"}})"),
      FrameAction::text(R"({"channel":"shell","data":1})"),
      FrameAction::text(R"(["agent", 2])"),
      FrameAction::agent("42"),
      {FrameAction::Kind::close, ""},
      FrameAction::agent("\"after the close\""),
  };
  RemoteAgentServer server(std::move(options));
  auto ends = open(ws_url(server));
  ASSERT_TRUE(ends.has_value()) << ends.error().display();
  // What arrives is the data of the agent channel alone, with the key order kept. The array form
  // ["agent", 2] is accepted as channel and data, giving "2". Plain text, the binary frame, the
  // other channels and the frame after the close are left out.
  EXPECT_EQ(drain(ends->incoming), (std::vector<std::string>{R"({"method":"m","jsonrpc":"2.0"})", "2", "42"}));
}

TEST_F(RemoteBridge, EveryEndOfTheServerEndsTheStream) {
  const std::vector<std::pair<std::string, FrameAction::Kind>> endings = {
      {"close frame", FrameAction::Kind::close},
      {"socket dropped", FrameAction::Kind::drop},
      {"closed mid-frame", FrameAction::Kind::cut},
      {"frame over the limit", FrameAction::Kind::huge},
  };
  for (const auto& [name, kind] : endings) {
    SCOPED_TRACE(name);
    RemoteAgentServer::Options options;
    options.script = [](const std::string&) { return std::vector<FrameAction>{}; };
    // The good frame comes first, so that what was received before the ending is seen to be
    // delivered. The text of the second action must not turn up in the result, not even for the
    // frame cut short.
    options.on_open = {FrameAction::agent("1"), {kind, R"({"channel":"agent","data":"cut short"})"}};
    RemoteAgentServer server(std::move(options));
    auto ends = open(ws_url(server));
    ASSERT_TRUE(ends.has_value()) << ends.error().display();
    EXPECT_EQ(drain(ends->incoming), std::vector<std::string>{"1"});
  }
}

TEST_F(RemoteBridge, OutgoingMessagesLeaveAsExactFramesInOrder) {
  RemoteAgentServer::Options options;
  options.script = [](const std::string&) { return std::vector<FrameAction>{}; };
  RemoteAgentServer server(std::move(options));
  auto ends = open(ws_url(server), "tok");
  ASSERT_TRUE(ends.has_value()) << ends.error().display();
  ends->outgoing.send(" { \"jsonrpc\" : \"2.0\", \"method\" : \"x\" }\n");
  ends->outgoing.send("not json");
  ends->outgoing.send("[\"\\u00e9\"]");
  // Waits for the last message. Frames leave in order, so by then a frame for the text that is not
  // JSON would have arrived too.
  ASSERT_TRUE(server.wait_for_frame("\xc3\xa9", 5s));
  EXPECT_EQ(server.frames(), (std::vector<std::string>{R"({"channel":"agent","data":{"jsonrpc":"2.0","method":"x"}})",
                                                       "{\"channel\":\"agent\",\"data\":[\"\xc3\xa9\"]}"}));
  ASSERT_EQ(server.requests().size(), 1u);
  // The token travels as a bearer header of the one handshake request.
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer tok");
}

// The first IPv4 address of this machine outside 127.0.0.0/8, if any.
std::optional<std::string> outside_address() {
  ifaddrs* list = nullptr;
  // A failure to list the interfaces counts as having no address, and the test that asks is then
  // skipped.
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // An interface may be listed without an address, so the pointer is tested before its family is
    // read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    found = text;
  }
  // Done once after the loop, since `found` holds its own copy of the text by then.
  freeifaddrs(list);
  return found;
}

TEST_F(RemoteBridge, TokenNeverTravelsInTheClearToAnotherHost) {
  auto address = outside_address();
  if (!address) GTEST_SKIP() << "no address outside loopback";
  // A listener there that never answers; accepting without blocking counts
  // the connections that reached it.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The port stays zero, so the system picks a free one; getsockname() below reads it back for the
  // URL.
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  inet_pton(AF_INET, address->c_str(), &bound.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
  auto pending = [&] {
    // The kernel completes TCP connections into the backlog by itself, so one shows up here
    // although the listener does not answer. With none queued, the non-blocking call returns -1 at
    // once.
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted >= 0) ::close(accepted);
    return accepted >= 0;
  };
  const std::string url = fmt::format("ws://{}:{}/ws", *address, ntohs(bound.sin_port));
  RemoteOptions quick;
  // The second opening below has to run into its time limit; the scaled clock shortens that wait.
  quick.clock = runtime::Clock::scaled(0.002);

  auto refused = open(url, "sekret", quick);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "failed to connect to " + url +
                ": refusing to send the access token over plain ws:// to a host that is not loopback; use wss://");
  // Nothing reached the listener, so the refusal came before dialling and not after a connection
  // was made.
  EXPECT_FALSE(pending());

  // Without a token the same address is dialled: the listener was reachable.
  auto dialled = open(url, std::nullopt, quick);
  ASSERT_FALSE(dialled.has_value());
  // The connection is made but the handshake gets no answer, hence a timeout and not a refused
  // connection.
  EXPECT_EQ(dialled.error().display(), "failed to connect to " + url + ": timed out");
  EXPECT_TRUE(pending());
  ::close(listener);
}

TEST_F(RemoteBridge, RefusedOpeningsNameTheUrlAndTheCause) {
  test::SilentListener silent;
  RemoteAgentServer::Options guarded;
  guarded.script = [](const std::string&) { return std::vector<FrameAction>{}; };
  guarded.bearer = "right";
  RemoteAgentServer server(std::move(guarded));
  const std::string guarded_url = ws_url(server);
  RemoteOptions quick;
  quick.clock = runtime::Clock::scaled(0.002);

  struct Case {
    std::string name, url;
    std::optional<std::string> token;
    std::string expected;  // a prefix
  };
  // Taken once, because the URL and the expected message must name the same port.
  const std::uint16_t refused_port = test::refused_port();
  // Each expected text names the URL that was tried, except where the token or the scheme is
  // rejected before dialling. In the password case the user name stays and the password is shown
  // as ***.
  const std::vector<Case> cases = {
      {"refused", fmt::format("ws://127.0.0.1:{}/ws", refused_port), {},
       fmt::format("failed to connect to ws://127.0.0.1:{}/ws: Connection refused", refused_port)},
      {"wrong token", guarded_url, "wrong", "failed to connect to " + guarded_url + ": unexpected HTTP status 401 Unauthorized"},
      {"no token", guarded_url, {}, "failed to connect to " + guarded_url + ": unexpected HTTP status 401 Unauthorized"},
      {"line break in token", guarded_url, "right\r\nX-Evil: 1", "invalid auth token: failed to parse header value"},
      {"silent server", fmt::format("ws://127.0.0.1:{}/ws", silent.port()), {},
       fmt::format("failed to connect to ws://127.0.0.1:{}/ws: timed out", silent.port())},
      {"password hidden", fmt::format("ws://me:pw@127.0.0.1:{}/ws", refused_port), {},
       fmt::format("failed to connect to ws://me:***@127.0.0.1:{}/ws: ", refused_port)},
      {"not a WebSocket URL", "http://127.0.0.1/ws", {}, "invalid remote URL: unsupported scheme 'http'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ends = open(c.url, c.token, quick);
    ASSERT_FALSE(ends.has_value());
    EXPECT_TRUE(ends.error().display().starts_with(c.expected)) << ends.error().display();
  }
  // Only the two handshakes reached the guarded server; the bad token never left.
  EXPECT_EQ(server.connections_accepted(), 2u);
  // The same server accepts the right token, so the 401 answers above were about the token and
  // nothing else.
  auto accepted = open(guarded_url, "right");
  EXPECT_TRUE(accepted.has_value());
}

TEST_F(RemoteBridge, SecureSocketsVerifyThePeer) {
  const auto& certificates = test::TestCertificates::shared();
  RemoteOptions trusting;
  // Both rounds trust the test CA, so the name in the certificate is the only difference between
  // them.
  trusting.extra_ca_file = certificates.ca_file().string();
  for (bool right_name : {true, false}) {
    SCOPED_TRACE(right_name ? "right name" : "wrong name");
    RemoteAgentServer::Options options;
    // Echoes the whole frame. "[1]" goes out wrapped in the agent channel, and the bridge unwraps
    // the echo to "[1]" again.
    options.script = [](const std::string& frame) { return std::vector<FrameAction>{FrameAction::text(frame)}; };
    options.certificate = right_name ? &certificates.server() : &certificates.wrong_name();
    RemoteAgentServer server(std::move(options));
    const std::string url = ws_url(server);
    ASSERT_TRUE(url.starts_with("wss://"));
    auto ends = open(url, "tok", trusting);
    if (right_name) {
      ASSERT_TRUE(ends.has_value()) << ends.error().display();
      ends->outgoing.send("[1]");
      auto echoed = rt.block_on(ends->incoming.recv());
      EXPECT_EQ(echoed, "[1]");
    } else {
      ASSERT_FALSE(ends.has_value());
      EXPECT_TRUE(ends.error().display().starts_with("failed to connect to " + url + ": ")) << ends.error().display();
      EXPECT_NE(ends.error().display().find("certificate verify failed"), std::string::npos) << ends.error().display();
      // The token is part of the handshake request, so no request means that it was not sent to
      // the peer with the wrong name.
      EXPECT_TRUE(server.requests().empty());
    }
  }
  // The system store alone does not know the test CA.
  RemoteAgentServer::Options options;
  options.script = [](const std::string&) { return std::vector<FrameAction>{}; };
  // The certificate with the right name, but opened below with default options. Without the extra
  // CA file the same peer is refused.
  options.certificate = &certificates.server();
  RemoteAgentServer server(std::move(options));
  EXPECT_FALSE(open(ws_url(server)).has_value());
}

}  // namespace
}  // namespace tarnwick
