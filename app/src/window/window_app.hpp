// The desktop program on GTK 3 and WebKitGTK: the one window "main", the page
// served from the asset table under the "tarnwick" URI scheme, the bridge
// between page and backend, the plug-ins and the single-instance hand-over.
// The only code that includes GTK.
#pragma once

#include <string>

namespace tarnwick::window {

// Test-only: what the window test's program (tarnwick-window-test, built with
// TW_WINDOW_TEST_HOOKS) takes from its environment so that a test can reach
// paths no user can. The product's program passes none.
struct TestHooks {
  // One more address the view may load: a page of another origin, through
  // which a test checks that the bridge refuses what such a page posts.
  std::string foreign_page;
  // The self-update plug-in's endpoint, public key (base64 of the key file)
  // and a CA file trusted besides the system's, in place of the build
  // settings; empty for those.
  std::string updater_endpoint;
  std::string updater_pubkey;
  std::string updater_ca;
};

// Builds the application and runs its event loop on the calling (main)
// thread; returns the process's exit status once the loop has ended.
int run(int argc, char** argv, const TestHooks& hooks = {});

}  // namespace tarnwick::window
