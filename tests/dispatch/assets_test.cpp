/*
 * Runs lookup() over pairs of request path and expected table key, then checks content types and
 * opening bytes, so that a path matching no entry is seen to give the page and not an error.
 */
#include "assets/assets.hpp"

#include <gtest/gtest.h>

namespace tarnwick::assets {
namespace {

// Against the test page's table (tests/dispatch/page).
TEST(Assets, EveryRequestPathFindsAFileAndUnknownOnesThePage) {
  // %20 is decoded before matching, while the malformed %zz ends at the page.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/settings", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app-1a2b3c4d.js", "/index.html"},
      {"/assets/a%20b.css", "/assets/a b.css"},
      {"/docs", "/docs/index.html"},
      {"/about", "/about.html"},
      {"/%zz", "/index.html"},
  };
  for (auto [path, key] : cases) EXPECT_EQ(lookup(path).key, key) << path;
  auto page = lookup("/");
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_TRUE(page.bytes.starts_with("<!doctype html>"));
  EXPECT_EQ(lookup("/assets/app.js").content_type, "text/javascript; charset=utf-8");
}

}  // namespace
}  // namespace tarnwick::assets
