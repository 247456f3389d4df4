// The memory operations at 20,000 notes with 1,536-dimension vectors.
//
// Seeds a fresh memory.db with 20,000 notes, every one with its vector, then
// times three operations as the memory tools run them, through a loopback
// embeddings API that answers 1,536 floats per text:
// - remember: the note's embedding (which also looks for notes without a
//   vector, to backfill them) and its insert;
// - keyword step: the keyword search a semantic search runs among the notes
//   without a vector (the plain keyword search has no such condition and is
//   the same in both forms), for a word that 1 note in 50 holds;
// - vector search: the query's embedding, the count of notes without a
//   vector and the nearest-neighbour search, top 5.
// Each is timed with the store as it is (vec0's id table probed per note,
// the nearest notes from the in-memory copy of the vectors, the file read
// through a memory mapping) and as the statements were first written (the
// per-note NOT EXISTS probe of vec_memories, vec0's KNN query, SQLite's
// defaults), alternating; the medians and the ratios are printed, with the
// memory the copy of the vectors holds. Goal: every operation under 50 ms
// and at least 100 times faster than as first written.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "json/json.hpp"
#include "memory/operations.hpp"
#include "memory/statements.hpp"
#include "memory/store.hpp"
#include "memory/vector_index.hpp"
#include "runtime/runtime.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::memory;
using Clock = std::chrono::steady_clock;

constexpr int kNotes = 20'000;
constexpr std::size_t kDimensions = 1'536;
constexpr int kFastRuns = 15;
constexpr int kSlowRuns = 1;  // a NOT EXISTS run takes tens of seconds

template <class T>
T must(Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "memory_bench: %s failed: %s\n", what, result.error().display().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return *std::move(result);
}

// A deterministic unit-free vector for any text.
Embedding vector_for(std::string_view text) {
  std::mt19937 random(static_cast<std::uint32_t>(std::hash<std::string_view>{}(text)));
  std::normal_distribution<float> normal;
  Embedding vector(kDimensions);
  for (float& v : vector) v = normal(random);
  return vector;
}

// The embeddings API: OpenAI-compatible, 1,536 floats per text.
test::Reply embeddings_answer(const test::ServerRequest& request) {
  auto body = json::read_value(request.body);
  std::string out = R"({"object":"list","data":[)";
  std::size_t index = 0;
  for (const auto& text : (*body)["input"]) {
    if (index > 0) out += ',';
    out += fmt::format(R"({{"index":{},"embedding":[{}]}})", index++,
                       fmt::join(vector_for(text.get<std::string>()), ","));
  }
  out += "]}";
  return test::Reply::json(200, std::move(out));
}

std::string note_text(int i) {
  static const char* const kWords[] = {"garden", "invoice", "holiday", "recipe", "meeting",
                                       "python", "bicycle", "dentist", "birthday", "password"};
  // One note in 50 names the searched word "lighthouse".
  return fmt::format("note {} about the {} and the {}{}", i, kWords[i % 10], kWords[(i / 10) % 10],
                     i % 50 == 0 ? " near the lighthouse" : "");
}

void seed(const std::shared_ptr<MemoryStore>& store) {
  must(ensure_embedding_space(*store->connection(), "bench-model", kDimensions), "space");
  auto db = must(store->lock_connection(), "lock");
  // Setup only: a page cache that holds the whole vector table while it grows.
  must(db->execute_batch("PRAGMA cache_size = -400000"), "cache");
  must(db->execute_batch("BEGIN"), "begin");
  for (int i = 1; i <= kNotes; ++i) {
    auto insert = must(db->prepare("INSERT INTO memories (content, created_at) VALUES (?1, ?2)"), "prepare");
    const std::string text = note_text(i);
    must(insert.bind(1, std::string_view(text)), "bind");
    must(insert.bind(2, std::string_view("2026-01-01T00:00:00+00:00")), "bind");
    must(insert.run(), "insert");
    must(insert_vector_row(*db, db->last_insert_rowid(), vector_for(text)), "vector");
  }
  must(db->execute_batch("COMMIT"), "commit");
  must(db->execute_batch("PRAGMA cache_size = -2000"), "cache");
  // As a collection grown over time would be: its pages in the file, not the log.
  must(db->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A line of /proc/self/status, in MiB ("VmRSS", "RssAnon").
double status_mib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  }
  return 0.0;
}

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // --no-probes: only the store's own form, for quick runs while tuning.
  const bool probes = !(argc > 1 && std::string_view(argv[1]) == "--no-probes");
  test::ScopedEnv env;
  env.clear_proxies();
  test::TempDir dir;
  test::LoopbackServer server(embeddings_answer);
  runtime::Runtime runtime(2);

  AppConfig config;
  config.default_provider = "local";
  config.providers["local"] = ProviderConfig{.kind = ProviderKind::OpenAiCompatible,
                                             .api_base = server.url("/v1"),
                                             .default_model = "chat"};
  config.memory = MemoryConfig{.embedding_provider = "local", .embedding_model = "bench-model"};
  StoreEnvironment environment;
  environment.executor = runtime.executor();
  auto store = must(MemoryStore::open(config, dir.path(), environment), "open");

  const auto seeding = Clock::now();
  seed(store);
  std::printf("seeded %d notes with %zu-dimension vectors in %.1f s\n", kNotes, kDimensions,
              std::chrono::duration<double>(Clock::now() - seeding).count());

  {
    // The first search reads the vectors into memory.
    const double rss = status_mib("VmRSS"), anon = status_mib("RssAnon");
    const double cpu_start = process_cpu_ms();
    const auto start = Clock::now();
    must(runtime.block_on(search_memories(store, "the lighthouse", 5)), "search");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double cpu = process_cpu_ms() - cpu_start;
    auto db = must(store->lock_connection(), "lock");
    std::printf(
        "first search (reads the vectors into memory): %.0f ms wall, %.0f ms cpu; the copy holds "
        "%.1f MiB; resident %+.1f MiB (anonymous %+.1f MiB)\n",
        ms, cpu, static_cast<double>(db.vectors().resident_bytes()) / (1024.0 * 1024.0),
        status_mib("VmRSS") - rss, status_mib("RssAnon") - anon);
  }

  int remembered = 0;
  struct Operation {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Operation> operations = {
      {"remember",
       [&] {
         std::string text = fmt::format("remembered note {} about the lighthouse", ++remembered);
         auto vector = runtime.block_on(try_embed(store, text));
         if (!vector) std::exit((std::fprintf(stderr, "memory_bench: no vector\n"), 1));
         must(runtime.block_on(insert_memory(store, text, std::move(vector))), "remember");
       }},
      {"keyword step",
       [&] {
         auto hits = must(search_fts(store->connection(), "lighthouse", 5, true), "keyword");
         if (!hits.empty()) std::exit((std::fprintf(stderr, "memory_bench: unexpected hit\n"), 1));
       }},
      {"vector search",
       [&] {
         auto outcome = must(runtime.block_on(search_memories(store, "the lighthouse", 5)), "search");
         if (outcome.hits.size() != 5 || outcome.semantic_unavailable)
           std::exit((std::fprintf(stderr, "memory_bench: search came back short\n"), 1));
       }},
  };

  // Two setups of the same store, run alternately: ours, and as the
  // statements were first written (vec0 itself for both questions, SQLite's
  // default of no mapping, so every page comes through its 2 MiB page
  // cache). Wall time, and the CPU time of the whole process (pool threads
  // and the loopback server included), which a machine busy with other work
  // inflates less.
  struct Setup {
    VectorAccess access;
    const char* mmap;
  };
  const Setup kOurs{VectorAccess::direct, "PRAGMA mmap_size = 1073741824"};
  const Setup kFirst{VectorAccess::through_vec0, "PRAGMA mmap_size = 0"};
  struct Samples {
    std::vector<double> wall, cpu;
    std::string text() const {
      if (wall.empty()) return "-";
      return fmt::format("{:.1f} / {:.1f}", median_ms(wall), median_ms(cpu));
    }
  };
  std::printf("times in ms, wall / cpu (medians of %d and %d runs)\n", kFastRuns, kSlowRuns);
  std::printf("%-15s %16s %22s %14s %14s\n", "operation", "ours", "first written", "ratio wall",
              "ratio cpu");
  bool goals_met = true;
  for (const Operation& operation : operations) {
    Samples ours, first;
    auto time = [&](const Setup& setup, Samples& into) {
      store->connection()->set_vector_access_for_testing(setup.access);
      {
        auto db = must(store->lock_connection(), "lock");
        must(db->execute_batch(setup.mmap), "mmap");
      }
      const double cpu_start = process_cpu_ms();
      const auto start = Clock::now();
      operation.run();
      into.wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      into.cpu.push_back(process_cpu_ms() - cpu_start);
    };
    time(kOurs, ours);  // warm-up, not counted
    ours = {};
    for (int i = 0; i < std::max(kFastRuns, kSlowRuns); ++i) {
      time(kOurs, ours);
      if (probes && i < kSlowRuns) time(kFirst, first);
    }
    const double ours_ms = median_ms(ours.wall);
    const double ratio_wall = first.wall.empty() ? 0.0 : median_ms(first.wall) / ours_ms;
    const double ratio_cpu = first.cpu.empty() ? 0.0 : median_ms(first.cpu) / median_ms(ours.cpu);
    goals_met = goals_met && ours_ms < 50.0 && (!probes || ratio_wall >= 100.0);
    std::printf("%-15s %16s %22s %13.0fx %13.0fx\n", operation.name, ours.text().c_str(),
                first.text().c_str(), ratio_wall, ratio_cpu);
  }
  std::printf("goal (each under 50 ms wall, at least 100x faster than first written): %s\n",
              goals_met ? "met" : "NOT met");
  return 0;
}
