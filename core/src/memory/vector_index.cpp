/*
 * Turns a text into a vector and uses the same call to move the stored index towards completeness.
 * The path runs from embedding the text, through checking that the table matches the model and
 * vector length just seen, to a backfill that lists notes lacking a row, embeds them in groups and
 * writes the results. The order matters: a rebuild empties the table, so the space has to be
 * settled before rows are added. Database work is handed to the blocking pool and takes the
 * connection lock there, while embedding requests are awaited with no lock held here.
 */
#include "memory/vector_index.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <optional>
#include <unordered_set>

#include "memory/statements.hpp"
#include "errors/try.hpp"
#include "runtime/blocking_pool.hpp"

namespace tarnwick::memory {
namespace {

namespace asio = boost::asio;

// A stored "dimensions" value: decimal digits, optionally after one "+",
// within 64 bits; nullopt for anything else.
std::optional<std::uint64_t> parse_dimensions(std::string_view text) {
  // A second sign is not removed, so "+768" gives 768 while "++768" fails the digit check, and a
  // lone "+" is caught as empty.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  // Digits alone do not guarantee a fit: 18446744073709551616 is one past the 64-bit range, sets
  // the error and yields nullopt.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// No Edit is opened for this change: dropping and creating the table alters the schema version,
// which is part of the vector copy's stamp.
Result<void> rebuild_vector_table(sqlite::Connection& db, std::string_view model,
                                  std::size_t dimensions) {
  auto transaction = sqlite::Transaction::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  TW_TRY(db.execute_batch("DROP TABLE IF EXISTS vec_memories;"));
  // The dimension count is a number we formatted, not outside text.
  const std::string create = fmt::format(
      "CREATE VIRTUAL TABLE vec_memories USING vec0(\n"
      "memory_id INTEGER PRIMARY KEY,\n"
      "embedding FLOAT[{}] distance_metric=cosine\n"
      ");",
      dimensions);
  TW_TRY(db.execute_batch(create.c_str()));
  // Written in the same transaction as the new table, so the recorded space and the table's actual
  // width change together.
  TW_TRY(meta_set(db, "model", model));
  TW_TRY(meta_set(db, "dimensions", std::to_string(dimensions)));
  return transaction->commit();
}

// One group of the backfill; false when the backfill must stop.
asio::awaitable<bool> backfill_group(std::shared_ptr<MemoryStore> store,
                                     std::vector<MemoryRecord> group) {
  std::vector<std::string> contents;
  contents.reserve(group.size());
  // Copied rather than moved, because the note-by-note retry below needs the contents again if the
  // whole group is refused.
  for (const MemoryRecord& note : group) contents.push_back(note.content);
  auto vectors = co_await embed_in_batches(store->embedder(), std::move(contents), store->clock());

  std::vector<std::pair<std::int64_t, Embedding>> pairs;
  bool stopped = false;
  if (vectors) {
    pairs.reserve(group.size());
    // Vectors are matched to notes by position: result i belongs to note i of the group.
    for (std::size_t i = 0; i < group.size(); ++i)
      pairs.emplace_back(group[i].id, std::move((*vectors)[i]));
  } else if (is_transient_error(vectors.error())) {
    co_return false;  // the notes are tried again by a later call
  } else {
    // Something in the group is refused for good: find out which note, one
    // at a time, so that the others still get their vectors.
    for (MemoryRecord& note : group) {
      std::vector<std::string> one;
      one.push_back(std::move(note.content));
      auto single = co_await embed_in_batches(store->embedder(), std::move(one), store->clock());
      if (single) {
        pairs.emplace_back(note.id, std::move(single->front()));
      } else if (is_transient_error(single.error())) {
        // Leaves the loop instead of returning, so vectors already obtained for earlier notes of
        // the group are still written below.
        stopped = true;
        break;
      } else {
        // The next backfill reads this set and passes the note over, so a refused note does not
        // take up a place in every call.
        store->add_embed_failure(note.id);
      }
    }
  }
  // When every note was refused the list is empty and this succeeds at once, letting the backfill
  // go on to the next group. A failed write ends the backfill just as a transient embedding error
  // does.
  auto indexed = co_await index_memory_vector(store, std::move(pairs));
  co_return indexed && !stopped;
}

// Brings up to kBackfillLimit notes without a vector into the index;
// whatever fails is dropped.
asio::awaitable<void> backfill(std::shared_ptr<MemoryStore> store) {
  const std::unordered_set<std::int64_t> failed = store->embed_failures();
  // (Named jobs: g++ 12 mishandles a lambda made inside a co_await.)
  auto list = [connection = store->connection(), pass_over = failed.size()] {
    // The listing is widened by the number of failed ids. With 3 of them it asks for 259 notes, so
    // even if those 3 have the lowest ids, 256 others can still be found.
    return list_memories(*connection, pass_over);
  };
  auto listed = co_await runtime::spawn_blocking(std::move(list));
  if (!listed) co_return;

  std::vector<MemoryRecord> candidates;
  for (MemoryRecord& note : *listed) {
    // Needed because failed ids may be absent from the listing, which then holds more usable notes
    // than the limit.
    if (candidates.size() == kBackfillLimit) break;
    if (!failed.contains(note.id)) candidates.push_back(std::move(note));
  }
  for (std::size_t start = 0; start < candidates.size(); start += kEmbedBatchSize) {
    const std::size_t end = std::min(candidates.size(), start + kEmbedBatchSize);
    std::vector<MemoryRecord> group(std::make_move_iterator(candidates.begin() + start),
                                    std::make_move_iterator(candidates.begin() + end));
    if (!co_await backfill_group(store, std::move(group))) co_return;
  }
}

}  // namespace

Result<void> ensure_embedding_space(MemoryConnection& connection, std::string_view model,
                                    std::size_t dimensions) {
  if (dimensions == 0)
    return std::unexpected(CoreError::api_error("embeddings provider returned an empty vector"));
  // Held until the function returns, so the check and the rebuild that depends on it are not
  // separated by another user of this connection.
  auto db = connection.lock();
  if (!db) return std::unexpected(std::move(db.error()));

  auto stored_model = meta_get(**db, "model");
  if (!stored_model) return std::unexpected(std::move(stored_model.error()));
  auto stored_dimensions = meta_get(**db, "dimensions");
  if (!stored_dimensions) return std::unexpected(std::move(stored_dimensions.error()));
  const std::optional<std::uint64_t> recorded =
      *stored_dimensions ? parse_dimensions(**stored_dimensions) : std::nullopt;
  // A missing or unreadable count is nullopt, which never equals a number, so both cases lead to a
  // rebuild.
  if (*stored_model == model && recorded == dimensions) {
    auto exists = vec_table_exists(**db);
    if (!exists) return std::unexpected(std::move(exists.error()));
    // Matching records are not enough: if the table is gone, control falls through and it is
    // created again.
    if (*exists) return {};
  }
  return rebuild_vector_table(**db, model, dimensions);
}

Result<std::vector<MemoryRecord>> list_memories(MemoryConnection& connection,
                                                std::size_t pass_over) {
  auto db = connection.lock();
  if (!db) return std::unexpected(std::move(db.error()));
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Compared by subtraction so that the sum cannot overflow, and capped at the largest signed
  // 64-bit value.
  const std::uint64_t limit =
      pass_over > kMax - kBackfillLimit ? kMax : kBackfillLimit + pass_over;

  auto exists = vec_table_exists(**db);
  if (!exists) return std::unexpected(std::move(exists.error()));
  // Both queries give id, content and created_at in the same order, since read_record reads the
  // rows of either.
  const std::string sql =
      *exists ? fmt::format(
                    "SELECT m.id, m.content, m.created_at FROM memories m\n"
                    "WHERE {}\n"
                    "ORDER BY m.id LIMIT ?1",
                    without_vector_condition(db->vector_access()))
              : std::string("SELECT id, content, created_at FROM memories ORDER BY id LIMIT ?1");
  auto statement = (*db)->prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  TW_TRY(statement->bind(1, sql_count(limit)));
  std::vector<MemoryRecord> notes;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto note = read_record(*statement);
    if (!note) return std::unexpected(std::move(note.error()));
    notes.push_back(std::move(*note));
  }
  return notes;
}

Result<void> write_memory_vectors(MemoryConnection& connection,
                                  const std::vector<std::pair<std::int64_t, Embedding>>& pairs) {
  for (const auto& [id, vector] : pairs) {
    // Each pair on its own, other operations may run between two of them;
    // and as one unit, so that a failed insert keeps the note's old row.
    auto db = connection.lock();
    if (!db) return std::unexpected(std::move(db.error()));
    VectorCopy::Edit edit = db->vectors().begin_edit(**db);
    auto transaction = sqlite::Transaction::begin(**db);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    // The id is the table's primary key, so the old row has to go before the new one can be
    // inserted.
    TW_TRY(delete_vector_row(**db, id));
    edit.removed(id);
    TW_TRY(insert_vector_row(**db, id, vector));
    edit.added(**db, id, vector);
    TW_TRY(transaction->commit());
    // Reached only after a successful commit; each earlier return drops the edit unconfirmed, and
    // the copy is then read anew.
    edit.committed(**db);
  }
  return {};
}

asio::awaitable<Result<void>> index_memory_vector(
    std::shared_ptr<MemoryStore> store, std::vector<std::pair<std::int64_t, Embedding>> pairs) {
  if (pairs.empty()) co_return Result<void>();
  auto write = [connection = store->connection(), pairs = std::move(pairs)] {
    return write_memory_vectors(*connection, pairs);
  };
  co_return co_await runtime::spawn_blocking(std::move(write));
}

asio::awaitable<Result<Embedding>> embed_texts(std::shared_ptr<MemoryStore> store,
                                               std::string text) {
  // (A named list: g++ 12 miscompiles a braced list inside co_await.)
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  // Embedding comes first because the length of the returned vector is what supplies the dimension
  // count checked next.
  auto vectors = co_await embed_in_batches(store->embedder(), std::move(texts), store->clock());
  if (!vectors) co_return std::unexpected(std::move(vectors.error()));
  Embedding vector = std::move(vectors->front());

  auto ensure = [connection = store->connection(), model = store->embedder()->model(),
                 dimensions = vector.size()] {
    return ensure_embedding_space(*connection, model, dimensions);
  };
  auto ensured = co_await runtime::spawn_blocking(std::move(ensure));
  if (!ensured) co_return std::unexpected(std::move(ensured.error()));

  co_await backfill(store);
  co_return vector;
}

}  // namespace tarnwick::memory
