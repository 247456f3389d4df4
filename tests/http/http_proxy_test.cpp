// Proxy selection from the environment, and requests through a real proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "http/proxy.hpp"
#include "support/dead_ends.hpp"
#include "support/http_client_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/test_certificates.hpp"
#include "support/tinyproxy.hpp"

namespace tarnwick::http {
namespace {

using HttpTest = test::HttpClientTest;
using namespace std::chrono_literals;

using test::LoopbackServer;
using test::Reply;
using test::ServerRequest;
using ::testing::HasSubstr;

// Drives choose_proxy with a lookup function instead of the real environment. The scheme's own
// variable comes before the general one, and within each pair the lower-case name beats the
// upper-case one.
TEST(ChooseProxy, ReadsTheVariablesOfTheSchemeThenTheGeneralOnes) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy;
  };
  const Case cases[] = {
      {{{"HTTP_PROXY", "http://upper:1"}}, "http://host/", "http://upper:1"},
      {{{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:1"}},
       "http://host/",
       "http://lower:1"},
      {{{"HTTP_PROXY", "http://upper:1"}}, "https://host/", ""},
      {{{"HTTPS_PROXY", "http://s:1"}}, "HTTPS://host/", "http://s:1"},
      {{{"https_proxy", "http://s:2"}, {"HTTPS_PROXY", "http://s:1"}},
       "https://host/",
       "http://s:2"},
      {{{"ALL_PROXY", "http://all:1"}}, "https://host/", "http://all:1"},
      {{{"all_proxy", "http://all:2"}, {"ALL_PROXY", "http://all:1"}},
       "http://host/",
       "http://all:2"},
      {{{"http_proxy", ""}, {"ALL_PROXY", "http://all:1"}}, "http://host/", "http://all:1"},
      {{{"HTTP_PROXY", "http://h:1"}, {"ALL_PROXY", "http://all:1"}}, "http://host/", "http://h:1"},
      {{}, "http://host/", ""},
  };
  for (const auto& c : cases) {
    // Null means the variable is absent, while an empty value yields a pointer to an empty string,
    // so the two cases stay distinct.
    auto lookup = [&](const char* name) -> const char* {
      auto found = c.env.find(name);
      return found == c.env.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(choose_proxy(c.url, lookup).proxy, c.proxy)
        << c.url << " with " << c.env.size() << " variables";
  }
  // The map is a by-value parameter, so the pointers handed out stay valid until choose_proxy has
  // returned. No proxy is set here, yet the bypass list is still reported.
  auto no_proxy = [](std::map<std::string, std::string> env) {
    return choose_proxy("http://host/",
                        [&](const char* name) -> const char* {
                          auto found = env.find(name);
                          return found == env.end() ? nullptr : found->second.c_str();
                        })
        .no_proxy;
  };
  EXPECT_EQ(no_proxy({{"NO_PROXY", "a,b"}}), "a,b");
  EXPECT_EQ(no_proxy({{"no_proxy", "c"}, {"NO_PROXY", "a,b"}}), "c");
}

class ProxyTest : public HttpTest {
 protected:
  void SetUp() override {
    std::string why;
    proxy_ = test::TinyProxy::start(why);
    // Skipping in SetUp keeps the test body from running, so the bodies can use proxy_ without a
    // null check.
    if (!proxy_) GTEST_SKIP() << why;
  }
  std::unique_ptr<test::TinyProxy> proxy_;
};

// Tells a proxied request from a direct one by its Via header; a missing header reads as empty and
// gives false.
bool came_through_proxy(const ServerRequest& request) {
  return request.header("Via").value_or("").find("tinyproxy") != std::string::npos;
}

TEST_F(ProxyTest, PlainRequestsGoThroughTheProxyOfEitherSpelling) {
  LoopbackServer server([](const ServerRequest&) { return Reply::text(200, "ok"); });
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    SCOPED_TRACE(name);
    test::ScopedEnv env;
    env.set(name, proxy_->url());
    // The passes share one server whose request list grows, so the count is taken first: on the
    // second pass before is 1 and exactly 2 is expected.
    auto before = server.requests().size();
    EXPECT_EQ(run(fetch(make_client(), server.url())), "ok");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_TRUE(came_through_proxy(requests.back()));
  }
}

TEST_F(ProxyTest, NoProxyListBypassesTheProxy) {
  LoopbackServer server([](const ServerRequest&) { return Reply::text(200, "ok"); });
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(name);
    test::ScopedEnv env;
    // HTTP_PROXY names a working proxy, so a direct request must be due to the list. The server's
    // address is the second entry, which also checks the splitting at commas.
    env.set("HTTP_PROXY", proxy_->url()).set(name, "example.test,127.0.0.1");
    EXPECT_EQ(run(fetch(make_client(), server.url())), "ok");
    EXPECT_FALSE(came_through_proxy(server.requests().back()));
  }
}

TEST_F(ProxyTest, LowerCaseSpellingWins) {
  LoopbackServer server([](const ServerRequest&) { return Reply::text(200, "ok"); });
  test::ScopedEnv env;
  // The lower-case variable points at a port that refuses connections, the upper-case one at the
  // working proxy. Had HTTP_PROXY won, the fetch would have returned "ok" instead of a connect
  // error.
  env.set("http_proxy", "http://127.0.0.1:" + std::to_string(test::refused_port()))
      .set("HTTP_PROXY", proxy_->url());
  auto result = run(fetch(make_client(), server.url()));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_connect()) << result.error().debug();
}

TEST_F(ProxyTest, TlsRequestsTunnelThroughTheProxy) {
  const auto& certificates = test::TestCertificates::shared();
  LoopbackServer server([](const ServerRequest&) { return Reply::text(200, "tunnelled"); },
                        certificates.server());
  HttpClientOptions options;
  options.extra_ca_file = certificates.ca_file().string();
  for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(name);
    test::ScopedEnv env;
    env.set(name, proxy_->url());
    auto body = run(fetch(make_client(options), server.url()));
    ASSERT_TRUE(body.has_value()) << body.error().debug();
    EXPECT_EQ(*body, "tunnelled");
  }
  // The proxy cannot add a Via header inside the TLS tunnel, so its log serves as evidence: a
  // CONNECT to this server's port.
  EXPECT_THAT(proxy_->log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(server.port())));
}

}  // namespace
}  // namespace tarnwick::http
