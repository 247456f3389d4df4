#include "window/page_origin.hpp"

#include <gtest/gtest.h>

namespace tarnwick::window {
namespace {

// The two decisions on every address a page can reach for: may it talk to
// the bridge, and may it load in a frame of the window or in a new one.
TEST(PageOrigin, OnlyOurOwnPageTalksToTheBridgeOrLoads) {
  struct Case {
    std::string_view uri;
    bool own_page, navigation, new_window;
  };
  const Case cases[] = {
      {"tarnwick://localhost/index.html", true, true, false},
      {"tarnwick://localhost/", true, true, false},
      {"tarnwick://localhost/settings?x=1#y", true, true, false},
      {"tarnwick://localhost", false, true, false},
      {"tarnwick://localhost.evil/", false, false, false},
      {"tarnwick://localhost.evil/index.html", false, false, false},
      {"tarnwick://localhost:8080/index.html", false, false, false},
      {"tarnwick://localhost@evil/index.html", false, false, false},
      {"tarnwick://evil/tarnwick://localhost/", false, false, false},
      {"data:text/html,<script>1</script>", false, false, false},
      {"about:blank", false, true, false},
      {"about:srcdoc", false, false, false},
      {"http://127.0.0.1:9/", false, false, false},
      {"http://localhost/index.html", false, false, false},
      {"https://example.org/", false, false, false},
      {"file:///etc/hostname", false, false, false},
      {"javascript:alert(1)", false, false, false},
      {"blob:tarnwick://localhost/0b1c", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_own_page(c.uri), c.own_page) << c.uri;
    EXPECT_EQ(may_load(LoadRequest::navigation, c.uri), c.navigation) << c.uri;
    EXPECT_EQ(may_load(LoadRequest::new_window, c.uri), c.new_window) << c.uri;
  }
}

}  // namespace
}  // namespace tarnwick::window
