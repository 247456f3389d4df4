// Opening the memory store, its schema as SQLite's own tool sees it, and the
// shared statements: keyword search, created_at, the connection lock.
#include "memory/store.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "memory/embedding_clients.hpp"
#include "memory/fts_query.hpp"
#include "memory/operations.hpp"
#include "memory/statements.hpp"
#include "memory_fixture.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::memory::testing {
namespace {

// Opens stores from different configurations and checks what was built: the embedder chosen, the
// files made, the schema, and the statements that the operations rely on. Some tests look at the
// database from outside with the sqlite3 tool or a copied probe program, so that they don't trust
// the store's own view. Others damage a row or drop a table through execute() to reach error
// paths. Tests that hold the connection lock use the connection directly while they have it, and
// call operations, which need the store themselves, before or after.
class Store : public MemoryTest {};

// What the probe program prints when run from `dir` (a copy of it there).
std::string probe_from(const std::filesystem::path& dir) {
  // The program has to be copied and not just started from another directory, since it looks for
  // the extension beside its own file.
  const auto copy = dir / "tw_sqlite_vec_probe";
  std::filesystem::copy_file(test::binary_dir() / "tests/memory/tw_sqlite_vec_probe", copy);
  std::string out;
  // If the program can't be started the result stays empty, and the comparison in the test fails.
  if (FILE* pipe = ::popen(copy.c_str(), "r")) {
    char chunk[512];
    while (std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, got);
    ::pclose(pipe);
  }
  return out;
}

// A program finds the extension beside itself, so that an installed or
// moved program keeps its memory store; elsewhere, at the build's setting
// (never inside the source tree).
TEST_F(Store, ThePluginIsFoundBesideTheProgramOrAtTheBuildSetting) {
  // One directory gets the extension next to the program, the other just the program. The second
  // must report the path from the build.
  test::TempDir installed, moved;
  std::filesystem::copy_file(test::binary_dir() / "bin/vec0.so", installed.path() / "vec0.so");
  // The first printed line is the path found and the second the result of loading it, so a right
  // path with a broken library fails as well.
  EXPECT_EQ(probe_from(installed.path()), (installed.path() / "vec0.so").string() + "\nloaded\n");
  EXPECT_EQ(probe_from(moved.path()), (test::binary_dir() / "bin/vec0.so").string() + "\nloaded\n");
}

// Leaving out the memory table is not an error: the store opens at the default path, without an
// embedder and with 5 results per search.
TEST_F(Store, WithoutMemoryTableOpensTheDataDirectoryFile) {
  AppConfig config;
  config.default_provider = "x";
  auto store = open(config);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->embedder(), nullptr);
  EXPECT_EQ(store->default_top_k(), 5u);
  EXPECT_TRUE(std::filesystem::exists(db_path()));
}

// A configured 0 means the default of 5, so a search without its own limit is never asked for
// nothing.
TEST_F(Store, TopK) {
  for (auto [configured, expected] : {std::pair{0u, 5u}, {12u, 12u}, {5u, 5u}}) {
    AppConfig config = keyword_only_config();
    config.memory->top_k = configured;
    EXPECT_EQ(open(config)->default_top_k(), expected);
  }
}

// The kind of provider decides the client class, not its name. The model name is trimmed on the
// way: "  m1 \t" becomes "m1", which matters because the name is also kept in the meta table.
TEST_F(Store, EmbedderFollowsTheProviderKind) {
  EmbeddingServer server;
  AppConfig config = config_for(server, "  m1 \t");
  auto store = open(config);
  ASSERT_TRUE(store && store->embedder());
  EXPECT_EQ(store->embedder()->model(), "m1");
  EXPECT_TRUE(dynamic_cast<OpenAiEmbedder*>(store->embedder().get()));

  config.providers["local"].kind = ProviderKind::Gemini;
  EXPECT_TRUE(dynamic_cast<GeminiEmbedder*>(open(config)->embedder().get()));

  // A provider named "anthropic" may still speak another API when told so.
  config.providers["anthropic"] = config.providers["local"];
  config.providers["anthropic"].kind = ProviderKind::OpenAiCompatible;
  config.memory->embedding_provider = "anthropic";
  EXPECT_TRUE(dynamic_cast<OpenAiEmbedder*>(open(config)->embedder().get()));
}

// The configuration is checked in full before a directory or file is made, so a mistake in it
// leaves nothing on disk.
TEST_F(Store, ConfigurationErrorsComeBeforeTheFileSystem) {
  EmbeddingServer server;
  const std::string anthropic_message =
      "Config error: [memory] embedding_provider 'anthropic' is an Anthropic provider, which has "
      "no embeddings API; use an OpenAI-compatible or Gemini provider";
  // Each case breaks a valid configuration in one place, so the message can only come from that
  // change.
  struct Case {
    std::string name;
    std::function<void(AppConfig&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"model missing", [](AppConfig& c) { c.memory->embedding_model.reset(); },
       "Config error: [memory] embedding_model is required when embedding_provider is set"},
      {"model blank", [](AppConfig& c) { c.memory->embedding_model = " \t\n"; },
       "Config error: [memory] embedding_model is required when embedding_provider is set"},
      {"model without provider", [](AppConfig& c) { c.memory->embedding_provider.reset(); },
       "Config error: [memory] embedding_model is set but embedding_provider is not"},
      {"unknown provider", [](AppConfig& c) { c.memory->embedding_provider = "nope"; },
       "Config error: Provider 'nope' not found in config. Available providers: local"},
      {"anthropic by name",
       [](AppConfig& c) {
         // No kind is given here, so it is the entry's name that marks it as an Anthropic
         // provider.
         c.providers["anthropic"] = ProviderConfig{.api_base = "https://a.example", .default_model = "x"};
         c.memory->embedding_provider = "anthropic";
       },
       anthropic_message},
      {"anthropic by kind",
       [](AppConfig& c) { c.providers["local"].kind = ProviderKind::Anthropic; },
       "Config error: [memory] embedding_provider 'local' is an Anthropic provider, which has no "
       "embeddings API; use an OpenAI-compatible or Gemini provider"},
      {"invalid entry", [](AppConfig& c) { c.providers["local"].api_base = ""; },
       "Config error: Provider 'local' has an empty api_base"},
  };
  for (const Case& c : cases) {
    AppConfig config = config_for(server);
    // Neither of these directories exists. Finding "deep" afterwards would mean that opening had
    // begun before the check was done.
    config.memory->db_path = dir_ / "deep" / "er" / "memory.db";
    c.change(config);
    auto store = try_open(config);
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().display(), c.message) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "deep")) << c.name;
  }
}

// Missing parent directories are made, two levels here, and the default file is not created next
// to the configured one.
TEST_F(Store, DbPathDirectoriesAreCreated) {
  AppConfig config = keyword_only_config();
  config.memory->db_path = dir_ / "a" / "b" / "notes.db";
  auto store = open(config);
  ASSERT_TRUE(store);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "a" / "b" / "notes.db"));
  EXPECT_FALSE(std::filesystem::exists(db_path()));
}

// The sqlite3 tool reads the file independently of the store. The changes before it cover insert,
// update and delete, so the keyword index has been through all three triggers when it is checked.
TEST_F(Store, Sqlite3ToolSeesTheSchemaAndTheIndexIsSound) {
  EmbeddingServer server;
  auto store = open(config_for(server));
  ASSERT_TRUE(store);
  // Vectors make the vec0 table; edits and deletes go through the triggers.
  auto first = run(insert_memory(store, "first note about tea", run(try_embed(store, "first note about tea"))));
  ASSERT_TRUE(first);
  ASSERT_TRUE(run(insert_memory(store, "second note about coffee", std::nullopt)));
  // Giving no vector takes away the note's old one, but the vector table and its entries in meta
  // remain, as the checks below expect.
  ASSERT_TRUE(run(update_memory(store, first->id, "first note about green tea", std::nullopt)));
  ASSERT_TRUE(run(insert_memory(store, "third", std::nullopt)));
  ASSERT_TRUE(run(delete_memory(store, 3)));

  // The expected pieces are searched for one by one, because the listing also holds the inner
  // tables that the virtual tables create.
  const std::string schema = sqlite3_cli(".schema");
  for (const char* expected : {
           "CREATE TABLE meta (\n    key TEXT PRIMARY KEY,\n    value TEXT NOT NULL\n);",
           "CREATE TABLE memories (\n    id INTEGER PRIMARY KEY,\n    content TEXT NOT NULL,\n"
           "    created_at TEXT NOT NULL\n);",
           "CREATE VIRTUAL TABLE memories_fts USING fts5(\n    content,\n    content='memories',\n"
           "    content_rowid='id',\n    tokenize='unicode61 remove_diacritics 2'\n)",
           "CREATE TRIGGER memories_ai AFTER INSERT ON memories BEGIN",
           "CREATE TRIGGER memories_ad AFTER DELETE ON memories BEGIN",
           "CREATE TRIGGER memories_au AFTER UPDATE ON memories BEGIN",
           "CREATE VIRTUAL TABLE vec_memories USING vec0(\nmemory_id INTEGER PRIMARY KEY,\n"
           "embedding FLOAT[8] distance_metric=cosine\n);",
       }) {
    EXPECT_NE(schema.find(expected), std::string::npos) << expected << "\n---\n" << schema;
  }
  // Asked through another connection, so this is the mode recorded in the file and not a setting
  // of the store's own connection.
  EXPECT_EQ(sqlite3_cli("PRAGMA journal_mode;"), "wal\n");
  // The model and the width of its vectors are recorded together; the 8 is the same as in FLOAT[8]
  // above.
  EXPECT_EQ(sqlite3_cli("SELECT key, value FROM meta ORDER BY key;"), "dimensions|8\nmodel|m1\n");
  // FTS5 runs its check as an insert of this special word and prints nothing when it finds no
  // problem.
  EXPECT_EQ(sqlite3_cli("INSERT INTO memories_fts(memories_fts) VALUES('integrity-check');"), "");
  // The index keeps no text of its own, so the first form checks only its inner structure. With a
  // rank of 1 it is also compared with the rows of memories, which would show a trigger that
  // missed a change.
  EXPECT_EQ(sqlite3_cli("INSERT INTO memories_fts(memories_fts, rank) VALUES('integrity-check', 1);"), "");
  // The word "green" came in with the update, so the index holds the edited text.
  EXPECT_EQ(sqlite3_cli("SELECT rowid FROM memories_fts WHERE memories_fts MATCH 'green' ;"), "1\n");
  // SQLite removes this file when the last connection closes. It is there because the store is
  // still open.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "memory.db-wal"));
}

// The inner block closes the first store before the second opens, so the note can only come from
// the file.
TEST_F(Store, ReopeningKeepsEverything) {
  AppConfig config = keyword_only_config();
  {
    auto store = open(config);
    ASSERT_TRUE(run(insert_memory(store, "kept across opens", std::nullopt)));
  }
  auto store = open(config);
  auto hits = run(keyword_search(store, "kept", 5));
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);
}

// Each store has its own file and connection, and the extension must be usable on both, not just
// on the first one opened.
TEST_F(Store, TwoStoresInOneProcessBothHaveVec0) {
  EmbeddingServer server;
  AppConfig config = config_for(server);
  config.memory->db_path = dir_ / "one.db";
  auto one = open(config);
  config.memory->db_path = dir_ / "two.db";
  auto two = open(config);
  for (const auto& store : {one, two}) {
    auto vector = run(try_embed(store, "probe"));
    ASSERT_TRUE(vector);
    ASSERT_TRUE(run(insert_memory(store, "probe", vector)));
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM vec_memories"), 1);
  }
}

// The function exists, so preparing succeeds and the refusal comes at the step. The path is that
// of the real extension, so the error can't stem from a missing file.
TEST_F(Store, ConnectionNeverLoadsExtensionsFromSql) {
  auto store = open(keyword_only_config());
  auto db = store->lock_connection();
  ASSERT_TRUE(db);
  const std::string sql = "SELECT load_extension('" + bundled_sqlite_vec_path().string() + "')";
  auto statement = (*db)->prepare(sql);
  ASSERT_TRUE(statement);
  auto stepped = statement->step();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().display(), "Database error: not authorized");
}

// A holder that leaves by an exception may have stopped halfway through its work. The lock
// remembers this, and each later use gets an error instead of a connection in an unknown state.
TEST_F(Store, LockPoisonedByAFailedHolderStaysPoisoned) {
  auto store = open(keyword_only_config());
  EXPECT_THROW(
      {
        auto db = store->lock_connection();
        ASSERT_TRUE(db);
        throw std::runtime_error("failed inside");
      },
      std::runtime_error);
  auto again = store->lock_connection();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Database error: memory store mutex poisoned");
  // Operations take the same lock and pass the error on.
  auto count = run(count_memories(store));
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().display(), "Database error: memory store mutex poisoned");
}

// The fraction is written with 0, 3, 6 or 9 digits, the shortest that loses nothing: 250,000,000
// ns gives ".250" and 125,000 ns gives ".000125". Reading gives back the same time.
TEST_F(Store, CreatedAtTexts) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, "2026-03-01T09:15:00+00:00"},
      {250'000'000, "2026-03-01T09:15:00.250+00:00"},
      {125'000, "2026-03-01T09:15:00.000125+00:00"},
      {1, "2026-03-01T09:15:00.000000001+00:00"},
  };
  const auto base = UtcDateTime::parse_rfc3339("2026-03-01T09:15:00Z")->unix_seconds();
  for (const auto& [nanos, text] : cases) {
    const UtcDateTime time = *UtcDateTime::from_unix(base, nanos);
    EXPECT_EQ(format_created_at(time), text);
    EXPECT_EQ(read_created_at(text), time);
  }
  // Text that can't be parsed reads as the default time and gives no error.
  EXPECT_EQ(read_created_at("yesterday"), UtcDateTime());
}

// The same bad text is treated in two ways: reading a row for display falls back to the epoch so
// the note stays visible, while memory_created_at reports the error.
TEST_F(Store, StoredCreatedAtProblems) {
  auto store = open(keyword_only_config());
  ASSERT_TRUE(run(insert_memory(store, "a note", std::nullopt)));
  execute(store, "UPDATE memories SET created_at = 'not a time' WHERE id = 1");
  auto db = store->lock_connection();
  ASSERT_TRUE(db);
  auto created = memory_created_at(**db, 1);
  // An unreadable time in a note's row reads as the epoch.
  auto row = (*db)->prepare("SELECT id, content, created_at FROM memories");
  ASSERT_TRUE(row && *row->step());
  EXPECT_EQ(read_record(*row)->created_at, UtcDateTime());
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().display().starts_with("Database error: invalid created_at timestamp: "))
      << created.error().display();
  // A missing note is told apart from a bad time by its own message.
  auto missing = memory_created_at(**db, 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Database error: Query returned no rows");
}

// The search words are joined by OR, and the best match comes first. Case and accents make no
// difference, since the index folds them.
TEST_F(Store, KeywordSearch) {
  auto store = open(keyword_only_config());
  for (const char* text : {"Walks by the sea-side", "a cafe on the corner", "nothing here",
                           "the sea, the sea, the sea"}) {
    ASSERT_TRUE(run(insert_memory(store, text, std::nullopt)));
  }
  auto search = [&](std::string text, std::uint64_t limit = 10) {
    auto hits = search_fts(store->connection(), text, limit, false);
    EXPECT_TRUE(hits) << hits.error().display();
    std::vector<std::int64_t> ids;
    for (const MemoryHit& hit : *hits) {
      EXPECT_TRUE(hit.keyword);
      ids.push_back(hit.id);
    }
    return ids;
  };
  // Note 4 has the word three times and note 1 once, in "sea-side", which the index splits at the
  // hyphen.
  EXPECT_EQ(search("sea"), (std::vector<std::int64_t>{4, 1}));  // best rank first
  EXPECT_EQ(search("sea", 1), (std::vector<std::int64_t>{4}));
  EXPECT_EQ(search("Café"), (std::vector<std::int64_t>{2}));    // diacritics removed
  // The words are in different notes, so two hits show that one matching word is enough.
  EXPECT_EQ(search("CORNER walks").size(), 2u);
  // FTS5 syntax in the text is only ever words.
  for (const char* hostile : {"\"sea", "sea*", "content:sea", "sea) OR (", "NEAR(sea cafe)",
                              "NOT sea", "sea AND", "^sea", "'; DROP TABLE memories; --"}) {
    // Just the absence of an error is checked: passed on as it stands, such text could be a syntax
    // error in FTS5.
    auto hits = search_fts(store->connection(), hostile, 10, false);
    EXPECT_TRUE(hits) << hostile << ": " << hits.error().display();
  }
  const auto scored = *search_fts(store->connection(), "sea", 10, false);
  // Scores are positive and grow with relevance, the reverse of FTS5's own rank, where better
  // matches have lower values.
  EXPECT_GT(scored[0].score, scored[1].score);
  EXPECT_GT(scored[1].score, 0.0f);
}

// Text without a word gives an empty match expression, which FTS5 would reject, so the search
// returns no hits before it reaches the database. A limit of 0 ends in the same way.
TEST_F(Store, KeywordSearchWithoutWordsOrLimitRunsNoStatement) {
  auto store = open(keyword_only_config());
  ASSERT_TRUE(run(insert_memory(store, "sea", std::nullopt)));
  // With the index gone, any statement would fail.
  execute(store, "DROP TABLE memories_fts");
  for (auto [text, limit] : {std::pair{"?!... --", 5u}, {"", 5u}, {"sea", 0u}}) {
    auto hits = search_fts(store->connection(), text, limit, false);
    ASSERT_TRUE(hits) << text;
    EXPECT_TRUE(hits->empty());
  }
  // The counterpart: a real word with a real limit does reach the missing table and fails, which
  // proves that the calls above ran no statement.
  EXPECT_FALSE(search_fts(store->connection(), "sea", 5, false));
}

// The index refers to the notes' table for its text, so it must be told of each change. After an
// update the old words have to be gone too, not only the new ones added.
TEST_F(Store, TriggersKeepTheIndexInStep) {
  auto store = open(keyword_only_config());
  ASSERT_TRUE(run(insert_memory(store, "old words", std::nullopt)));
  ASSERT_TRUE(run(insert_memory(store, "doomed words", std::nullopt)));
  ASSERT_TRUE(run(update_memory(store, 1, "fresh text", std::nullopt)));
  ASSERT_TRUE(run(delete_memory(store, 2)));
  EXPECT_TRUE(run(keyword_search(store, "old", 5))->empty());
  // Looks for "words" as well, which both notes once held: the edit took it from note 1 and the
  // deletion removed note 2.
  EXPECT_TRUE(run(keyword_search(store, "doomed words", 5))->empty());
  EXPECT_EQ(run(keyword_search(store, "fresh", 5))->size(), 1u);
}

// The last argument limits the search to notes without a vector. While there is no vector table
// that means all notes, and the statement must not refer to the missing table.
TEST_F(Store, OnlyWithoutVectorBeforeTheVectorTableSearchesEveryNote) {
  auto store = open(keyword_only_config());
  ASSERT_TRUE(run(insert_memory(store, "alpha", std::nullopt)));
  auto hits = search_fts(store->connection(), "alpha", 5, true);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);
}

// Text is cut into runs of letters and digits, each run is quoted and the runs are joined by OR.
// Quoting makes operators such as NEAR plain words. Case and accents are kept, since the index
// folds them later. An underscore separates, as in "snake_case", and so does a byte that is not
// valid UTF-8; signs such as ½ and Ⅻ count as digits. Text without spaces between words, as in
// Japanese, stays one word.
TEST_F(Store, FtsMatchExpression) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sea-side walks!", R"("sea" OR "side" OR "walks")"},
      {"Café", R"("Café")"},
      {"  ", ""},
      {"?!.,;:'\"()*^", ""},
      {"x\"y", R"("x" OR "y")"},
      {"content:tea*", R"("content" OR "tea")"},
      {"NEAR(a b)", R"("NEAR" OR "a" OR "b")"},
      {"abc123 ½ Ⅻ ٣", R"("abc123" OR "½" OR "Ⅻ" OR "٣")"},
      {"日本語のテキスト", R"("日本語のテキスト")"},
      {"naïve\xff" "bad", R"("naïve" OR "bad")"},
      {"snake_case", R"("snake" OR "case")"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(fts_match_expression(text), expected) << text;
}

}  // namespace
}  // namespace tarnwick::memory::testing
