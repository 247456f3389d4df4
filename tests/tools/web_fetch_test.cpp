// web_fetch against real loopback servers, reached only through a resolver
// and an address policy the tests inject; the default policy's refusals are
// checked without any connection or lookup.
#include "tools/web_fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "support/collected.hpp"
#include "support/dead_ends.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_certificates.hpp"
#include "tools/public_address.hpp"

namespace tarnwick::tools {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Reply;
using test::ServerRequest;

// Dereferences the parse result without testing it, so it may be given only literals that parse;
// the tests pass fixed addresses.
http::IpAddress ip(const char* text) { return *http::parse_ip_address(text); }

bool is_loopback(const http::IpAddress& address) {
  const auto* v4 = std::get_if<http::Ipv4Address>(&address);
  return v4 != nullptr && (v4->value >> 24) == 127;
}

// Answers from a table, counting the lookups; a name not in the table fails
// as an unknown name does.
class TableResolver {
 public:
  // The table is filled before a resolver can be handed out and is only read afterwards.
  explicit TableResolver(std::map<std::string, std::vector<http::IpAddress>> table)
      : state_(std::make_shared<State>()) {
    state_->table = std::move(table);
  }
  // The returned function holds its own share of the state instead of this object, so it stays
  // usable after the TableResolver is gone. loopback_options() depends on that: its default
  // argument is a temporary that dies once the options are built.
  HostResolver resolver() const {
    return [state = state_](const std::string& host, std::uint16_t port)
               -> std::expected<std::vector<http::IpAddress>, std::string> {
      // Lookups can run on another thread than the test's, which may be reading the record through
      // lookups().
      std::lock_guard lock(state->mutex);
      // Recorded before the table is searched, so a name that fails to resolve counts as a lookup
      // too.
      state->lookups.emplace_back(host, port);
      auto found = state->table.find(host);
      // This text comes back at the end of the tool's "Failed to resolve host" message, where a
      // test compares it word for word.
      if (found == state->table.end()) return std::unexpected("Name or service not known");
      return found->second;
    };
  }
  // Returns a copy made under the lock, so the caller can examine it without holding the mutex.
  std::vector<std::pair<std::string, std::uint16_t>> lookups() const {
    std::lock_guard lock(state_->mutex);
    return state_->lookups;
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::vector<http::IpAddress>> table;
    std::vector<std::pair<std::string, std::uint16_t>> lookups;
  };
  // Shared by this object and the resolvers made from it, so lookups made through a copied
  // resolver are seen here.
  std::shared_ptr<State> state_;
};

// Builds the options, the arguments and the runtime for a single call of the tool. Tests change
// the options they get from loopback_options() and then go through fetch(), or through call() when
// they need malformed arguments or a cancellation token.
class WebFetchTest : public ::testing::Test {
 protected:
  WebFetchTest() {
    // A proxy in the environment must change nothing: web_fetch goes direct.
    std::string dead = "http://127.0.0.1:" + std::to_string(test::refused_port());
    // Both spellings are set, to a port that refuses connections, so a request sent through any of
    // these proxies would fail its test instead of passing unnoticed.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY"}) {
      env_.set(name, dead);
    }
    env_.unset("no_proxy").unset("NO_PROXY");
  }

  // What tests reach loopback servers through: loopback allowed, every other
  // non-public address still refused.
  WebFetchOptions loopback_options(const TableResolver& resolver = TableResolver({})) {
    WebFetchOptions options;
    options.resolver = resolver.resolver();
    options.refuse_address = [](const http::IpAddress& address) {
      return !is_loopback(address) && is_non_public_address(address);
    };
    // Shorter than the 20 seconds the tool describes, so a call that hangs ends its test sooner.
    // Tests with stalled replies expect to finish well before this.
    options.timeout = 5s;
    return options;
  }

  // Goes through the JSON writer so that quotes, backslashes or control characters in a URL are
  // escaped and reach the tool as given.
  static std::string args(const std::string& url) {
    return json::write(nlohmann::ordered_json{{"url", url}});
  }

  // Blocks the test's thread until the call has finished. The default token is one nobody else
  // holds, so such a call is not cancelled; only the token is set in the context, and the rest
  // keeps its defaults.
  Result<std::string> call(const WebFetchTool& tool, std::string arguments,
                           runtime::CancellationToken cancel = {}) {
    ToolContext context;
    context.cancel = std::move(cancel);
    return runtime_.block_on(tool.call(std::move(arguments), std::move(context)));
  }
  // Makes a new tool from the options for each fetch, so one fetch leaves no tool state to the
  // next.
  Result<std::string> fetch(const WebFetchOptions& options, const std::string& url) {
    return call(WebFetchTool(options), args(url));
  }

  static std::string shown(const Result<std::string>& outcome) {
    return outcome ? "ok: " + *outcome : outcome.error().display();
  }

  // Declared before the runtime, so it is destroyed after it: the runtime is gone before the
  // environment object is.
  test::ScopedEnv env_;
  runtime::Runtime runtime_{2};
};

// Pins the texts a model is given. The numbers in the description are plain text here, so a
// changed limit in the tool has to be changed in this string as well; 256 KiB is the 262144 bytes
// that the cap test measures.
TEST_F(WebFetchTest, DescribesItself) {
  WebFetchTool tool;
  auto definition = tool.definition();
  EXPECT_EQ(definition.name, "web_fetch");
  EXPECT_EQ(definition.description,
            "Fetch a web page or other text-like resource (HTML, plain text, JSON, XML) from a "
            "public http(s) URL and return its content as plain text. HTML is stripped of markup. "
            "Requests time out after 20 seconds, redirects are not followed automatically (the "
            "redirect target is reported instead), and content is truncated at 256 KiB. Only "
            "publicly-routable addresses can be fetched.");
  // Compared as written JSON, so the order of the keys counts and not just their values.
  EXPECT_EQ(json::write(definition.parameters),
            R"({"type":"object","properties":{"url":{"type":"string","description":)"
            R"("The http:// or https:// URL to fetch"}},"required":["url"]})");
  EXPECT_EQ(tool.descriptor(),
            (ToolDescriptor{.read_only = true, .per_arguments = false, .kind = ToolKind::Fetch}));
}

TEST_F(WebFetchTest, ReadsItsArgumentsBeforeAnythingElse) {
  WebFetchTool tool;
  runtime::CancellationToken cancelled;
  // Cancelled before the call starts: a tool that looked at the token first would answer that it
  // was cancelled, not with a parse error.
  cancelled.cancel();
  // In turn: no JSON at all, a missing key, a value of the wrong type, a repeated key, and an
  // array in place of an object. The repeated key is an error, so neither value is silently
  // chosen.
  for (const char* text : {"", "{}", R"({"url": 1})", R"({"url": "a", "url": "b"})", "[\"x\"]"}) {
    auto outcome = call(tool, text, cancelled);
    ASSERT_FALSE(outcome.has_value()) << text;
    EXPECT_EQ(outcome.error().kind(), CoreError::Kind::ParseError) << text;
    EXPECT_TRUE(outcome.error().display().find("failed to parse arguments: ") != std::string::npos)
        << outcome.error().display();
  }
  // Well-formed arguments get past the parser, and the failure is then about the URL, reported as
  // an execution error.
  EXPECT_EQ(shown(call(tool, R"({"url": "a"})")),
            "Tool execution error: Invalid URL 'a': relative URL without a base");
}

TEST_F(WebFetchTest, RefusesOtherSchemesAndAddressLiteralsWithoutLookingAnythingUp) {
  LoopbackServer server([](const ServerRequest&) { return Reply::text(200, "reached"); });
  TableResolver resolver({});
  WebFetchOptions options;  // the default policy
  // The table is empty, but the resolver still records each lookup, which is what the check after
  // the loop needs.
  options.resolver = resolver.resolver();
  const std::string port = std::to_string(server.port());
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://example.com/f", "Unsupported URL scheme 'ftp': only http and https are allowed"},
      {"file:///etc/passwd", "Unsupported URL scheme 'file': only http and https are allowed"},
      {"http://127.0.0.1:" + port + "/",
       "Refusing to fetch 127.0.0.1: address is not publicly routable"},
      {"HTTP://0x7f.1:" + port + "/", "Refusing to fetch 127.0.0.1: address is not publicly routable"},
      {"http://[::1]:" + port + "/", "Refusing to fetch [::1]: address is not publicly routable"},
      {"http://[::ffff:10.0.0.1]/",
       "Refusing to fetch [::ffff:a00:1]: address is not publicly routable"},
      {"https://[64:ff9b::c0a8:1]/",
       "Refusing to fetch [64:ff9b::c0a8:1]: address is not publicly routable"},
      {"http://[2002:c0a8:101::1]/",
       "Refusing to fetch [2002:c0a8:101::1]: address is not publicly routable"},
      {"http://169.254.169.254/latest/meta-data/",
       "Refusing to fetch 169.254.169.254: address is not publicly routable"},
      {"http://exa mple.com/", "Invalid URL 'http://exa mple.com/': invalid domain character"},
  };
  for (const auto& [url, message] : cases) {
    EXPECT_EQ(shown(fetch(options, url)), "Tool execution error: " + message) << url;
  }
  EXPECT_TRUE(resolver.lookups().empty());
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(WebFetchTest, RefusesANameWhenAnyOfItsAddressesIsNotPublic) {
  TableResolver resolver({
      {"mixed.test", {ip("93.184.216.34"), ip("10.0.0.1"), ip("192.168.1.1")}},
      {"six.test", {ip("2606:4700::1111"), ip("fd00::1")}},
      {"mapped.test", {ip("::ffff:172.16.0.1")}},
      {"loopback.test", {ip("127.0.0.1")}},
      {"empty.test", {}},
  });
  // Leaves the address policy at its default, so loopback is refused here as well.
  WebFetchOptions options;
  options.resolver = resolver.resolver();
  const std::pair<std::string, std::string> cases[] = {
      {"http://MiXeD.test:8080/x", "Refusing to fetch mixed.test: resolves to non-public address 10.0.0.1"},
      {"https://six.test/", "Refusing to fetch six.test: resolves to non-public address fd00::1"},
      {"http://mapped.test/",
       "Refusing to fetch mapped.test: resolves to non-public address ::ffff:172.16.0.1"},
      {"http://loopback.test/",
       "Refusing to fetch loopback.test: resolves to non-public address 127.0.0.1"},
      {"http://empty.test/", "Host 'empty.test' did not resolve to any address"},
      {"http://unknown.test/", "Failed to resolve host 'unknown.test': Name or service not known"},
  };
  for (const auto& [url, message] : cases) {
    EXPECT_EQ(shown(fetch(options, url)), "Tool execution error: " + message) << url;
  }
  auto lookups = resolver.lookups();
  // One lookup per case, including the empty and the unknown name: a failed lookup is not tried
  // again.
  ASSERT_EQ(lookups.size(), 6u);
  // The resolver gets the host in lower case and the port from the URL; without one, https gives
  // 443 and http gives 80, as the next two checks show.
  EXPECT_EQ(lookups[0], (std::pair<std::string, std::uint16_t>("mixed.test", 8080)));
  EXPECT_EQ(lookups[1], (std::pair<std::string, std::uint16_t>("six.test", 443)));
  EXPECT_EQ(lookups[2], (std::pair<std::string, std::uint16_t>("mapped.test", 80)));
}

TEST_F(WebFetchTest, ConnectsOnlyToTheFirstCheckedAddressAndStillNamesTheHost) {
  LoopbackServer server([](const ServerRequest&) { return Reply::text(200, "hello"); });
  // The server listens on 127.0.0.1 only: a connection to the second address
  // would be refused.
  TableResolver resolver({{"site.test", {ip("127.0.0.1"), ip("127.0.0.2")}}});
  // Mixes what URL parsing has to settle before sending: the host goes to lower case, "/a b/../c"
  // collapses to "/c", the space in the query becomes %20, and the fragment stays behind. The
  // result on the wire is "/c?q=1%202".
  const std::string url = "http://Site.test:" + std::to_string(server.port()) + "/a b/../c?q=1 2#frag";
  EXPECT_EQ(shown(fetch(loopback_options(resolver), url)), "ok: hello");
  // A second lookup could give other addresses than those that were checked, so the connection
  // must use the first answer.
  EXPECT_EQ(resolver.lookups().size(), 1u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/c?q=1%202");
  EXPECT_EQ(requests[0].header("Host"), "site.test:" + std::to_string(server.port()));
  EXPECT_FALSE(requests[0].header("User-Agent").has_value());
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
}

TEST_F(WebFetchTest, APinnedNameKeepsItsNameForTheTlsHandshake) {
  const auto& certificates = test::TestCertificates::shared();
  LoopbackServer server([](const ServerRequest&) { return Reply::text(200, "secure"); },
                        certificates.wrong_name());  // valid for elsewhere.test only
  TableResolver resolver({{"elsewhere.test", {ip("127.0.0.1")}}});
  auto options = loopback_options(resolver);
  // Makes the test certificate's issuer trusted, so that the name is what decides between the two
  // fetches.
  options.extra_ca_file = certificates.ca_file().string();
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(shown(fetch(options, "https://elsewhere.test:" + port + "/")), "ok: secure");
  // By address the certificate does not match.
  auto by_address = fetch(options, "https://127.0.0.1:" + port + "/");
  // Compares just the start, since the reason that follows is not what this test fixes.
  EXPECT_TRUE(shown(by_address).starts_with("Tool execution error: Request to https://127.0.0.1:"))
      << shown(by_address);
}

TEST_F(WebFetchTest, JudgesThePeerAgainWhenConnecting) {
  LoopbackServer server([](const ServerRequest&) { return Reply::text(200, "reached"); });
  TableResolver resolver({{"rebind.test", {ip("127.0.0.1")}}});
  auto options = loopback_options(resolver);
  // Passes the lookup's check, then turns: the socket's check must catch it.
  auto judged = std::make_shared<std::atomic<int>>(0);
  // fetch_add returns the count before adding: the first judgement sees 0 and lets the address
  // pass, the second sees 1 and refuses. This needs a table with one address, or the lookup's
  // check would use up both. The counter is shared because the function is copied with the
  // options.
  options.refuse_address = [judged](const http::IpAddress&) { return judged->fetch_add(1) > 0; };
  const std::string url = "http://rebind.test:" + std::to_string(server.port()) + "/";
  EXPECT_EQ(shown(fetch(options, url)),
            "Tool execution error: Request to " + url +
                " failed: refused to connect to 127.0.0.1: address not allowed");
  // The refusal comes before the connection is made, not after it was opened and dropped.
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(WebFetchTest, ReportsRedirectsAndErrorStatusesWithoutReadingTheirBodies) {
  LoopbackServer server([](const ServerRequest& request) {
    if (request.target == "/found") return Reply::text(302, "moved").header("Location", "/next");
    // A 304 carries no Location but is in the 3xx range, so it takes the redirect message with the
    // placeholder for a missing target.
    if (request.target == "/unchanged") return Reply().status(304);
    if (request.target == "/odd-location") {
      // The header is present but holds bytes outside ASCII, and the tool reports it as if it were
      // missing.
      return Reply::text(301, "").header("Location", "/caf\xc3\xa9");
    }
    // A status without a known reason phrase still has to give a readable message.
    if (request.target == "/teapot") return Reply::text(599, "?");
    // A body that never ends: reading it would hang.
    return Reply::event_stream().status(404).send("not here").stall();
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::pair<std::string, std::string> cases[] = {
      {"/found",
       " redirected (302 Found) to /next; fetch that URL directly if you want to follow it"},
      {"/unchanged",
       " redirected (304 Not Modified) to (missing Location header); fetch that URL directly if "
       "you want to follow it"},
      {"/odd-location",
       " redirected (301 Moved Permanently) to (missing Location header); fetch that URL "
       "directly if you want to follow it"},
      {"/teapot", " returned HTTP 599 <unknown status code>"},
      {"/missing", " returned HTTP 404 Not Found"},
  };
  for (const auto& [path, message] : cases) {
    EXPECT_EQ(shown(fetch(loopback_options(), base + path)),
              "Tool execution error: " + base + path + message);
  }
  // Just the 404 reply stalls, so one aborted reply is expected: the tool closed that connection
  // without waiting for the end of the body.
  EXPECT_TRUE(server.wait_for_aborted_replies(1, 3s));
  EXPECT_EQ(server.requests().size(), 5u);  // no redirect was followed
}

TEST_F(WebFetchTest, AcceptsOnlyTextLikeContent) {
  LoopbackServer server([](const ServerRequest& request) {
    // The request path names the content type to answer with: "/image_png" loses its slash and
    // becomes "image/png". Nothing is decoded, so the first case really sends
    // "text/html;%20charset=ISO-8859-1", which is judged by the part before the semicolon.
    std::string type = request.target.substr(1);
    for (char& c : type) {
      if (c == '_') c = '/';
    }
    const std::string body = "<p>a &amp; b</p>";
    if (type == "none") return Reply().body(body);
    return Reply::text(200, body, type);
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  // HTML and XHTML are stripped to "a & b"; other accepted types come back untouched, with the
  // entity still in place. A reply without a type is treated as text, and image/svg+xml is
  // accepted although image/png is not. Refused types are reported in lower case.
  const std::pair<std::string, std::string> cases[] = {
      {"text_html;%20charset=ISO-8859-1", "ok: a & b"},
      {"TEXT_HTML", "ok: a & b"},
      {"application_xhtml+xml", "ok: a & b"},
      {"application_ld+json", "ok: <p>a &amp; b</p>"},
      {"image_svg+xml", "ok: <p>a &amp; b</p>"},
      {"text_plain", "ok: <p>a &amp; b</p>"},
      {"none", "ok: <p>a &amp; b</p>"},
      {"image_png", "has unsupported content type 'image/png'"},
      {"application_octet-stream", "has unsupported content type 'application/octet-stream'"},
      {"Application_PDF", "has unsupported content type 'application/pdf'"},
  };
  for (const auto& [path, expected] : cases) {
    std::string outcome = shown(fetch(loopback_options(), base + path));
    // An entry that starts with "ok: " is the whole outcome; the others are the middle of an error
    // message that is completed below.
    if (expected.starts_with("ok: ")) {
      EXPECT_EQ(outcome, expected) << path;
    } else {
      EXPECT_EQ(outcome, "Tool execution error: " + base + path + " " + expected +
                             "; web_fetch only supports text-like content");
    }
  }
}

TEST_F(WebFetchTest, CapsTheBodyAt256KiBAndStopsReadingThere) {
  const std::string note = "\n[content truncated at 262144 bytes]\n";
  LoopbackServer server([](const ServerRequest& request) {
    if (request.target == "/under") return Reply::text(200, std::string(262143, 'a'));
    // A body of exactly 262144 bytes gets the truncation note as well, while one byte less does
    // not: reaching the cap is what counts, even if nothing follows.
    if (request.target == "/exact") return Reply::text(200, std::string(262144, 'b'));
    // A character cut by the cap, and a server that never ends the body.
    return Reply::event_stream()
        .send(std::string(262143, 'c') + "\xc3\xa9")
        .send(std::string(1000, 'd'))
        .stall();
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(fetch(loopback_options(), base + "/under"), std::string(262143, 'a'));
  EXPECT_EQ(fetch(loopback_options(), base + "/exact"), std::string(262144, 'b') + note);
  // The two-byte character starts at byte 262144, so the cap keeps \xc3 and cuts \xa9. The broken
  // half comes back as U+FFFD, the three bytes \xef\xbf\xbd, so the text is valid UTF-8 but two
  // bytes longer than the cap before the note.
  EXPECT_EQ(fetch(loopback_options(), base + "/endless"),
            std::string(262143, 'c') + "\xef\xbf\xbd" + note);
  EXPECT_TRUE(server.wait_for_aborted_replies(1, 3s));
}

TEST_F(WebFetchTest, KeepsPlainTextExactly) {
  // Leading and trailing blank lines, a carriage return and a tab would be lost if plain text went
  // through the same tidying as HTML.
  const std::string body = "\n\n  spaced  \r\n\n\ttabbed\n\n\n";
  LoopbackServer server([&](const ServerRequest&) { return Reply::text(200, body); });
  EXPECT_EQ(fetch(loopback_options(), server.url()), body);
}

TEST_F(WebFetchTest, TheTimeLimitCoversTheWholeExchange) {
  LoopbackServer server([](const ServerRequest& request) {
    if (request.target == "/silent") return Reply::no_answer();
    // Never silent for long: only a limit on the whole can end it.
    Reply reply = Reply::event_stream();
    // 200 ticks 20 ms apart take about 4 seconds. No gap comes near the 300 ms limit, so a timer
    // restarted by each chunk would not fire, and the 2 second bound below would be missed.
    for (int i = 0; i < 200; ++i) reply.send("tick\n").pause(20ms);
    return reply;
  });
  auto options = loopback_options();
  options.timeout = 300ms;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // The two paths fail in different phases: /silent sends no head, so the request fails, while
  // /trickle has its head and fails in reading the body.
  for (const auto& [path, prefix] : {std::pair<std::string, std::string>{"/silent", "Request to " + base + "/silent failed: "},
                                     {"/trickle", "Failed reading response body: "}}) {
    auto started = std::chrono::steady_clock::now();
    std::string outcome = shown(fetch(options, base + path));
    EXPECT_TRUE(outcome.starts_with("Tool execution error: " + prefix)) << outcome;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << path;
  }
}

// The turn is cancelled while the call waits for the head, and while it
// reads the body: as soon as the server has the request, or has sent part of
// the body.
TEST_F(WebFetchTest, CancellationEndsTheCallAndClosesItsConnection) {
  // Copies of a token share one state, so cancelling the server's copy reaches the call. There is
  // one token per case because the first is already cancelled when the second call starts.
  const runtime::CancellationToken head_turn, body_turn;
  LoopbackServer server([head_turn, body_turn](const ServerRequest& request) {
    if (request.target == "/head") {
      head_turn.cancel();
      return Reply::no_answer();
    }
    return Reply::event_stream().send("partial").notify([body_turn] { body_turn.cancel(); }).stall();
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  std::size_t aborted = 0;
  for (const auto& [path, token] : {std::pair{"/head", head_turn}, std::pair{"/body", body_turn}}) {
    auto started = std::chrono::steady_clock::now();
    auto outcome = call(WebFetchTool(loopback_options()), args(base + path), token);
    EXPECT_EQ(shown(outcome), "Tool execution error: web_fetch cancelled") << path;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << path;
    // The server counts aborted replies over its whole life, so the expected number grows by one
    // with each case.
    EXPECT_TRUE(server.wait_for_aborted_replies(++aborted, 3s)) << path;
  }
}

TEST_F(WebFetchTest, CancellationAbandonsAPendingLookup) {
  // The lookup, once under way, cancels the turn and then waits until the
  // call has ended: it is abandoned, not waited for.
  auto call_ended = std::make_shared<test::Collected<bool>>();
  runtime::CancellationToken token;
  WebFetchOptions options = loopback_options();
  // Holds its own share of call_ended, because an abandoned lookup may still be running when the
  // test's local variables go away.
  options.resolver = [call_ended, token](const std::string&, std::uint16_t)
      -> std::expected<std::vector<http::IpAddress>, std::string> {
    token.cancel();
    // Blocks the lookup's thread until the test adds its entry after call() returns. If the call
    // waited for its lookup, each would wait for the other.
    call_ended->wait_for(1, "the call to end while its lookup was under way");
    return std::vector<http::IpAddress>{ip("127.0.0.1")};
  };
  auto outcome = call(WebFetchTool(options), args("http://slow.test/"), token);
  // Must come after the call has returned and before the test ends, since the abandoned lookup is
  // still blocked on it.
  call_ended->add(true);
  EXPECT_EQ(shown(outcome), "Tool execution error: web_fetch cancelled");
}

}  // namespace
}  // namespace tarnwick::tools
