/*
 * Runs the small SQL statements that notes, their vectors and the meta table need, and converts
 * between column values and C++ types. The database helpers prepare a statement, bind its
 * parameters, step or run it, and pass the first failure straight back to the caller. None of them
 * opens a transaction, so a caller that needs several writes to stand or fall together has to wrap
 * them itself. Row readers build on one another: a plain note row is the prefix of a hit row,
 * whose fourth column becomes the score. The keyword search at the end combines these pieces under
 * the connection lock.
 */
#include "memory/statements.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>

#include "memory/fts_query.hpp"
#include "errors/try.hpp"

namespace tarnwick::memory {

// Clamps before the cast: 2^64 - 1 becomes 2^63 - 1, where a bare cast would give -1, which
// SQLite's LIMIT reads as no limit at all.
std::int64_t sql_count(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

// SQLite lists virtual tables in sqlite_master with type 'table' too, so this finds a vec0 table
// without running anything against it.
Result<bool> vec_table_exists(sqlite::Connection& db) {
  auto statement = db.prepare(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'vec_memories'");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return false;
  auto count = statement->integer(0);
  if (!count) return std::unexpected(std::move(count.error()));
  return *count > 0;
}

Result<std::optional<std::string>> meta_get(sqlite::Connection& db, std::string_view key) {
  auto statement = db.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  TW_TRY(statement->bind(1, key));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A missing key is a success holding nullopt, so callers can tell it from a failed read.
  if (!*row) return std::optional<std::string>();
  auto value = statement->text(0);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

// The upsert relies on key being the primary key of meta: without a uniqueness constraint there,
// ON CONFLICT(key) would not prepare. excluded.value is the value this INSERT tried to add.
Result<void> meta_set(sqlite::Connection& db, std::string_view key, std::string_view value) {
  auto statement = db.prepare(
      "INSERT INTO meta (key, value) VALUES (?1, ?2)\n"
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!statement) return std::unexpected(std::move(statement.error()));
  TW_TRY(statement->bind(1, key));
  TW_TRY(statement->bind(2, value));
  return statement->run();
}

// Four bytes per float, lowest byte first on any host: 1.0f, bits 0x3F800000, becomes 00 00 80 3F.
std::vector<std::byte> encode_vector(std::span<const float> vector) {
  std::vector<std::byte> blob(vector.size() * sizeof(float));
  if constexpr (std::endian::native == std::endian::little) {
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!vector.empty()) std::memcpy(blob.data(), vector.data(), blob.size());
  } else {
    for (std::size_t i = 0; i < vector.size(); ++i) {
      // byteswap takes integers only, hence the detour through the float's bit pattern.
      const auto bits = std::byteswap(std::bit_cast<std::uint32_t>(vector[i]));
      std::memcpy(blob.data() + i * sizeof(float), &bits, sizeof bits);
    }
  }
  return blob;
}

// A plain INSERT: an id that already has a vector row is an error, not a replacement, so delete
// the old row first.
Result<void> insert_vector_row(sqlite::Connection& db, std::int64_t id,
                               std::span<const float> vector) {
  auto statement = db.prepare("INSERT INTO vec_memories (memory_id, embedding) VALUES (?1, ?2)");
  if (!statement) return std::unexpected(std::move(statement.error()));
  TW_TRY(statement->bind(1, id));
  TW_TRY(statement->bind_blob(2, encode_vector(vector)));
  return statement->run();
}

Result<void> delete_vector_row(sqlite::Connection& db, std::int64_t id) {
  auto statement = db.prepare("DELETE FROM vec_memories WHERE memory_id = ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  TW_TRY(statement->bind(1, id));
  return statement->run();
}

UtcDateTime read_created_at(std::string_view text) {
  auto parsed = UtcDateTime::parse_rfc3339(text);
  return parsed ? *parsed : UtcDateTime();
}

std::string format_created_at(const UtcDateTime& time) {
  return time.to_rfc3339(UtcSuffix::PlusZero);
}

Result<UtcDateTime> memory_created_at(sqlite::Connection& db, std::int64_t id) {
  auto statement = db.prepare("SELECT created_at FROM memories WHERE id = ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  TW_TRY(statement->bind(1, id));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // Unlike meta_get, an absent row is an error here: the caller asked for one particular note.
  if (!*row) return std::unexpected(CoreError::database_error("Query returned no rows"));
  auto text = statement->text(0);
  if (!text) return std::unexpected(std::move(text.error()));
  // Parsed strictly, where read_created_at would quietly turn bad text into a default time.
  auto parsed = UtcDateTime::parse_rfc3339(*text);
  if (!parsed) {
    return std::unexpected(
        CoreError::database_error(fmt::format("invalid created_at timestamp: {}", parsed.error())));
  }
  return *parsed;
}

// Reads by position, so a query must select id, content and created_at first, in that order; extra
// columns are ignored. The statement must stand on a row. A malformed timestamp does not fail the
// record, but a column that cannot be read does.
Result<MemoryRecord> read_record(const sqlite::Statement& row) {
  auto id = row.integer(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto content = row.text(1);
  if (!content) return std::unexpected(std::move(content.error()));
  auto created_at = row.text(2);
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  return MemoryRecord{*id, std::move(*content), read_created_at(*created_at)};
}

namespace {

// A hit from (id, content, created_at, value) rows; score from the value.
template <typename ScoreOf>
Result<MemoryHit> read_hit(const sqlite::Statement& row, bool keyword, ScoreOf score_of) {
  auto record = read_record(row);
  if (!record) return std::unexpected(std::move(record.error()));
  auto value = row.real(3);
  if (!value) return std::unexpected(std::move(value.error()));
  return MemoryHit{record->id, std::move(record->content), record->created_at,
                   static_cast<float>(score_of(*value)), keyword};
}

}  // namespace

// Cosine distance runs from 0 to 2, so scores run from 1 down to -1; a distance of 0.25 scores
// 0.75.
float vector_score(double distance) { return static_cast<float>(1.0 - distance); }

Result<MemoryHit> read_vector_hit(const sqlite::Statement& row) {
  return read_hit(row, false, vector_score);
}

// Both fragments name the outer table by the alias m, so the enclosing query must use it. NOT IN
// yields no match once its list holds a NULL, but a rowid is never NULL.
std::string_view without_vector_condition(VectorAccess access) {
  // vec0 keeps one row per vector in `vec_memories_rowids`, keyed by the
  // note's id: a B-tree lookup, where vec0 answers the same question about
  // `vec_memories` by scanning all its rows. As NOT IN, SQLite looks each id
  // up with one open cursor (a correlated NOT EXISTS runs a subprogram per
  // note, four times slower).
  return access == VectorAccess::direct
             ? "m.id NOT IN (SELECT rowid FROM vec_memories_rowids)"
             : "NOT EXISTS (SELECT 1 FROM vec_memories v WHERE v.memory_id = m.id)";
}

Result<std::vector<MemoryHit>> search_fts(const std::shared_ptr<MemoryConnection>& connection,
                                          std::string_view text, std::uint64_t limit,
                                          bool only_without_vector) {
  const std::string expression = fts_match_expression(text);
  // Checked before locking, so a search with nothing to find never waits for the connection.
  if (expression.empty() || limit == 0) return std::vector<MemoryHit>();

  // Declared before the statement, so the statement is destroyed first and the lock is held until
  // then.
  auto db = connection->lock();
  if (!db) return std::unexpected(std::move(db.error()));
  std::string extra;
  if (only_without_vector) {
    // The condition names vector tables, and SQLite refuses to prepare a query over a table that
    // does not exist.
    auto exists = vec_table_exists(**db);
    if (!exists) return std::unexpected(std::move(exists.error()));
    // Without a vector table no note has a vector: every note qualifies.
    if (*exists) extra = fmt::format("AND {}", without_vector_condition(db->vector_access()));
  }
  // Only the fixed condition is formatted in; the search words are bound as ?1. Ascending rank
  // puts the best match first, so LIMIT drops the weakest ones. The join supplies created_at,
  // which the index does not hold.
  auto statement = (*db)->prepare(fmt::format(
      "SELECT m.id, m.content, m.created_at, bm25(memories_fts) AS rank\n"
      "FROM memories_fts\n"
      "JOIN memories m ON m.id = memories_fts.rowid\n"
      "WHERE memories_fts MATCH ?1 {}\n"
      "ORDER BY rank\n"
      "LIMIT ?2",
      extra));
  if (!statement) return std::unexpected(std::move(statement.error()));
  TW_TRY(statement->bind(1, std::string_view(expression)));
  TW_TRY(statement->bind(2, sql_count(limit)));

  std::vector<MemoryHit> hits;
  for (;;) {
    auto row = statement->step();
    // A failure midway discards the hits gathered so far; callers never get a partial list.
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    // bm25 is smaller for better matches: negated, the best has the largest score.
    auto hit = read_hit(*statement, true, [](double rank) { return -rank; });
    if (!hit) return std::unexpected(std::move(hit.error()));
    hits.push_back(std::move(*hit));
  }
  return hits;
}

}  // namespace tarnwick::memory
