// REST GETs with a bearer token: where the token may go, and that it never
// goes to this machine through a proxy.
#include "http/rest.hpp"

#include <gtest/gtest.h>

#include "http/status_text.hpp"
#include "http/url_resolve.hpp"
#include "support/http_client_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/tinyproxy.hpp"

namespace tarnwick::http {
namespace {

using test::LoopbackServer;
using test::Reply;
using test::ServerRequest;

// Refused means the token must not be sent, Direct means it goes without a proxy, and AsConfigured
// leaves the proxy choice to the usual settings.
TEST(SecretRoute, LoopbackIsDecidedOnTheParsedHostNotOnItsText) {
  struct Case {
    const char* url;
    SecretRoute route;
  };
  const Case cases[] = {
      // Names that only look like this machine: someone else's DNS answers.
      {"http://127.evil.example/", SecretRoute::Refused},
      {"http://127.0.0.1.nip.io/", SecretRoute::Refused},
      {"http://localhost.evil.example/", SecretRoute::Refused},
      {"http://evil.example/?127.0.0.1", SecretRoute::Refused},
      {"http://127.0.0.1@evil.example/", SecretRoute::Refused},
      {"http://sub.localhost/", SecretRoute::Refused},
      {"http://128.0.0.1/", SecretRoute::Refused},
      {"http://[::2]/", SecretRoute::Refused},
      {"http://[::ffff:127.0.0.1]/", SecretRoute::Refused},
      {"http://192.0.2.1:9/", SecretRoute::Refused},
      {"not a url", SecretRoute::Refused},
      {"https://127.evil.example/", SecretRoute::AsConfigured},
      {"HTTPS://remote.example:8443/api", SecretRoute::AsConfigured},
      // This machine, in every spelling the parser normalises.
      {"http://127.0.0.1/", SecretRoute::Direct},
      {"http://127.255.255.254:8080/x", SecretRoute::Direct},
      {"http://127.1/", SecretRoute::Direct},
      {"http://2130706433/", SecretRoute::Direct},
      {"http://[::1]/", SecretRoute::Direct},
      {"http://[0:0:0:0:0:0:0:1]:9/", SecretRoute::Direct},
      {"http://localhost/", SecretRoute::Direct},
      {"http://LOCALHOST./", SecretRoute::Direct},
      {"HTTP://LocalHost:80/", SecretRoute::Direct},
      {"https://localhost/", SecretRoute::Direct},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secret_route(c.url), c.route) << c.url;
  }
}

TEST(RestHelpers, ResolvePathsAndNameStatuses) {
  // A reference that starts with a slash replaces the path, query and fragment of the base;
  // scheme, host and port stay.
  EXPECT_EQ(resolve_url_reference("http://h:1/some/dir/?q#f", "/api/x"), "http://h:1/api/x");
  EXPECT_EQ(resolve_url_reference("https://h", "/api/sessions"), "https://h/api/sessions");
  EXPECT_FALSE(resolve_url_reference("not a url", "/api").has_value());
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  // A code without a known reason still keeps its number in the text.
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

class RestGet : public test::HttpClientTest {
 protected:
  // Each call makes a new client, so no connection is reused from an earlier request that took
  // another route.
  Result<std::string> get(const std::string& base, std::optional<std::string> token) {
    return run(rest_get(make_client(), base, "/api/x", std::move(token)));
  }
};

TEST_F(RestGet, RefusesATokenInTheClearBeforeConnecting) {
  auto result = get("http://127.evil.example:9/", "sekret");
  ASSERT_FALSE(result.has_value());
  // The exact text matters: a failed name lookup or connection would also be an error, but with
  // another message, so this shows that the refusal came first.
  EXPECT_EQ(result.error().display(),
            "GET /api/x failed: refusing to send the access token over plain http:// to a host "
            "that is not loopback; use https://");
}

TEST_F(RestGet, ATokenForThisMachineNeverGoesThroughAProxy) {
  std::string why;
  auto proxy = test::TinyProxy::start(why);
  if (!proxy) GTEST_SKIP() << why;
  LoopbackServer server([](const ServerRequest&) { return Reply::json(200, "[]"); });
  // Both variables are set so that a request which ignores the secret's route would visibly pass
  // through the proxy.
  env_.set("HTTP_PROXY", proxy->url()).set("HTTPS_PROXY", proxy->url());
  auto through_proxy = [&] {
    return server.requests().back().header("Via").value_or("").find("tinyproxy") !=
           std::string::npos;
  };

  // Without a secret the environment's proxy is used, as for any request.
  ASSERT_EQ(get(server.url(), std::nullopt), "[]");
  // This is the control: it proves that the proxy works and applies to this server, without which
  // the negative checks below would mean nothing.
  EXPECT_TRUE(through_proxy());

  const std::string port = std::to_string(server.port());
  // The same server is reached by its own URL and by the name localhost, so both spellings must
  // take the direct route.
  for (const std::string& base : {server.url(), "http://localhost:" + port + "/"}) {
    SCOPED_TRACE(base);
    auto body = get(base, "sekret");
    ASSERT_TRUE(body.has_value()) << body.error().display();
    EXPECT_FALSE(through_proxy());
    // The token must actually arrive; dropping it would also have kept it from the proxy.
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer sekret");
  }
  EXPECT_EQ(proxy->log().find("sekret"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::http
