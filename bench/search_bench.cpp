// The search tool against ripgrep on one large generated tree.
//
// Generates, in a fresh temporary directory, a repository of about 50,000
// files and 1 GB: source-like text files, ignored directories (build output,
// node_modules, minified files named in .gitignore), binary files with NUL
// bytes, and fewer than 50,000 files the walk admits, so that neither tool
// stops early. Then searches it for a literal and for a regular expression
// (with `\w`, which we translate to its Unicode class), each fewer than 200
// matching lines so that both tools read the whole tree, with our `search`
// tool as the agent calls it (arguments read, path confined, the walk on the
// blocking pool on every core, opening beneath the work directory) and with
// `rg` in the same run, warm cache, interleaved. Prints the median wall times
// and their ratio; the goal is at most 1.5.
//
//   search_bench [--keep DIR]   reuse or keep the tree in DIR
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"
#include "tools/search.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTopDirs = 50;
constexpr int kSubDirs = 20;
constexpr int kFilesPerDir = 46;   // 46,000 admitted text files
constexpr int kBinaryEvery = 31;   // about 1,500 binary files among them
constexpr int kIgnoredPerTop = 60; // 3,000 files in ignored places
constexpr std::size_t kMeanFileBytes = 20 * 1024;
constexpr int kRepeats = 5;

constexpr const char* kLiteral = "QuuxZorbleFrobnicate";
constexpr const char* kRegex = "zorble_\\w+\\(\\d+\\)";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  std::exit(1);
}

// A block of source-like lines that files take slices of.
std::string make_corpus(std::mt19937_64& rng) {
  static const char* kWords[] = {
      "int",    "return", "const",  "auto",    "value",  "buffer", "index", "count",  "result",
      "error",  "string", "vector", "size_t",  "if",     "else",   "for",   "while",  "struct",
      "class",  "public", "private", "static", "void",   "bool",   "true",  "false",  "nullptr",
      "std",    "map",    "insert", "find",    "begin",  "end",    "data",  "length", "offset",
      "handler", "config", "request", "response", "token", "parse", "write", "read", "close"};
  std::string corpus;
  corpus.reserve(64u << 20);
  while (corpus.size() < (64u << 20)) {
    const int indent = static_cast<int>(rng() % 4) * 2;
    corpus.append(static_cast<std::size_t>(indent), ' ');
    const int words = 3 + static_cast<int>(rng() % 12);
    for (int w = 0; w < words; ++w) {
      corpus += kWords[rng() % (sizeof kWords / sizeof *kWords)];
      corpus += (rng() % 7 == 0) ? "(" : " ";
    }
    corpus += (rng() % 5 == 0) ? "{\n" : ";\n";
  }
  return corpus;
}

struct Plan {
  std::string path;
  bool binary = false;
  int literal_lines = 0;
  int regex_lines = 0;
};

void write_file(const Plan& plan, const std::string& corpus, std::mt19937_64& rng) {
  const std::size_t size = kMeanFileBytes / 4 + rng() % (kMeanFileBytes * 3 / 2);
  std::size_t start = rng() % (corpus.size() - size - 1);
  start = corpus.find('\n', start) + 1;
  std::string body = corpus.substr(start, size);
  body.resize(body.rfind('\n') + 1);
  for (int i = 0; i < plan.literal_lines; ++i) {
    body.insert(body.size() / 2, std::string("  call(") + kLiteral + ");\n");
  }
  for (int i = 0; i < plan.regex_lines; ++i) body += "  zorble_handler(42);\n";
  if (plan.binary) body[body.size() / 3] = '\0';
  const int fd = ::open(plan.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
    fail("cannot write " + plan.path);
  }
  ::close(fd);
}

void generate(const std::string& root) {
  std::mt19937_64 rng(42);
  const std::string corpus = make_corpus(rng);
  fs::create_directories(root + "/.git");
  std::FILE* ignore = std::fopen((root + "/.gitignore").c_str(), "w");
  std::fputs("build/\nnode_modules/\n*.min.js\n", ignore);
  std::fclose(ignore);

  std::vector<Plan> plans;
  for (int t = 0; t < kTopDirs; ++t) {
    const std::string top = root + "/pkg" + std::to_string(t);
    for (int s = 0; s < kSubDirs; ++s) {
      const std::string dir = top + "/mod" + std::to_string(s);
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        Plan plan{dir + "/file" + std::to_string(f) + ".cc"};
        const int n = static_cast<int>(plans.size());
        plan.binary = n % kBinaryEvery == 0;
        plan.literal_lines = n % 1009 == 7 ? 1 : 0;
        plan.regex_lines = n % 797 == 3 ? 2 : 0;
        plans.push_back(plan);
      }
    }
    // Ignored places hold matches that must not be found.
    fs::create_directories(top + "/build");
    fs::create_directories(top + "/node_modules/dep");
    for (int i = 0; i < kIgnoredPerTop; ++i) {
      const std::string dir = i % 3 == 0 ? top + "/build" : top + "/node_modules/dep";
      plans.push_back(Plan{dir + "/gen" + std::to_string(i) + ".js", false, 1, 1});
    }
    plans.push_back(Plan{top + "/bundle.min.js", false, 1, 1});
  }

  std::atomic<std::size_t> next{0};
  std::vector<std::thread> writers;
  for (unsigned w = 0; w < std::max(2u, std::thread::hardware_concurrency()); ++w) {
    writers.emplace_back([&, w] {
      std::mt19937_64 local(1000 + w);
      for (std::size_t i; (i = next.fetch_add(1)) < plans.size();) write_file(plans[i], corpus, local);
    });
  }
  for (auto& t : writers) t.join();
}

struct TreeStats {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
};

TreeStats stats(const std::string& root) {
  TreeStats s;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      ++s.files;
      s.bytes += e.file_size();
    }
  }
  return s;
}

struct Agent {
  tarnwick::runtime::Runtime runtime{2};
  tarnwick::tools::SearchTool tool;
};

// One call of our tool with the work directory at `root`.
std::size_t ours(Agent& agent, const std::string& root, const char* pattern) {
  std::string arguments = R"({"pattern":")";
  for (const char* c = pattern; *c != 0; ++c) {
    if (*c == '\\' || *c == '"') arguments += '\\';
    arguments += *c;
  }
  arguments += "\"}";
  tarnwick::tools::ToolContext context;
  context.work_dir = root;
  context.cwd = root;
  context.blocking = &agent.runtime.blocking_pool();
  auto result = agent.runtime.block_on(agent.tool.call(arguments, context));
  if (!result) fail("search failed: " + result.error().display());
  if (result->starts_with("(no matches")) return 0;
  return static_cast<std::size_t>(std::count(result->begin(), result->end(), '\n')) + 1;
}

// rg, started directly (no shell), its output read through a pipe.
std::size_t ripgrep(const std::string& root, const char* pattern) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<std::string> args = {"rg", "--no-config", "--line-number", "--no-heading",
                                   "--with-filename", "--color", "never", "-e", pattern, root};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "rg", &actions, nullptr, argv.data(), environ) != 0) fail("cannot start rg");
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::size_t lines = 0;
  char buf[65536];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) lines += std::count(buf, buf + n, '\n');
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return lines;
}

template <class F>
double median_ms(std::vector<double>& samples, F&& f) {
  const auto t0 = Clock::now();
  f();
  samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  std::vector<double> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  bool keep = false;
  if (argc == 3 && std::string(argv[1]) == "--keep") {
    root = argv[2];
    keep = true;
  } else {
    std::string tmpl = (fs::temp_directory_path() / "search-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
    root = tmpl;
  }
  // Ignore rules of the machine's user stay out of both tools.
  const std::string home = root + "-home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  const std::string repo = root + "/repo";
  if (!fs::exists(repo + "/.gitignore")) {
    const auto t0 = Clock::now();
    generate(repo);
    std::printf("generated in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const TreeStats s = stats(repo);
  std::printf("tree: %zu files, %.2f GB\n", s.files, static_cast<double>(s.bytes) / 1e9);

  Agent agent;
  for (const char* pattern : {kLiteral, kRegex}) {
    // Warm the page cache and both tools once, and check they agree.
    const std::size_t mine = ours(agent, repo, pattern);
    const std::size_t theirs = ripgrep(repo, pattern);
    if (mine != theirs) fail("match counts differ: " + std::to_string(mine) + " vs rg " + std::to_string(theirs));
    std::vector<double> ours_ms, rg_ms;
    double ours_median = 0, rg_median = 0;
    for (int i = 0; i < kRepeats; ++i) {
      ours_median = median_ms(ours_ms, [&] { ours(agent, repo, pattern); });
      rg_median = median_ms(rg_ms, [&] { ripgrep(repo, pattern); });
    }
    std::printf("%-8s %-24s %4zu lines  ours %7.1f ms  rg %7.1f ms  ratio %.2f\n",
                pattern == kLiteral ? "literal" : "regex", pattern, mine, ours_median, rg_median,
                ours_median / rg_median);
  }
  if (!keep) {
    fs::remove_all(root);
    fs::remove_all(home);
  }
  return 0;
}
