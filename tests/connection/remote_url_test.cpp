/*
 * Checks how a stored agent address becomes a WebSocket URL and a REST base, and how URLs are
 * shown without their password. remote_urls either yields both addresses or an error whose text
 * quotes the stored input, and redact_url_password produces the masked form on its own. The tests
 * are tables of input and exact output, and a last one combines delimiters, positions and URL
 * shapes to see that both functions keep a password out of what they show.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connection/remote_url.hpp"

namespace tarnwick {
namespace {

TEST(RemoteUrls, StoredUrlsBecomeWebSocketAndRestBase) {
  struct Case {
    std::string stored, ws, rest;
  };
  // The stored path is dropped, so /agent/ and /a/b both end as /ws on one side and / on the
  // other, while query and fragment survive on both. A port disappears only when it is the default
  // of its own scheme: 80 goes under http, but http with 443 and https with 80 keep theirs.
  const std::vector<Case> cases = {
      {"http://10.0.0.5:8080", "ws://10.0.0.5:8080/ws", "http://10.0.0.5:8080/"},
      {"http://10.0.0.5:8080/", "ws://10.0.0.5:8080/ws", "http://10.0.0.5:8080/"},
      {"ws://10.0.0.5:8080/ws", "ws://10.0.0.5:8080/ws", "http://10.0.0.5:8080/"},
      {"HTTP://10.0.0.5:80///", "ws://10.0.0.5/ws", "http://10.0.0.5/"},
      {"https://10.0.0.5", "wss://10.0.0.5/ws", "https://10.0.0.5/"},
      {"wss://10.0.0.5:8443/agent/", "wss://10.0.0.5:8443/ws", "https://10.0.0.5:8443/"},
      {"http://10.0.0.5:443", "ws://10.0.0.5:443/ws", "http://10.0.0.5:443/"},
      {"https://10.0.0.5:80", "wss://10.0.0.5:80/ws", "https://10.0.0.5:80/"},
      {"http://10.0.0.5:8080/?k=v", "ws://10.0.0.5:8080/ws?k=v", "http://10.0.0.5:8080/?k=v"},
      {" \t\u00a0http://Agent.Example:8080/a/b#f \n", "ws://agent.example:8080/ws#f", "http://agent.example:8080/#f"},
      {"http://u:p@[::1]:9000", "ws://u:p@[::1]:9000/ws", "http://u:p@[::1]:9000/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto urls = remote_urls(c.stored);
    ASSERT_TRUE(urls.has_value()) << urls.error().display();
    EXPECT_EQ(urls->ws_url, c.ws);
    EXPECT_EQ(urls->rest_base, c.rest);
  }
}

TEST(RemoteUrls, RefusalsQuoteTheStoredText) {
  // A port above 65535, such as 99999, does not parse. Text like localhost:8080 does parse, with
  // localhost as its scheme, so it is refused for the scheme and not as a relative URL. The quoted
  // input keeps its outer spaces.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.5:8080", "invalid URL '10.0.0.5:8080': relative URL without a base"},
      {" 10.0.0.5 ", "invalid URL ' 10.0.0.5 ': relative URL without a base"},
      {"http://", "invalid URL 'http://': empty host"},
      {"http://h:99999", "invalid URL 'http://h:99999': invalid port number"},
      {"http://u:secret@h:99999", "invalid URL 'http://u:***@h:99999': invalid port number"},
      {"localhost:8080", "unsupported URL scheme 'localhost' — use http(s):// or ws(s)://"},
      {"FTP://10.0.0.5", "unsupported URL scheme 'ftp' — use http(s):// or ws(s)://"},
  };
  for (const auto& [stored, text] : cases) {
    auto urls = remote_urls(stored);
    ASSERT_FALSE(urls.has_value()) << stored;
    EXPECT_TRUE(urls.error().is(CoreError::Kind::Other));
    EXPECT_EQ(urls.error().display(), text);
  }
}

TEST(RemoteUrls, PasswordsAreHiddenInShownText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://u:secret@h/", "http://u:***@h/"},
      {"ws://u:se:cr@et@h:1/ws", "ws://u:***@h:1/ws"},
      {"http://only-user@h/", "http://only-user@h/"},
      {"http://h/path@x", "http://h/path@x"},
      {"u:secret@h", "u:***@h"},
      {"no url at all", "no url at all"},
      // Where the password ends cannot be told: what could be one is hidden.
      {"ws://u:p@h:1/ws?x=@", "ws://u:***@"},
      {"http://h:8080/p@x", "http://h:***@x"},
      {" \thttp://u:secret@h", " \thttp://u:***@h"},
      {"\u00a0http://u:secret@h", "\u00a0http:***@h"},
      {"ht\ttp://u:secret@h", "ht\ttp:***@h"},
      {"http:\\\\u:secret@h", "http:\\\\u:***@h"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(redact_url_password(text), shown) << text;
}

// A password typed raw may hold any of the delimiters that end an authority;
// neither the text shown for the URL nor the refusal of one may hold it.
TEST(RemoteUrls, PasswordsWithRawDelimitersAreNeverShown) {
  const std::string delimiters[] = {"/", "?", "#", "\\", "@", "/?#\\@"};
  // The delimiter sits inside, before or after the letters, so a mask that stops early or starts
  // late leaves Left or Right behind.
  const std::string forms[] = {"Left{}Right", "{}LeftRight", "LeftRight{}"};
  for (const std::string& delimiter : delimiters) {
    for (const std::string& form : forms) {
      const std::string password = fmt::format(fmt::runtime(form), delimiter);
      for (const std::string& url : {"http://u:" + password + "@h:8080/", "wss://u:" + password + "@[::1]",
                                     "ws://u:" + password + "@h:99999", " http://u:" + password + "@h/?k=v"}) {
        SCOPED_TRACE(url);
        const std::string shown = redact_url_password(url);
        EXPECT_EQ(shown.find("Left"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Right"), std::string::npos) << shown;
        // The user name has to stay readable, which also rules out passing by returning an empty
        // string.
        EXPECT_NE(shown.find("u:***@"), std::string::npos) << shown;
        auto urls = remote_urls(url);
        if (urls) continue;  // read as another URL, whose own password (none) is all there is to hide
        const std::string error = urls.error().display();
        EXPECT_TRUE(error.starts_with("invalid URL '")) << error;
        EXPECT_EQ(error.find("Left"), std::string::npos) << error;
        EXPECT_EQ(error.find("Right"), std::string::npos) << error;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick
