// MemoryStore: the agent's long-term notes in memory.db, with the embedding
// client that gives them vectors.
//
// One store is opened per agent runtime and shared (std::shared_ptr) by the
// four memory tools and every memory operation in flight; the connection
// closes when the last holder lets go. Every statement runs on the blocking
// pool the store was opened with, under the connection lock
// (MemoryConnection); opening itself runs on the caller's thread.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "errors/core_error.hpp"
#include "memory/connection.hpp"
#include "memory/embedding.hpp"
#include "memory/sqlite_vec.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"

namespace tarnwick {
struct AppConfig;
}

namespace tarnwick::memory {

// What a store runs on.
struct StoreEnvironment {
  // The io_context the embedding client's transfers run on; it must outlive
  // the store.
  boost::asio::any_io_executor executor;
  // Where every statement runs; must outlive the store. Null: the blocking
  // pool of the runtime that runs `executor`.
  runtime::BlockingPool* pool = nullptr;
  // Waits between embedding retries.
  runtime::Clock clock;
  // The sqlite-vec extension, registered once per process.
  std::filesystem::path sqlite_vec = bundled_sqlite_vec_path();
};

// The result count of a search that asks for none, when the configuration
// has no `[memory]` table or its `top_k` is 0.
inline constexpr std::uint64_t kDefaultTopK = 5;

class MemoryStore {
 public:
  // Opens the store for `config`, in this order; every configuration check
  // comes before anything touches the file system:
  // 1. the file: `[memory] db_path` as written (no tilde expansion; relative
  //    to the working directory), else `data_dir` / "memory.db";
  // 2. the embedder, only with a `[memory]` table: with `embedding_provider`
  //    set, ConfigError "[memory] embedding_model is required when
  //    embedding_provider is set" for a missing or blank model; the
  //    provider lookup's ConfigError; ConfigError "[memory]
  //    embedding_provider '{}' is an Anthropic provider, which has no
  //    embeddings API; use an OpenAI-compatible or Gemini provider" for kind
  //    anthropic (configured or inferred from the name); the entry's
  //    validation error; then a GeminiEmbedder (kind gemini) or an
  //    OpenAiEmbedder (openai, openai_compatible) with the trimmed model and
  //    `timeout_secs` (120 when absent). Without `embedding_provider`,
  //    ConfigError "[memory] embedding_model is set but embedding_provider
  //    is not" when a model is set, else no embedder;
  // 3. the file's parent directories are created (IoError);
  // 4. sqlite-vec is registered (DatabaseError when it cannot be loaded);
  // 5. the file is opened with a 5000 ms busy time-out, read through a
  //    memory mapping (up to 1 GiB), and the schema
  //    script applied (DatabaseError; the connection is closed again).
  static Result<std::shared_ptr<MemoryStore>> open(const AppConfig& config,
                                                   const std::filesystem::path& data_dir,
                                                   StoreEnvironment environment);

  MemoryStore(std::shared_ptr<MemoryConnection> connection,
              std::shared_ptr<EmbeddingProvider> embedder, std::uint64_t default_top_k,
              runtime::BlockingPool& pool, runtime::Clock clock);
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  // The connection with its lock held (blocks); DatabaseError "memory store
  // mutex poisoned" once a holder failed inside.
  Result<LockedConnection> lock_connection() const { return connection_->lock(); }
  // The connection handle, for work that outlives a call of the store.
  const std::shared_ptr<MemoryConnection>& connection() const { return connection_; }
  // nullptr when no embedding provider is configured: keyword search only.
  const std::shared_ptr<EmbeddingProvider>& embedder() const { return embedder_; }
  std::uint64_t default_top_k() const { return default_top_k_; }
  runtime::BlockingPool& pool() const { return *pool_; }
  const runtime::Clock& clock() const { return clock_; }

  // Notes whose embedding the provider refused during a backfill; kept for
  // the store's life only. A copy, taken under the set's own lock.
  std::unordered_set<std::int64_t> embed_failures() const;
  void add_embed_failure(std::int64_t id);

 private:
  std::shared_ptr<MemoryConnection> connection_;
  std::shared_ptr<EmbeddingProvider> embedder_;
  std::uint64_t default_top_k_;
  mutable std::mutex failures_mutex_;
  std::unordered_set<std::int64_t> embed_failures_;  // guarded by failures_mutex_
  runtime::BlockingPool* pool_;
  runtime::Clock clock_;
};

}  // namespace tarnwick::memory
