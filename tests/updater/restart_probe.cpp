// A program that updates itself and restarts as the window does after
// "Install & restart", built once per version it prints:
//   tw_update_probe_X_Y_Z ENDPOINT PUBKEY CA_FILE
// prints its version, asks the update server at ENDPOINT (trusting CA_FILE),
// and when it has installed an update over itself, restarts with the same
// arguments. Exits 0 when there is nothing to install.
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "updater/page_plugin.hpp"

namespace {

int failed(const char* step, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", step, why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;
  std::printf("%s\n", TW_PROBE_VERSION);
  std::fflush(stdout);
  if (argc != 4) return 2;
  const std::filesystem::path program = updater::running_program();
  {
    runtime::Runtime runtime(1);
    updater::UpdaterSettings settings;
    settings.endpoint = argv[1];
    settings.pubkey = argv[2];
    settings.current_version = TW_PROBE_VERSION;
    auto plugin = updater::make_page_plugin(runtime.executor(), settings, program, argv[3]);
    if (!plugin) return failed("plug-in", plugin.error());
    auto found = runtime.block_on((*plugin)->check());
    if (!found) return failed("check", found.error());
    if (found->is_null()) return 0;
    auto installed = runtime.block_on(
        (*plugin)->download_and_install({{"rid", (*found)["rid"]}}, [](std::string_view, std::string) {}));
    if (!installed) return failed("install", installed.error());
  }
  return failed("restart", updater::restart_program(program, std::vector<std::string>(argv, argv + argc)));
}
