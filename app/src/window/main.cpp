/*
 * Prepares the process, then passes the arguments and test hooks to the window's run, whose result
 * becomes the exit code.
 */
#include <cstdlib>

#include "dispatch/process_setup.hpp"
#include "window/window_app.hpp"

int main(int argc, char** argv) {
  tarnwick::dispatch::prepare_process();
  tarnwick::window::TestHooks hooks;
#ifdef TW_WINDOW_TEST_HOOKS
  // An unset variable becomes empty text, since std::string cannot take null.
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  hooks.foreign_page = env("TW_WINDOW_TEST_FOREIGN_PAGE");
  hooks.updater_endpoint = env("TW_WINDOW_TEST_UPDATER_ENDPOINT");
  hooks.updater_pubkey = env("TW_WINDOW_TEST_UPDATER_PUBKEY");
  hooks.updater_ca = env("TW_WINDOW_TEST_UPDATER_CA");
#endif
  return tarnwick::window::run(argc, argv, hooks);
}
