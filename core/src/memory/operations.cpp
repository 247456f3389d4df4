/*
 * Stores, changes, deletes, counts and searches notes, with the vectors that go with some of them.
 * The public functions at the end hand their arguments to a lambda on the blocking pool, where the
 * connection lock is taken and the SQL runs. Writers keep three things in step under one lock: the
 * memories row, the vector row and the in-memory copy, the last through an edit that is confirmed
 * after the commit. Searching embeds the query first and puts keyword hits for notes without a
 * vector before the nearest vectors; without a query vector it uses keywords alone.
 */
#include "memory/operations.hpp"

#include <fmt/format.h>

#include "memory/statements.hpp"
#include "errors/try.hpp"
#include "memory/vector_index.hpp"
#include "runtime/blocking_pool.hpp"
#include "text/unicode.hpp"

namespace tarnwick::memory {
namespace {

namespace asio = boost::asio;

CoreError no_vector_table() {
  return CoreError::database_error(
      "vector table not initialised; call ensure_embedding_space first");
}

// Fails when a vector is to be written before the vector table exists.
Result<void> check_vector_table(sqlite::Connection& db, const std::optional<Embedding>& vector) {
  // A note without a vector can be written whether or not the table exists, so nothing is looked
  // up.
  if (!vector) return {};
  auto exists = vec_table_exists(db);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::unexpected(no_vector_table());
  return {};
}

// The statement must be a count without parameters. An aggregate such as count(*) gives one row
// even for an empty table, so the test for a missing row is only a guard, and a count is not
// negative, which makes the cast lossless.
Result<std::uint64_t> count_rows(sqlite::Connection& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(CoreError::database_error("Query returned no rows"));
  auto count = statement->integer(0);
  if (!count) return std::unexpected(std::move(count.error()));
  return static_cast<std::uint64_t>(*count);
}

// The vector table is checked before anything is written. On an early return the locals go in
// reverse order: the statement, the transaction, the edit, and the lock last.
Result<MemoryRecord> insert_body(MemoryConnection& connection, const std::string& text,
                                 const std::optional<Embedding>& vector) {
  auto db = connection.lock();
  if (!db) return std::unexpected(std::move(db.error()));
  TW_TRY(check_vector_table(**db, vector));
  const UtcDateTime now = now_utc();
  VectorCopy::Edit edit = db->vectors().begin_edit(**db);
  auto transaction = sqlite::Transaction::begin(**db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto statement = (*db)->prepare("INSERT INTO memories (content, created_at) VALUES (?1, ?2)");
  if (!statement) return std::unexpected(std::move(statement.error()));
  TW_TRY(statement->bind(1, std::string_view(text)));
  TW_TRY(statement->bind(2, std::string_view(format_created_at(now))));
  TW_TRY(statement->run());
  // Taken before the vector row goes in, because that insert can change the connection's last
  // rowid.
  const std::int64_t id = (*db)->last_insert_rowid();
  if (vector) {
    TW_TRY(insert_vector_row(**db, id, *vector));
    // The edit hears of the vector only after its row was inserted, and of the commit only after
    // it succeeded, so the copy is not confirmed ahead of the database.
    edit.added(**db, id, *vector);
  }
  TW_TRY(transaction->commit());
  edit.committed(**db);
  return MemoryRecord{id, text, now};
}

// The note keeps its creation time, which is read back from the row for the returned record. An
// empty optional means that no note has the id, which is not an error.
Result<std::optional<MemoryRecord>> update_body(MemoryConnection& connection, std::int64_t id,
                                                const std::string& text,
                                                const std::optional<Embedding>& vector) {
  auto db = connection.lock();
  if (!db) return std::unexpected(std::move(db.error()));
  TW_TRY(check_vector_table(**db, vector));
  VectorCopy::Edit edit = db->vectors().begin_edit(**db);
  auto transaction = sqlite::Transaction::begin(**db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto statement = (*db)->prepare("UPDATE memories SET content = ?1 WHERE id = ?2");
  if (!statement) return std::unexpected(std::move(statement.error()));
  TW_TRY(statement->bind(1, std::string_view(text)));
  TW_TRY(statement->bind(2, id));
  TW_TRY(statement->run());
  // SQLite counts a matched row even when the text is the same as before, so zero means no such
  // note. Leaving here keeps a vector from being written for an id without a note.
  if ((*db)->changes() == 0) {
    TW_TRY(transaction->commit());
    edit.committed(**db);
    return std::optional<MemoryRecord>();
  }
  auto created_at = memory_created_at(**db, id);
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  // Looked up again although check_vector_table ran, since that skips the lookup when no vector is
  // given, and the old vector has to go in that case too.
  auto exists = vec_table_exists(**db);
  if (!exists) return std::unexpected(std::move(exists.error()));
  // The old vector describes the old text: it goes even without a new one.
  if (*exists) {
    TW_TRY(delete_vector_row(**db, id));
    edit.removed(id);
  }
  if (vector) {
    TW_TRY(insert_vector_row(**db, id, *vector));
    edit.added(**db, id, *vector);
  }
  TW_TRY(transaction->commit());
  edit.committed(**db);
  return std::optional<MemoryRecord>(MemoryRecord{id, text, *created_at});
}

Result<bool> delete_body(MemoryConnection& connection, std::int64_t id) {
  auto db = connection.lock();
  if (!db) return std::unexpected(std::move(db.error()));
  VectorCopy::Edit edit = db->vectors().begin_edit(**db);
  auto transaction = sqlite::Transaction::begin(**db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto exists = vec_table_exists(**db);
  if (!exists) return std::unexpected(std::move(exists.error()));
  // Runs before it is known whether the note exists, so a vector row left without a note is
  // removed too.
  if (*exists) {
    TW_TRY(delete_vector_row(**db, id));
    edit.removed(id);
  }
  auto statement = (*db)->prepare("DELETE FROM memories WHERE id = ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  TW_TRY(statement->bind(1, id));
  TW_TRY(statement->run());
  // Read straight after the DELETE on memories, since the next statement that changes rows would
  // replace the count. The earlier deletion of the vector row therefore does not make the answer
  // true.
  const bool deleted = (*db)->changes() > 0;
  TW_TRY(transaction->commit());
  edit.committed(**db);
  return deleted;
}

Result<std::uint64_t> count_unindexed(MemoryConnection& connection) {
  auto db = connection.lock();
  if (!db) return std::unexpected(std::move(db.error()));
  auto exists = vec_table_exists(**db);
  if (!exists) return std::unexpected(std::move(exists.error()));
  // Without a vector table no note can have a vector, so all of them count.
  if (!*exists) return count_rows(**db, "SELECT count(*) FROM memories");
  return count_rows(**db, fmt::format("SELECT count(*) FROM memories m\nWHERE {}",
                                      without_vector_condition(db->vector_access())));
}

// vec0's own KNN query over `vec_memories`.
Result<std::vector<MemoryHit>> nearest_through_vec0(sqlite::Connection& db,
                                                    const Embedding& query_vector,
                                                    std::uint64_t limit) {
  // The value k limits the inner query, before the join: if limit is 5 and one of the five nearest
  // vectors has no note, four hits come back. The outer ORDER BY is needed because a join promises
  // no order.
  auto statement = db.prepare(
      "SELECT m.id, m.content, m.created_at, knn.distance\n"
      "FROM (\n"
      "SELECT memory_id, distance\n"
      "FROM vec_memories\n"
      "WHERE embedding MATCH ?1 AND k = ?2\n"
      ") AS knn\n"
      "JOIN memories m ON m.id = knn.memory_id\n"
      "ORDER BY knn.distance");
  if (!statement) return std::unexpected(std::move(statement.error()));
  TW_TRY(statement->bind_blob(1, encode_vector(query_vector)));
  TW_TRY(statement->bind(2, sql_count(limit)));
  std::vector<MemoryHit> hits;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto hit = read_vector_hit(*statement);
    if (!hit) return std::unexpected(std::move(hit.error()));
    hits.push_back(std::move(*hit));
  }
  return hits;
}

// The same rows from the in-memory copy of the vectors: the nearest ids,
// then their notes (a vector whose note is gone drops out, as in the join).
Result<std::vector<MemoryHit>> nearest_from_copy(const LockedConnection& db,
                                                 const Embedding& query_vector,
                                                 std::uint64_t limit) {
  // One read transaction: the copy's check and the notes are one moment.
  auto transaction = sqlite::Transaction::begin(*db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto neighbours = db.vectors().nearest(*db, query_vector, static_cast<std::size_t>(limit));
  if (!neighbours) return std::unexpected(std::move(neighbours.error()));
  std::vector<MemoryHit> hits;
  if (!neighbours->empty()) {
    auto statement = db->prepare("SELECT id, content, created_at FROM memories WHERE id = ?1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    for (const Neighbour& neighbour : *neighbours) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset; with the
      // reset, one prepared statement serves all neighbours.
      statement->reset();
      TW_TRY(statement->bind(1, neighbour.id));
      auto row = statement->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) continue;
      auto note = read_record(*statement);
      if (!note) return std::unexpected(std::move(note.error()));
      hits.push_back(MemoryHit{note->id, std::move(note->content), note->created_at,
                               vector_score(neighbour.distance), false});
    }
  }
  TW_TRY(transaction->commit());
  return hits;
}

Result<std::vector<MemoryHit>> nearest_notes(MemoryConnection& connection,
                                             const Embedding& query_vector, std::uint64_t limit) {
  auto db = connection.lock();
  if (!db) return std::unexpected(std::move(db.error()));
  // The lock comes first, so a poisoned store fails even when no hits are wanted.
  if (limit == 0) return std::vector<MemoryHit>();
  auto exists = vec_table_exists(**db);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::vector<MemoryHit>();
  if (db->vector_access() == VectorAccess::through_vec0)
    return nearest_through_vec0(**db, query_vector, limit);
  return nearest_from_copy(*db, query_vector, limit);
}

Result<VectorSearchResult> vector_search_body(const std::shared_ptr<MemoryConnection>& connection,
                                              const std::string& query,
                                              const Embedding& query_vector,
                                              std::uint64_t limit) {
  // Both count_unindexed and nearest_notes take the lock themselves and the mutex is not
  // recursive, so it must not be held here.
  auto unindexed = count_unindexed(*connection);
  if (!unindexed) return std::unexpected(std::move(unindexed.error()));
  VectorSearchResult result{{}, *unindexed};
  // Notes the vector search cannot see are looked for by their words first.
  if (*unindexed > 0) {
    auto keyword_hits = search_fts(connection, query, limit, true);
    if (!keyword_hits) return std::unexpected(std::move(keyword_hits.error()));
    result.hits = std::move(*keyword_hits);
  }
  auto nearest = nearest_notes(*connection, query_vector, limit);
  if (!nearest) return std::unexpected(std::move(nearest.error()));
  // Keyword hits keep their places and the vector hits fill what is left: with a limit of 5 and
  // two keyword hits, at most the first three of the nearest are added.
  for (MemoryHit& hit : *nearest) {
    if (result.hits.size() >= limit) break;
    result.hits.push_back(std::move(hit));
  }
  return result;
}

}  // namespace

// Turns a failed embedding into an empty optional, so that a note can still be saved without its
// vector; the caller cannot tell a failed request from a store without an embedder.
asio::awaitable<std::optional<Embedding>> try_embed(std::shared_ptr<MemoryStore> store,
                                                    std::string text) {
  if (!store->embedder()) co_return std::nullopt;
  auto vector = co_await embed_texts(store, std::move(text));
  if (!vector) co_return std::nullopt;
  co_return std::move(*vector);
}

asio::awaitable<Result<MemoryRecord>> insert_memory(std::shared_ptr<MemoryStore> store,
                                                    std::string text,
                                                    std::optional<Embedding> vector) {
  // The lambda owns the text and the vector and shares the connection, so the work needs neither
  // the store nor the caller's variables.
  return runtime::spawn_blocking(
      [connection = store->connection(), text = std::move(text),
                      vector = std::move(vector)] { return insert_body(*connection, text, vector); });
}

asio::awaitable<Result<std::optional<MemoryRecord>>> update_memory(
    std::shared_ptr<MemoryStore> store, std::int64_t id, std::string text,
    std::optional<Embedding> vector) {
  return runtime::spawn_blocking(
      [connection = store->connection(), id, text = std::move(text), vector = std::move(vector)] {
        return update_body(*connection, id, text, vector);
      });
}

asio::awaitable<Result<bool>> delete_memory(std::shared_ptr<MemoryStore> store, std::int64_t id) {
  return runtime::spawn_blocking(
      [connection = store->connection(), id] { return delete_body(*connection, id); });
}

asio::awaitable<Result<std::uint64_t>> count_memories(std::shared_ptr<MemoryStore> store) {
  // The return type is spelled out because the two returns have different types, which deduction
  // would reject.
  return runtime::spawn_blocking(
      [connection = store->connection()]() -> Result<std::uint64_t> {
        auto db = connection->lock();
        if (!db) return std::unexpected(std::move(db.error()));
        return count_rows(**db, "SELECT count(*) FROM memories");
      });
}

asio::awaitable<Result<std::vector<MemoryHit>>> keyword_search(std::shared_ptr<MemoryStore> store,
                                                               std::string query,
                                                               std::uint64_t limit) {
  return runtime::spawn_blocking(
      [connection = store->connection(), query = std::move(query), limit] {
        return search_fts(connection, query, limit, false);
      });
}

asio::awaitable<Result<VectorSearchResult>> vector_search(std::shared_ptr<MemoryStore> store,
                                                          std::string query,
                                                          Embedding query_vector,
                                                          std::uint64_t limit) {
  return runtime::spawn_blocking(
      [connection = store->connection(), query = std::move(query),
                      query_vector = std::move(query_vector), limit] {
        return vector_search_body(connection, query, query_vector, limit);
      });
}

asio::awaitable<Result<SearchOutcome>> search_memories(std::shared_ptr<MemoryStore> store,
                                                       std::string query, std::uint64_t limit) {
  // Answers blank queries before a request is sent or the lock is taken.
  if (limit == 0 || text::trim(query).empty()) co_return SearchOutcome{};
  if (!store->embedder()) {
    auto hits = co_await keyword_search(store, std::move(query), limit);
    if (!hits) co_return std::unexpected(std::move(hits.error()));
    co_return SearchOutcome{std::move(*hits), 0, false};
  }
  // The query is copied, since both the fallback and vector_search still need its words.
  auto vector = co_await embed_texts(store, query);
  if (!vector) {
    auto hits = co_await keyword_search(store, std::move(query), limit);
    if (!hits) co_return std::unexpected(std::move(hits.error()));
    // The true marks that an embedder is set up but gave no vector; the keyword search above,
    // without an embedder, returns false. The zero is not a count here: unindexed notes are
    // counted only on the vector_search path.
    co_return SearchOutcome{std::move(*hits), 0, true};
  }
  auto found = co_await vector_search(store, std::move(query), std::move(*vector), limit);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return SearchOutcome{std::move(found->hits), found->unindexed, false};
}

}  // namespace tarnwick::memory
