// list_artifacts against find(1) on one workspace of 50,000 entries.
//
// Generates, in a fresh temporary directory, 50 directories of 999 small
// files each (50,000 entries with the directories), then lists it with the
// command as the page calls it (every entry's status read without following
// links, sorted, and the answer written as the page receives it) and with
// `find -printf` reading and printing the same fields, and with a bare
// `find` for reference, interleaved, warm cache. Prints the median wall
// times and the ratios; the goal is at most 2 against `find -printf`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/workspace_files.hpp"
#include "connection/event_sink.hpp"
#include "json/json.hpp"
#include "measured_child.hpp"
#include "state/app_state.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDirs = 50;
constexpr int kFilesPerDir = 999;  // 50 * (1 + 999) = 50,000 entries
constexpr int kRepeats = 5;

class NoEvents final : public tarnwick::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_find(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  tarnwick::bench::MeasuredChild child(args, tarnwick::bench::Stdio::null,
                                       tarnwick::bench::Stdio::null);
  if (!child.wait().ok) {
    std::fprintf(stderr, "artifacts_bench: find failed\n");
    std::exit(1);
  }
  return seconds_since(start);
}

}  // namespace

int main() {
  const fs::path root =
      fs::temp_directory_path() / ("tw-artifacts-bench-" + std::to_string(::getpid()));
  const fs::path workspace = root / "workspace";
  for (int d = 0; d < kDirs; ++d) {
    const fs::path dir = workspace / ("dir-" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerDir; ++f)
      std::ofstream(dir / ("file-" + std::to_string(f) + ".txt")) << f;
  }

  tarnwick::AppState state(root / "config.toml", workspace, root / "connections.json");
  NoEvents events;
  const tarnwick::commands::Command* list = tarnwick::commands::find("list_artifacts");
  std::size_t entries = 0;
  std::size_t answer_bytes = 0;
  auto run_command = [&] {
    const auto start = Clock::now();
    auto answer = list->sync({state, events}, tarnwick::commands::Json::object());
    if (!answer) {
      std::fprintf(stderr, "artifacts_bench: %s\n", answer.error().get<std::string>().c_str());
      std::exit(1);
    }
    const auto& listing = std::get<tarnwick::commands::Json>(*answer);
    answer_bytes = tarnwick::json::write(listing).size();
    entries = listing.size();
    return seconds_since(start);
  };

  const std::vector<std::string> find_fields{"find", workspace.string(), "-mindepth",
                                             "1",    "-printf",          "%P\t%y\t%s\t%T@\n"};
  const std::vector<std::string> find_bare{"find", workspace.string()};
  run_command();  // warms the cache for every side
  auto run_walk = [&] {
    const auto start = Clock::now();
    if (!tarnwick::commands::list_workspace(workspace)) std::exit(1);
    return seconds_since(start);
  };
  std::vector<double> ours, walk, fields, bare;
  for (int i = 0; i < kRepeats; ++i) {
    ours.push_back(run_command());
    walk.push_back(run_walk());
    fields.push_back(run_find(find_fields));
    bare.push_back(run_find(find_bare));
  }
  fs::remove_all(root);

  const double walk_s = median(walk);
  const double ours_s = median(ours), fields_s = median(fields), bare_s = median(bare);
  std::printf("list_artifacts over %zu entries (answer %zu bytes), median of %d:\n", entries,
              answer_bytes, kRepeats);
  std::printf("  list_artifacts        %8.1f ms\n", ours_s * 1000);
  std::printf("    of which the walk   %8.1f ms\n", walk_s * 1000);
  std::printf("  find -printf fields   %8.1f ms   ratio %.2f (goal <= 2)\n", fields_s * 1000,
              ours_s / fields_s);
  std::printf("  find (names only)     %8.1f ms   ratio %.2f\n", bare_s * 1000, ours_s / bare_s);
  return 0;
}
