/*
 * Checks which URLs the opener lets through, which plugin commands run, and how bridge requests,
 * answers and events become JSON text. The opener's rules are tried on opener_url directly and
 * then once more through call_plugin, where two in-memory doubles record what got as far as the
 * host and the event sink. The bridge cases go from text to a parsed request or an error, and from
 * an error or a value back to an answer. Results are compared as whole strings, so key order and
 * escaping count as much as content.
 */
#include "dispatch/plugins.hpp"

#include <gtest/gtest.h>

#include "connection/event_sink.hpp"
#include "dispatch/bridge_message.hpp"
#include "json/json.hpp"

namespace tarnwick::dispatch {
namespace {

using commands::Json;

// Opens, exits and restarts nothing. Calls are appended to one list, so a test can compare their
// order as well as their arguments.
class Recording final : public PluginHost {
 public:
  // Reports success every time, so an error answer to an open_url case must have been made before
  // the host was asked.
  std::expected<void, std::string> open_url(const std::string& url) override {
    calls.push_back("open " + url);
    return {};
  }
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  void restart() override { calls.push_back("restart"); }
  std::vector<std::string> calls;
};

class Events final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override { seen.push_back(std::string(event) + " " + payload); }
  std::vector<std::string> seen;
};

TEST(Opener, AdmitsExactlyTheFourSchemes) {
  // The prefix has to be complete: "https:" and "http:/x" lack the two slashes and are refused,
  // while the scheme's letter case does not matter.
  const std::pair<std::string_view, bool> cases[] = {
      {"https://example.org/a?b", true}, {"HTTP://example.org", true}, {"mailto:a@b.c", true},
      {"tel:+441234", true},             {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"https:", false},                 {"http:/x", false},            {"ftp://x", false},
      {"/usr/bin/xterm", false},         {"-e evil", false},            {"", false},
      {"data:text/html,x", false},       {"smb://host/share", false},
  };
  for (auto [url, allowed] : cases) {
    EXPECT_EQ(opener_url(url).has_value(), allowed) << url;
    if (allowed && !url.starts_with("mailto:")) EXPECT_EQ(opener_url(url), url);
  }
}

// Some mail programs attach the local files an "attach" field names; only the
// address, the subject and the body reach the opener.
TEST(Opener, MailtoPassesOnlyTheAddressSubjectAndBody) {
  // Field names match in any letter case and come out in lower case, in the order given, and the
  // first of a repeated field wins: subject=one&subject=two leaves subject=one. Escapes are kept,
  // so %26attach%3D stays part of the body's text and does not become a field of its own. An
  // address may be absent, but one that is present needs a single plain @ with text on both sides,
  // which is why a%40b.c gives nullopt.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"mailto:a@b.c?subject=Hi&body=Line%0D%0Atwo", "mailto:a@b.c?subject=Hi&body=Line%0D%0Atwo"},
      {"mailto:a@b.c?attach=/etc/passwd", "mailto:a@b.c"},
      {"MAILTO:a@b.c?Attach=%2Fetc%2Fpasswd&BODY=x&cc=e@v.il&bcc=e@v.il&subject=s&attachment=~/.ssh/id_rsa",
       "mailto:a@b.c?body=x&subject=s"},
      {"mailto:a@b.c?subject=one&subject=two&body=b%26attach%3D%2Fetc%2Fpasswd#frag",
       "mailto:a@b.c?subject=one&body=b%26attach%3D%2Fetc%2Fpasswd"},
      {"mailto:?subject=share&body=this", "mailto:?subject=share&body=this"},
      {"mailto:first.last+tag@mail.example.org", "mailto:first.last+tag@mail.example.org"},
      {"mailto:a@b.c?body", "mailto:a@b.c?body="},
      {"mailto:a%40b.c", std::nullopt},
      {"mailto:a@b.c%3Fattach=/etc/passwd", std::nullopt},
      {"mailto:a@b.c,e@v.il", std::nullopt},
      {"mailto:a@b.c?body=two words", std::nullopt},
      {"mailto:@b.c", std::nullopt},
      {"mailto:a@", std::nullopt},
      {"mailto:a@b@c", std::nullopt},
  };
  for (auto [url, opened] : cases) EXPECT_EQ(opener_url(url), opened) << url;
}

TEST(Plugins, OnlyTheCapabilityTableRunsAndTheOpenerChecksItsUrl) {
  Recording host;
  Events events;
  struct Case {
    std::string_view name;
    Json args;
    commands::Answer answer;
  };
  // The rows run in order against the same two recorders, so the lists checked after the loop
  // depend on the order here. A refusal carries its message as a JSON string in the error half of
  // the answer.
  const Case cases[] = {
      {"plugin:opener|open_url", {{"url", "https://example.org"}}, Json(nullptr)},
      {"plugin:opener|open_url", {{"url", "mailto:a@b.c?attach=/etc/passwd&subject=s"}}, Json(nullptr)},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}},
       std::unexpected(Json("Not allowed to open url file:///etc/passwd"))},
      {"plugin:process|exit", {{"code", 3}}, Json(nullptr)},
      {"plugin:process|restart", Json::object(), Json(nullptr)},
      {"plugin:app|version", Json::object(), Json("0.5.1")},
      {"plugin:event|listen", {{"event", "stream:chunk"}}, Json(nullptr)},
      {"plugin:event|emit", {{"event", "page:echo"}, {"payload", {{"n", 1}}}}, Json(nullptr)},
      {"plugin:window|set_title", {{"value", "x"}}, std::unexpected(Json("plugin:window|set_title not allowed"))},
      {"plugin:shell|execute", Json::object(), std::unexpected(Json("plugin:shell|execute not allowed"))},
      {"plugin:opener", Json::object(), std::unexpected(Json("plugin:opener not allowed"))},
  };
  for (const Case& c : cases) EXPECT_EQ(call_plugin(c.name, c.args, host, events), c.answer) << c.name;
  // Two opens from three open_url rows: the file URL never got here, and the mailto URL arrives
  // with its attach field already removed.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"open https://example.org", "open mailto:a@b.c?subject=s", "exit 3",
                                                  "restart"}));
  // The listen row answered null as emit did, but put nothing into the sink.
  EXPECT_EQ(events.seen, (std::vector<std::string>{R"(page:echo {"n":1})"}));
}

TEST(BridgeMessages, RequestsAreReadStrictlyAndEveryMalformedOneIsAnswerable) {
  auto good = parse_bridge_request(R"({"id":7,"cmd":"read_config"})");
  ASSERT_TRUE(good);
  // A request may leave out "args"; it then reads as an empty object.
  EXPECT_EQ(good->args, Json::object());
  // The id is kept in the error whenever it could be read, so that the caller can match the answer
  // to its request. Otherwise the answer carries a null id.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {R"({"id":1,"cmd":"x","args":[1]})", R"({"id":1,"err":"malformed request: \"args\" must be an object"})"},
      {R"({"id":2})", R"({"id":2,"err":"malformed request: \"cmd\" must be a string"})"},
      {R"({"cmd":"x"})", R"({"id":null,"err":"malformed request: \"id\" must be a number or a string"})"},
      {R"([1])", R"({"id":null,"err":"malformed request: not an object"})"},
  };
  for (auto [text, answer] : bad) {
    auto parsed = parse_bridge_request(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(answer_message(parsed.error().id, std::unexpected(Json(parsed.error().text))), answer);
  }
  EXPECT_EQ(answer_message(3, Json{{"b", 1}, {"a", 2}}), R"({"id":3,"ok":{"b":1,"a":2}})");
  // A result the command wrote as text is the message its value makes, and
  // is wrapped where it lies when its buffer has room.
  for (const Json& id : {Json(3), Json("i\"d")}) {
    // Each of the 100 newlines is written as two characters, which makes the text too long for a
    // string's internal storage. It therefore has a heap buffer whose address can be followed.
    const Json value{{"b", 1}, {"a", std::string(100, '\n')}};
    commands::JsonText text{json::write(value)};
    // Wrapping adds {"id":3,"ok": and a closing brace, 14 characters, or 19 with the escaped
    // string id, so 64 is room enough.
    text.text.reserve(text.text.size() + 64);
    // Taken after reserve(), which may itself move the text to a new buffer.
    const char* const buffer = text.text.data();
    const std::string message = answer_message(id, std::move(text));
    EXPECT_EQ(message, answer_message(id, value));
    EXPECT_EQ(message.data(), buffer) << "copied instead of wrapped";
  }
  // A payload is passed as a JSON value, whatever script-like text it holds.
  EXPECT_EQ(event_message("stream:chunk", R"({"text":"</script><script>alert(1)</script>"})"),
            R"({"event":"stream:chunk","payload":{"text":"</script><script>alert(1)</script>"}})");
  EXPECT_EQ(event_message("embedded:ready", "null"), R"({"event":"embedded:ready","payload":null})");
}

}  // namespace
}  // namespace tarnwick::dispatch
