// The two pure halves of web_fetch: which addresses count as public, and how
// HTML becomes text.
#include <gtest/gtest.h>

#include "tools/html_text.hpp"
#include "tools/public_address.hpp"

namespace tarnwick::tools {
namespace {

TEST(PublicAddressTest, RefusesEveryNonPublicRangeAndEveryEmbeddedForm) {
  const std::pair<const char*, bool> cases[] = {
      // IPv4 rows, at their edges, with public neighbours.
      {"0.0.0.0", true}, {"0.255.255.255", true}, {"1.0.0.0", false},
      {"10.0.0.0", true}, {"10.255.255.255", true}, {"11.0.0.0", false},
      {"100.63.255.255", false}, {"100.64.0.0", true}, {"100.127.255.255", true}, {"100.128.0.0", false},
      {"127.0.0.1", true}, {"127.255.255.255", true},
      {"169.254.0.1", true}, {"169.254.169.254", true}, {"169.255.0.0", false},
      {"172.15.255.255", false}, {"172.16.0.0", true}, {"172.31.255.255", true}, {"172.32.0.0", false},
      {"192.0.0.1", true}, {"192.0.1.0", false}, {"192.0.2.1", true}, {"192.0.3.0", false},
      {"192.168.0.1", true}, {"192.169.0.0", false},
      {"198.17.255.255", false}, {"198.18.0.0", true}, {"198.19.255.255", true}, {"198.20.0.0", false},
      {"198.51.100.7", true}, {"203.0.113.9", true}, {"203.0.114.0", false},
      {"224.0.0.1", true}, {"239.255.255.255", true}, {"240.0.0.1", true}, {"255.255.255.255", true},
      {"8.8.8.8", false}, {"93.184.216.34", false}, {"223.255.255.255", false},
      // IPv6, whole addresses.
      {"::", true}, {"::1", true}, {"::2", true /* compatible 0.0.0.2 */},
      // Embedded IPv4, judged by its IPv4 row.
      {"::ffff:10.0.0.1", true}, {"::ffff:127.0.0.1", true}, {"::ffff:8.8.8.8", false},
      {"::10.0.0.1", true}, {"::8.8.8.8", false},
      {"64:ff9b::c0a8:1", true}, {"64:ff9b::808:808", false},
      {"2002:c0a8:101::1", true}, {"2002:a9fe:a9fe::", true}, {"2002:808:808::1", false},
      // IPv6 prefixes.
      {"ff02::1", true}, {"fc00::1", true}, {"fdff::1", true}, {"fe80::1", true},
      {"febf::1", true}, {"fec0::1", true}, {"feff::1", true}, {"fe7f::1", false},
      {"64:ff9b:1::1", true}, {"64:ff9b:2::1", false},
      {"100::1", true}, {"100::ffff:ffff:ffff:ffff", true}, {"100:0:0:1::1", false},
      {"2001::1", true}, {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true}, {"2001:1::1", false},
      {"2001:db8::1", true}, {"2001:db9::1", false},
      {"2606:4700:4700::1111", false}, {"2a00:1450:4001::1", false},
  };
  for (const auto& [text, refused] : cases) {
    auto address = http::parse_ip_address(text);
    // Stops the test on an unparsed row, because the next line dereferences the optional.
    ASSERT_TRUE(address.has_value()) << text;
    EXPECT_EQ(is_non_public_address(*address), refused) << text;
  }
}

TEST(HtmlToTextTest, FollowsItsFixedRules) {
  // A block tag gives one newline, so "</p><p>" gives two, and newlines at either end are trimmed.
  // Names are matched narrowly for "<br/>", which gives nothing, but "<scripts>" is dropped like a
  // script, and only an exact "</script>" closes one. "&amp;lt;" becomes "&lt;" and then "<",
  // while "&#x27;" stays as written. The literal after "\xa0" is split because the 'c' of "class"
  // would otherwise be read as another hex digit.
  const std::pair<const char*, const char*> cases[] = {
      {"<p>a</p><p>b</p>", "a\n\nb"},
      {"a<br>b", "a\nb"},
      {"a<br/>b", "ab"},
      {"a<br />b", "a\nb"},
      {"a</p>b", "a\nb"},
      {"a< p>b", "ab"},
      {"<div>x</div>", "x"},
      {"<H1>T</H1><LI>i<TR>r", "T\n\ni\nr"},
      {"a<li\xc2\xa0" "class=x>i", "a\ni"},  // a no-break space ends the name
      {"<span>a</span><b>b</b>", "ab"},
      {"a<SCRIPT type=x>alert(1)</SCRIPT>b", "ab"},
      {"a<script>x</script >b</script>c", "ac"},
      {"a<scripts>x</script>b", "ab"},
      {"a<style>p{}</style>b<script>never closed", "ab"},
      {"&amp;lt;b&amp;gt;", "<b>"},
      {"&nbsp;x&quot;&apos;&#39;&lt;&gt;&#x27;&mdash;", "x\"''<>&#x27;&mdash;"},
      {"\n\n  a  \r\n\n\n\n b \n\n", "a\n\nb"},
      {"a  b\t c", "a  b\t c"},
      {"x < y and y > z", "x  z"},
      {"open <tag", "open"},
      {"", ""},
  };
  // The input is printed on failure, since a wrong result alone would not tell which row produced
  // it.
  for (const auto& [html, text] : cases) EXPECT_EQ(html_to_text(html), text) << html;
}

}  // namespace
}  // namespace tarnwick::tools
