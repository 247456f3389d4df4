// What the backend keeps over a long conversation: one session driven for 100
// turns as the page drives it (the history reloaded before each prompt, the
// prompt, then the two reloads after "sessions:changed"), through the
// dispatcher and the real embedded connection, against a loopback
// OpenAI-compatible provider streaming each reply in small chunks. After 1,
// 10, 50 and 100 turns it prints the process's PSS and the heap in use and
// held (mallinfo2), side by side for ~2 KB Markdown replies and ~80-byte
// ones (each in a fresh process), with the ratio 100/10.
//
// Goal: after 100 turns at most 1.2x the figure after 10 turns. The stored
// conversation grows by a few kilobytes a turn; anything kept beyond that is
// a leak of some holder (a per-turn history, queued events, caches, threads).
//
// Usage: turns_memory_bench            both reply sizes, side by side
//        turns_memory_bench --one SIZE one process's row ("markdown" or "short")
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "connection/embedded.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatched_command.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tarnwick;
using commands::Json;

constexpr int kCheckpoints[] = {1, 10, 50, 100};
constexpr std::size_t kChunkBytes = 24;  // about a token or a few

[[noreturn]] void fail(const std::string& what) { bench::fail("turns_memory_bench", what); }

// A reply as a model writes one: a heading, a list, a code block, prose.
std::string markdown_reply(int turn) {
  std::string text = "## Step " + std::to_string(turn) + "\n\nHere is what changes, and why:\n\n";
  for (int i = 0; i < 12; ++i)
    text += "- **Item " + std::to_string(i) + "**: keep the `session` open while the list is read back.\n";
  text += "\n```cpp\nfor (const auto& message : history.messages) {\n  render(message);\n}\n```\n\n";
  while (text.size() < 2000) text += "The rest follows the same pattern, one short sentence at a time. ";
  return text;
}

std::string short_reply(int turn) {
  std::string text = "Done with step " + std::to_string(turn) + ": the file reads back as expected.";
  while (text.size() < 80) text += ".";
  return text;
}

test::Reply streamed(const std::string& text) {
  auto chunk = [](Json delta, Json finish) {
    Json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}};
    return json::write(Json{{"id", "c"}, {"object", "chat.completion.chunk"}, {"choices", Json::array({choice})}});
  };
  test::Reply reply = test::Reply::event_stream();
  for (std::size_t at = 0; at < text.size(); at += kChunkBytes)
    reply.event(chunk({{"content", text.substr(at, kChunkBytes)}}, nullptr));
  reply.event(chunk(Json::object(), "stop"));
  reply.event("[DONE]");
  return reply;
}

struct Sample {
  double pss_mb = 0, heap_in_use_mb = 0, heap_held_mb = 0;
};

Sample sample() {
  Sample s;
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) s.pss_mb = std::strtod(line.c_str() + 4, nullptr) / 1024;
  }
  const struct mallinfo2 info = ::mallinfo2();
  s.heap_in_use_mb = static_cast<double>(info.uordblks + info.hblkhd) / 1e6;
  s.heap_held_mb = static_cast<double>(info.arena + info.hblkhd) / 1e6;
  return s;
}

// One session of 100 turns; prints "turns pss in_use held" per checkpoint.
int run_one(bool markdown) {
  test::ScopedEnv env;
  env.clear_proxies();
  test::TempDir dir;
  env.set("HOME", dir.path().string());
  std::filesystem::create_directories(dir / "workspace");
  std::filesystem::create_directories(dir / ".tarnwick");
  // The provider runs in a child process: the test server records every
  // request, and each request carries the whole conversation so far.
  int to_parent[2], from_parent[2];
  if (::pipe(to_parent) != 0 || ::pipe(from_parent) != 0) fail("pipe");
  const pid_t provider = ::fork();
  if (provider < 0) fail("fork");
  if (provider == 0) {
    ::close(to_parent[0]);
    ::close(from_parent[1]);
    int served = 0;
    test::LoopbackServer server([&](const test::ServerRequest&) {
      ++served;  // one request at a time: the turns are sequential
      return streamed(markdown ? markdown_reply(served) : short_reply(served));
    });
    const std::string url = server.url("/v1") + "\n";
    (void)!::write(to_parent[1], url.data(), url.size());
    char byte;
    while (::read(from_parent[0], &byte, 1) > 0) {
    }  // until the parent closes its end
    std::_Exit(0);
  }
  ::close(to_parent[1]);
  ::close(from_parent[0]);
  std::string url;
  for (char c; ::read(to_parent[0], &c, 1) == 1 && c != '\n';) url += c;
  ::close(to_parent[0]);
  if (url.empty()) fail("the provider did not start");
  const auto config = dir / ".tarnwick" / "config.toml";
  std::ofstream(config) << "default_provider = \"local\"\n\n[providers.local]\napi_base = \"" + url +
                               "\"\ndefault_model = \"small\"\nmodels = [\"small\"]\n";

  bench::NoPage page;  // outlives the runtime
  AppState state(config, dir / "workspace", dir / "connections.json");
  runtime::Runtime rt(4);
  {
    auto embedded =
        rt.block_on(EmbeddedConnection::start(page, config, dir / "workspace", std::make_shared<PendingPermissions>()));
    if (!embedded) fail("starting the embedded connection: " + embedded.error().display());
    state.insert_connection(std::move(*embedded));
    if (!state.set_active("embedded")) fail("set_active");
  }
  dispatch::Dispatcher dispatcher(commands::Context{state, page}, rt.executor(), commands::find);
  auto command = [&](std::string_view name, Json args) {
    return bench::dispatched_command(dispatcher, "turns_memory_bench", name, std::move(args));
  };

  const Json id =
      std::get<Json>(command("create_session", {{"cwd", (dir / "workspace").string()}, {"skills", Json::array()}}));
  const Json history_args{{"id", id}};
  std::size_t next = 0;
  for (int turn = 1; turn <= kCheckpoints[std::size(kCheckpoints) - 1]; ++turn) {
    if (turn > 1) command("get_session_messages", history_args);  // stored from the first turn on
    command("send_prompt", {{"sessionId", id}, {"content", "Next step, please."}, {"images", Json::array()}});
    command("list_all_sessions", Json::object());
    command("get_session_messages", history_args);
    command("get_session_messages", history_args);
    if (turn == kCheckpoints[next]) {
      const Sample s = sample();
      std::printf("%d %.1f %.1f %.1f\n", turn, s.pss_mb, s.heap_in_use_mb, s.heap_held_mb);
      std::fflush(stdout);
      ++next;
    }
  }
  rt.block_on(dispatcher.shutdown());
  state.remove_connection("embedded");
  ::close(from_parent[1]);
  ::waitpid(provider, nullptr, 0);
  return 0;
}

std::vector<Sample> run_child(const char* size) {
  // Read here: under popen's shell, /proc/self/exe is the shell.
  const std::string command = "'" + std::filesystem::read_symlink("/proc/self/exe").string() + "' --one " + size;
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) fail("popen");
  std::vector<Sample> rows;
  int turns = 0;
  Sample s;
  while (std::fscanf(child, "%d %lf %lf %lf", &turns, &s.pss_mb, &s.heap_in_use_mb, &s.heap_held_mb) == 4)
    rows.push_back(s);
  if (::pclose(child) != 0 || rows.size() != std::size(kCheckpoints)) fail(std::string("the ") + size + " run failed");
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--one") return run_one(std::string(argv[2]) == "markdown");
  const auto markdown = run_child("markdown");
  const auto brief = run_child("short");
  std::printf("turns_memory_bench: one session, each turn as the page drives it (MB)\n");
  std::printf("%-6s %28s   %28s\n", "", "~2 KB Markdown replies", "~80-byte replies");
  std::printf("%-6s %8s %9s %9s   %8s %9s %9s\n", "turns", "PSS", "heap use", "heap held", "PSS", "heap use",
              "heap held");
  for (std::size_t i = 0; i < std::size(kCheckpoints); ++i) {
    std::printf("%-6d %8.1f %9.1f %9.1f   %8.1f %9.1f %9.1f\n", kCheckpoints[i], markdown[i].pss_mb,
                markdown[i].heap_in_use_mb, markdown[i].heap_held_mb, brief[i].pss_mb, brief[i].heap_in_use_mb,
                brief[i].heap_held_mb);
  }
  auto ratio = [](const std::vector<Sample>& rows, double Sample::*field) { return rows[3].*field / rows[1].*field; };
  std::printf("100/10 %8.2fx %8.2fx %8.2fx   %7.2fx %8.2fx %8.2fx\n", ratio(markdown, &Sample::pss_mb),
              ratio(markdown, &Sample::heap_in_use_mb), ratio(markdown, &Sample::heap_held_mb),
              ratio(brief, &Sample::pss_mb), ratio(brief, &Sample::heap_in_use_mb),
              ratio(brief, &Sample::heap_held_mb));
  std::printf("goal: 100/10 at most 1.20x\n");
  return 0;
}
