#include "memory/store.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "config/app_config.hpp"
#include "memory/embedding_clients.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
#include "text/unicode.hpp"

namespace tarnwick::memory {
namespace {

// The schema. Every CREATE is conditional, so opening an existing database
// changes nothing in it. `vec_memories` is not here: the vector index makes
// it once the embedding model and its dimension count are known.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memories (
    id INTEGER PRIMARY KEY,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(
    content,
    content='memories',
    content_rowid='id',
    tokenize='unicode61 remove_diacritics 2'
);
CREATE TRIGGER IF NOT EXISTS memories_ai AFTER INSERT ON memories BEGIN
    INSERT INTO memories_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS memories_ad AFTER DELETE ON memories BEGIN
    INSERT INTO memories_fts(memories_fts, rowid, content)
    VALUES ('delete', old.id, old.content);
END;
CREATE TRIGGER IF NOT EXISTS memories_au AFTER UPDATE ON memories BEGIN
    INSERT INTO memories_fts(memories_fts, rowid, content)
    VALUES ('delete', old.id, old.content);
    INSERT INTO memories_fts(rowid, content) VALUES (new.id, new.content);
END;
)sql";

// A statement that meets another process's lock waits this long.
constexpr int kBusyTimeoutMs = 5000;
constexpr std::uint64_t kDefaultTimeoutSecs = 120;

// The embedder the `[memory]` table asks for, or nullptr for none.
Result<std::shared_ptr<EmbeddingProvider>> build_embedder(const AppConfig& config,
                                                          const MemoryConfig& memory,
                                                          const boost::asio::any_io_executor& executor) {
  if (!memory.embedding_provider) {
    if (memory.embedding_model) {
      return std::unexpected(
          CoreError::config_error("[memory] embedding_model is set but embedding_provider is not"));
    }
    return std::shared_ptr<EmbeddingProvider>();
  }
  const std::string& name = *memory.embedding_provider;
  const std::string_view model =
      memory.embedding_model ? text::trim(*memory.embedding_model) : std::string_view();
  if (model.empty()) {
    return std::unexpected(CoreError::config_error(
        "[memory] embedding_model is required when embedding_provider is set"));
  }
  auto entry = config.find_provider(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const ProviderConfig& provider = **entry;
  const ProviderKind kind = infer_provider_kind(provider.kind, name);
  if (kind == ProviderKind::Anthropic) {
    return std::unexpected(CoreError::config_error(fmt::format(
        "[memory] embedding_provider '{}' is an Anthropic provider, which has no embeddings "
        "API; use an OpenAI-compatible or Gemini provider",
        name)));
  }
  if (auto valid = provider.validate(name); !valid) return std::unexpected(std::move(valid.error()));

  EmbedderSettings settings{provider.api_base, provider.resolve_api_key(), std::string(model),
                            provider.timeout_secs.value_or(kDefaultTimeoutSecs)};
  if (kind == ProviderKind::Gemini) {
    auto client = GeminiEmbedder::create(executor, std::move(settings));
    if (!client) return std::unexpected(std::move(client.error()));
    return std::shared_ptr<EmbeddingProvider>(std::move(*client));
  }
  auto client = OpenAiEmbedder::create(executor, std::move(settings));
  if (!client) return std::unexpected(std::move(client.error()));
  return std::shared_ptr<EmbeddingProvider>(std::move(*client));
}

}  // namespace

MemoryStore::MemoryStore(std::shared_ptr<MemoryConnection> connection,
                         std::shared_ptr<EmbeddingProvider> embedder, std::uint64_t default_top_k,
                         runtime::Clock clock)
    : connection_(std::move(connection)),
      embedder_(std::move(embedder)),
      default_top_k_(default_top_k),
      clock_(clock) {}

Result<std::shared_ptr<MemoryStore>> MemoryStore::open(const AppConfig& config,
                                                       const std::filesystem::path& data_dir,
                                                       StoreEnvironment environment) {
  const MemoryConfig* memory = config.memory ? &*config.memory : nullptr;
  const std::filesystem::path db_path =
      memory != nullptr && memory->db_path ? *memory->db_path : data_dir / "memory.db";

  std::shared_ptr<EmbeddingProvider> embedder;
  if (memory != nullptr) {
    auto built = build_embedder(config, *memory, environment.executor);
    if (!built) return std::unexpected(std::move(built.error()));
    embedder = std::move(*built);
  }
  const std::uint64_t top_k =
      memory != nullptr && memory->top_k != 0 ? memory->top_k : kDefaultTopK;

  // The notes are the user's own: the directories made for them and the
  // database are private. SQLite gives its -wal and -shm files the mode of
  // the database file, so creating that one 0600 first covers all three,
  // whatever the umask; an existing database keeps its mode.
  if (auto made = platform::create_private_directories(db_path.parent_path()); !made)
    return std::unexpected(std::move(made.error()));
  if (platform::UniqueFd created(::open(db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      !created.valid() && errno != EEXIST)
    return std::unexpected(platform::io_failure("create", db_path));
  if (auto registered = register_sqlite_vec(environment.sqlite_vec); !registered)
    return std::unexpected(std::move(registered.error()));

  auto db = sqlite::Connection::open(db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto set = db->set_busy_timeout(kBusyTimeoutMs); !set)
    return std::unexpected(std::move(set.error()));
  // Reading the file through a mapping spares copying each page out of the
  // OS cache; every search looks up the id of every note.
  if (auto mapped = db->execute_batch("PRAGMA mmap_size = 1073741824"); !mapped)
    return std::unexpected(std::move(mapped.error()));
  if (auto applied = db->execute_batch(kSchema); !applied)
    return std::unexpected(std::move(applied.error()));

  return std::make_shared<MemoryStore>(std::make_shared<MemoryConnection>(std::move(*db)),
                                       std::move(embedder), top_k, environment.clock);
}

std::unordered_set<std::int64_t> MemoryStore::embed_failures() const {
  std::lock_guard lock(failures_mutex_);
  return embed_failures_;
}

void MemoryStore::add_embed_failure(std::int64_t id) {
  std::lock_guard lock(failures_mutex_);
  embed_failures_.insert(id);
}

}  // namespace tarnwick::memory
