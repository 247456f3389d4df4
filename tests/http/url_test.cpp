// The URL parser against Node's WHATWG `URL` on one table of inputs, plus the
// readings web fetching depends on, checked without Node.
#include "http/url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::http {
namespace {

// Accepted and refused texts of every kind the parser meets: schemes, slashes,
// credentials, ports, paths with dot segments, encode sets, international
// domains, IPv4 in every notation, IPv6, file URLs and opaque paths. (Node
// leaves out the Bidi rule of IDNA, which the Standard and ICU apply, so no
// label here mixes directions.)
const std::vector<std::string> kInputs = {
    // Schemes and slashes.
    "http://example.com", "HTTP://EXAMPLE.COM/", "HtTpS://Example.Com/Path", "http:example.com",
    "http:/example.com", "http:\\\\example.com\\a\\b", "http:///example.com", "https:////example.com//",
    "  http://example.com/ \t", "ht\ttp://exa\nmple.com/p\rath", "\x01http://example.com/\x1f",
    "ws://example.com:80/", "wss://example.com:443", "ftp://example.com/file", "FTP://example.com:21/",
    "a+b-c.d:x", "1http://x", "//example.com", "/path", "", "example.com", "http", ":foo",
    "http://", "http:///", "https://?q", "http://#f", "http://:80/", "http://example.com:80:80/",
    // Credentials.
    "http://user:pass@example.com/", "http://user@example.com/", "http://:pass@example.com/",
    "http://@example.com/", "http://a@b@example.com/", "http://us er:p@ss@example.com",
    "http://a:b:c@example.com", "http://@/", "http://user@/", "http://u%41:p%zz@example.com/",
    "http://[u]:{p}@example.com/",
    // Ports.
    "https://example.com:443/", "http://example.com:80/a", "http://example.com:8080",
    "http://example.com:/", "http://example.com:0", "http://example.com:65535",
    "http://example.com:65536", "http://example.com:12a", "http://example.com:00080/",
    "http://example.com:99999999999999999999/", "https://example.com:80/", "ftp://h:21/",
    // Paths, queries, fragments.
    "http://example.com/a/./b/../c", "http://example.com/a/%2e%2E/b", "http://example.com/a/..",
    "http://example.com/..", "http://example.com/a/b/.", "http://example.com/.%2e/x",
    "http://example.com/a/b/%2e", "http://example.com/a//b//", "http://example.com/\xc3\xa4?\xc3\xb6#\xc3\xbc",
    "http://example.com/a b?c d#e f", "http://example.com/\"<>`{}|", "http://example.com/?'\"<>`#'\"<>`",
    "foo://h/?'\"<>`", "http://example.com/%zz%41", "http://example.com?x", "http://example.com#x",
    "http://example.com/?", "http://example.com/#", "http://example.com/p?q#f?g#h",
    "http://example.com/a\\b?c\\d#e\\f",
    // Domains and IDNA.
    "http://EXAMPLE.com.", "http://example..com", "http://a_b.example/", "http://-a-.example/",
    "http://ab--cd.example/", "http://xn--bcher-kva.de/", "http://b\xc3\xbc" "cher.de/",
    "http://B\xc3\x9c" "CHER.de/", "http://\xef\xbc\xa5\xef\xbd\x98\xef\xbd\x81\xef\xbd\x8d.com/",
    "http://fa\xc3\x9f.de/", "http://\xe6\x97\xa5\xe6\x9c\xac.jp/", "http://example\xe3\x80\x82" "com/",
    "http://ex%41mple.com/", "http://ex%2Eample.com", "http://%zz.com/", "http://exa mple.com/",
    "http://exa<mple.com", "http://exa^mple.com", "http://exa|mple.com", "http://exa%20mple.com",
    "http://a\xc2\xad" "b.com/", "http://\xc2\xad/", "http://a.b.c.d.e/", "http://xn--ls8h.example/",
    "http://xn--a.example/", "http://\xef\xbf\xbd.example/", "http://%ef%bf%bd.example/",
    "http://%c3%bc.example/", "http://%ff.example/", "http://a%00b.example/", "http://./",
    "http://../", "http://a*b.example/", "http://a!b$c&d'e(f)g+h,i;j=k.example/",
    "http://\xd7\x90\xd7\x91.example/", "http://a\xe2\x80\x8d" "b.example/",
    // IPv4 in every notation.
    "http://127.0.0.1/", "http://0x7f.0.0.1/", "http://0177.0.0.1/", "http://2130706433/",
    "http://127.1/", "http://127.0.1/", "http://0x7f000001/", "http://0X7F.1/", "http://1.2.3.4./",
    "http://1.2.3.4../", "http://256.0.0.1/", "http://1.2.3.256/", "http://4294967295/",
    "http://4294967296/", "http://0x100000000/", "http://1.0x/", "http://09.1/", "http://08/",
    "http://0x/", "http://1.2.3.4.5/", "http://example.1/", "http://1.example/", "http://0..0x300/",
    "http://%31%32%37.0.0.1/", "http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/",
    "http://0xffffffff/", "http://00000000000000000000000001/", "http://1.1.65536/",
    "http://1.16777216/", "http://1.16777215/", "http://0x.0x.0/", "http://10.0.0.1:8080/x",
    // IPv6.
    "http://[::1]/", "http://[::1]:8080/", "http://[0:0:0:0:0:0:0:1]/", "http://[::ffff:10.0.0.1]/",
    "http://[::ffff:a00:1]", "http://[64:ff9b::c0a8:1]/", "http://[2002:c0a8:101::1]/",
    "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2:0:0:3:4]/", "http://[::]/", "http://[1::]/",
    "http://[FEDC:BA98::7654:3210]/", "http://[::1.2.3.4]/", "http://[::1/", "http://[::1]x/",
    "http://[1:2:3:4:5:6:7:8:9]/", "http://[1::2::3]/", "http://[::1%25eth0]/", "http://[:1]/",
    "http://[1:]/", "http://[::127.0.0.01]/", "http://[::1.2.3]/", "http://[1:2:3:4:5:6:7::]/",
    "http://[::ffff:1.2.3.4]/", "http://[12345::]/", "http://[0:0:0:0:0:0:1.2.3.4]/",
    "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://[::1.2.3.4.5]/", "http://[1:0:0:0:1:0:0:0]/",
    "http://[0000:0000::0001]:443/", "https://[::1]:443/", "http://[v1.x]/", "http://[[::1]]/",
    // file URLs.
    "file:///etc/passwd", "file://localhost/etc", "file://LOCALHOST/etc", "file://host/share",
    "file:///C:/x/../..", "file://C|/x", "file:c:\\x", "file:/x", "file:x", "file:?q", "file:#f",
    "file://h:80/", "file:///a/%2e%2e/b", "file:..", "file:///C|/..", "file://[::1]/x",
    "file://1.2.3.4/x",
    // Other schemes: opaque paths and opaque hosts.
    "mailto:someone@example.com", "javascript:alert(1)", "data:text/plain,hi%20there",
    "foo://host/p", "foo://user@host:99/p", "foo:/a/b", "foo:/.//p", "foo://", "foo:", "foo:///x",
    "web+x://h%20x/", "foo://exa mple/", "foo://ex%41mple/", "foo://EXAMPLE/", "foo://[::1]/",
    "foo://a<b/", "foo:a\x7f\xc3\xa4", "sc://\xc3\xb1/", "foo://h:0x1/", "foo://h:/",
    "urn:isbn:0451450523", "foo:a ?b", "foo:a #b", "ssh://git@example.com:22/repo.git",
};

struct Expected {
  bool valid = false;
  std::string href, hostname, port;
};

// Node's reading of every input, or nullopt when Node is not installed.
std::optional<std::vector<Expected>> node_readings(const std::vector<std::string>& inputs) {
  test::TempDir dir;
  auto input_file = dir / "inputs.json";
  auto output_file = dir / "readings.json";
  std::ofstream(input_file) << json::write(inputs).value();
  auto script = test::source_dir() / "tests/http/url_reference.mjs";
  std::string command = "node '" + script.string() + "' '" + input_file.string() + "' > '" +
                        output_file.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::stringstream text;
  text << std::ifstream(output_file).rdbuf();
  auto value = json::read_value(text.str());
  if (!value || !value->is_array() || value->size() != inputs.size()) return std::nullopt;
  std::vector<Expected> readings;
  for (const auto& item : *value) {
    if (item.is_null()) {
      readings.push_back({});
    } else {
      readings.push_back({true, item["href"].get<std::string>(),
                          item["hostname"].get<std::string>(), item["port"].get<std::string>()});
    }
  }
  return readings;
}

TEST(UrlTest, ReadsEveryTableInputAsNodeDoes) {
  auto expected = node_readings(kInputs);
  if (!expected) GTEST_SKIP() << "node is not available";
  for (std::size_t i = 0; i < kInputs.size(); ++i) {
    SCOPED_TRACE("input: " + kInputs[i]);
    auto url = parse_url(kInputs[i]);
    const Expected& want = (*expected)[i];
    EXPECT_EQ(url.has_value(), want.valid) << (url ? url->href() : url.error());
    if (!url || !want.valid) continue;
    EXPECT_EQ(url->href(), want.href);
    EXPECT_EQ(url->host ? url->host->serialize() : "", want.hostname);
    EXPECT_EQ(url->port ? std::to_string(*url->port) : "", want.port);
  }
}

TEST(UrlTest, GivesTheHostAndPortThatAFetchUses) {
  struct Case {
    const char* input;
    const char* scheme;
    UrlHost::Kind kind;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM/x", "https", UrlHost::Kind::Domain, "example.com", 443},
      {"http://0x7f.1:8080/", "http", UrlHost::Kind::Ipv4, "127.0.0.1", 8080},
      {"http://2130706433/", "http", UrlHost::Kind::Ipv4, "127.0.0.1", 80},
      {"http://[::FFFF:10.0.0.1]/", "http", UrlHost::Kind::Ipv6, "[::ffff:a00:1]", 80},
      {"http://b\xc3\xbc" "cher.de/", "http", UrlHost::Kind::Domain, "xn--bcher-kva.de", 80},
      {"ftp://h/", "ftp", UrlHost::Kind::Domain, "h", 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    ASSERT_TRUE(url->host.has_value());
    EXPECT_EQ(url->host->kind, c.kind);
    EXPECT_EQ(url->host->serialize(), c.host);
    EXPECT_EQ(url->port_or_default(), c.port);
  }
  EXPECT_EQ(parse_url("file:///x")->port_or_default(), std::nullopt);
}

TEST(UrlTest, NamesWhyATextIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com/x", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://h:99999/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://xn--a.example/", "invalid international domain name"},
      // The Bidi rule: a right-to-left label may not begin with a digit.
      {"http://1\xd7\x90.example/", "invalid international domain name"},
  };
  for (const auto& [input, reason] : cases) {
    auto url = parse_url(input);
    ASSERT_FALSE(url.has_value()) << input;
    EXPECT_EQ(url.error(), reason) << input;
  }
}

TEST(IpAddressTest, WritesAndReadsTheConventionalForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::ffff:a00:1", "::ffff:10.0.0.1"},
      {"64:ff9b::c0a8:1", "64:ff9b::c0a8:1"},
      {"fe80::1:0", "fe80::1:0"},
  };
  for (const auto& [text, written] : cases) {
    auto address = parse_ip_address(text);
    ASSERT_TRUE(address.has_value()) << text;
    EXPECT_EQ(to_string(*address), written);
  }
  for (const char* text : {"", "1.2.3", "0x7f.0.0.1", "[::1]", "::1%eth0", "1.2.3.4 "}) {
    EXPECT_FALSE(parse_ip_address(text).has_value()) << text;
  }
  EXPECT_FALSE(parse_ip_address(std::string_view("1.2.3.4\0x", 9)).has_value());
}

}  // namespace
}  // namespace tarnwick::http
