// The options a client of the caller's own may set: a total time-out, no
// proxy, no user agent, a host pinned to an address, and a check of every
// peer address.
#include <gtest/gtest.h>

#include <atomic>

#include "http/http_client.hpp"
#include "support/dead_ends.hpp"
#include "support/http_client_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/test_certificates.hpp"

namespace tarnwick::http {
namespace {

using OptionsTest = test::HttpClientTest;
using namespace std::chrono_literals;

using test::LoopbackServer;
using test::Reply;
using test::ServerRequest;

const IpAddress kLoopback = Ipv4Address{0x7f000001};

TEST_F(OptionsTest, TotalTimeOutEndsASteadyStreamAsAWhole) {
  // Never silent for long, so only the total limit can end it.
  LoopbackServer server([](const ServerRequest&) {
    Reply reply = Reply::event_stream();
    for (int i = 0; i < 100; ++i) reply.event("tick").pause(20ms);
    return reply;
  });
  HttpClientOptions options;
  options.total_timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto result = run(fetch(make_client(options), server.url()));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_timeout()) << result.error().debug();
  EXPECT_LT(elapsed, 1500ms);
}

TEST_F(OptionsTest, GoesDirectWhenTheEnvironmentsProxyIsSwitchedOff) {
  LoopbackServer server([](const ServerRequest&) { return Reply::text(200, "direct"); });
  std::string dead_proxy = "http://127.0.0.1:" + std::to_string(test::refused_port());
  env_.set("http_proxy", dead_proxy).set("HTTP_PROXY", dead_proxy).set("ALL_PROXY", dead_proxy);

  HttpClientOptions options;
  options.proxy_from_environment = false;
  EXPECT_EQ(run(fetch(make_client(options), server.url())), "direct");
  EXPECT_FALSE(run(fetch(make_client(), server.url())).has_value());
}

TEST_F(OptionsTest, SendsNoUserAgentWhenItIsEmpty) {
  LoopbackServer server([](const ServerRequest&) { return Reply::text(200, "ok"); });
  HttpClientOptions options;
  options.user_agent.clear();
  ASSERT_TRUE(run(fetch(make_client(options), server.url())).has_value());
  ASSERT_TRUE(run(fetch(make_client(), server.url())).has_value());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].header("User-Agent").has_value());
  EXPECT_EQ(requests[1].header("User-Agent"), "tarnwick/0.1.0");
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
}

TEST_F(OptionsTest, APinnedHostConnectsToItsAddressAndStillNamesTheHost) {
  LoopbackServer server([](const ServerRequest&) { return Reply::text(200, "pinned"); });
  // Names under .test never resolve, so only the pin can reach the server;
  // a trailing dot must not slip past it.
  for (std::string host : {"pinned.test", "pinned.test."}) {
    SCOPED_TRACE(host);
    HttpClientOptions options;
    options.pinned_host = PinnedHost{host, server.port(), kLoopback};
    std::string url = "http://" + host + ":" + std::to_string(server.port()) + "/p";
    auto body = run(fetch(make_client(options), url));
    ASSERT_TRUE(body.has_value()) << body.error().debug();
    EXPECT_EQ(*body, "pinned");
    EXPECT_EQ(server.requests().back().header("Host"),
              host + ":" + std::to_string(server.port()));
  }
}

TEST_F(OptionsTest, APinnedHostKeepsItsNameForTheTlsHandshake) {
  const auto& certificates = test::TestCertificates::shared();
  // The certificate names only elsewhere.test: the handshake succeeds only if
  // it names the host, while the connection goes to the pinned loopback.
  LoopbackServer server([](const ServerRequest&) { return Reply::text(200, "secure"); },
                        certificates.wrong_name());
  HttpClientOptions options;
  options.extra_ca_file = certificates.ca_file().string();
  options.pinned_host = PinnedHost{"elsewhere.test", server.port(), kLoopback};
  auto body =
      run(fetch(make_client(options), "https://elsewhere.test:" + std::to_string(server.port())));
  ASSERT_TRUE(body.has_value()) << body.error().debug();
  EXPECT_EQ(*body, "secure");
}

TEST_F(OptionsTest, ARefusedPeerGetsNoConnectionAndNoRequest) {
  LoopbackServer server([](const ServerRequest&) { return Reply::text(200, "reached"); });
  HttpClientOptions options;
  options.allow_peer = [](const IpAddress&) { return false; };
  auto result = run(fetch(make_client(options), server.url()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), HttpFailure::Kind::Other);
  EXPECT_EQ(result.error().display(), "refused to connect to 127.0.0.1: address not allowed");
  settle();
  EXPECT_EQ(server.connections_accepted(), 0u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OptionsTest, TheConnectedPeerIsJudgedAgainBeforeTheRequestIsWritten) {
  LoopbackServer server([](const ServerRequest&) { return Reply::text(200, "reached"); });
  // Allows the address before connecting, refuses it once connected.
  auto asked = std::make_shared<std::atomic<int>>(0);
  HttpClientOptions options;
  options.allow_peer = [asked](const IpAddress& address) {
    EXPECT_EQ(address, kLoopback);
    return asked->fetch_add(1) == 0;
  };
  auto result = run(fetch(make_client(options), server.url()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "refused to connect to 127.0.0.1: address not allowed");
  EXPECT_EQ(asked->load(), 2);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tarnwick::http
