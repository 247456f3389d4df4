// tarnwick-remote-agent: the loopback remote agent server as a program, for
// the page's browser tests, which cannot link it. Our whole agent answers
// behind the frames, built from the given config.toml.
//
//   tarnwick-remote-agent --config FILE --data DIR --work DIR [--token T]
//
// Prints {"url":"http://127.0.0.1:<port>/"} on one line once it listens and
// runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "remote_agent_server.hpp"

namespace {

namespace fs = std::filesystem;

int usage() {
  fmt::print(stderr, "usage: tarnwick-remote-agent --config FILE --data DIR --work DIR [--token T]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string, std::less<>> args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (!flag.starts_with("--")) return usage();
    args[std::string(flag.substr(2))] = argv[i + 1];
  }
  if (argc % 2 == 0 || !args.contains("config") || !args.contains("data") || !args.contains("work")) return usage();

  // Blocked before the server's threads start, so that they inherit the mask
  // and only the sigwait below receives these.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tarnwick::agent_runtime::AgentBuildOptions build;
  build.config_path = fs::path(args["config"]);
  build.data_dir = fs::path(args["data"]);
  build.work_dir = fs::path(args["work"]);
  tarnwick::test::RemoteAgentServer::Options options;
  options.agent = std::move(build);
  if (const auto token = args.find("token"); token != args.end()) options.bearer = token->second;

  tarnwick::test::RemoteAgentServer server(std::move(options));
  fmt::print("{{\"url\":\"{}\"}}\n", server.url());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop, &received);
  return 0;
}
