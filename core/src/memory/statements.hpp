// The statements the memory operations share, over a connection whose lock
// the caller holds (except `search_fts`, which takes it itself), and the
// shapes in which rows are read.
//
// Every statement is fixed text with positional parameters; no value is ever
// spliced into SQL. Failures are DatabaseError with SQLite's message unless
// stated otherwise.
//
// The database (memory.db), created by the store's schema script:
// - `meta` (key TEXT PRIMARY KEY, value TEXT NOT NULL): "model" and
//   "dimensions" record the embedding space of `vec_memories`.
// - `memories` (id INTEGER PRIMARY KEY, content TEXT NOT NULL, created_at
//   TEXT NOT NULL): the notes; created_at is RFC 3339 text in UTC written as
//   "+00:00".
// - `memories_fts`: FTS5 external-content index of memories.content
//   (unicode61, diacritics removed), kept in step by the triggers
//   memories_ai, memories_ad and memories_au.
// - `vec_memories`: sqlite-vec vec0 table (memory_id INTEGER PRIMARY KEY,
//   embedding FLOAT[N] distance_metric=cosine), made by the vector index.
//   A vector is bound as 4 x N bytes: each float IEEE-754, little-endian.
//   vec0 keeps it in tables of its own: `vec_memories_rowids` (one row per
//   vector, rowid = note id, with its chunk and slot), `vec_memories_chunks`
//   (per chunk of 1024 slots: validity bits and ids) and
//   `vec_memories_vector_chunks00` (per chunk: the vectors, slot by slot).
//   The store reads them directly (VectorAccess); it writes only through
//   `vec_memories`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/core_error.hpp"
#include "memory/connection.hpp"
#include "memory/records.hpp"
#include "memory/sqlite.hpp"

namespace tarnwick::memory {

// Whether the vector table has been created.
Result<bool> vec_table_exists(sqlite::Connection& db);

// The value stored under `key`, or nullopt.
Result<std::optional<std::string>> meta_get(sqlite::Connection& db, std::string_view key);
// Inserts or replaces the value of `key`.
Result<void> meta_set(sqlite::Connection& db, std::string_view key, std::string_view value);

// The blob form of a vector.
std::vector<std::byte> encode_vector(std::span<const float> vector);

// Adds the vector row of note `id`; the table must exist.
Result<void> insert_vector_row(sqlite::Connection& db, std::int64_t id,
                               std::span<const float> vector);
// Removes the vector row of note `id`, if it has one; the table must exist.
Result<void> delete_vector_row(sqlite::Connection& db, std::int64_t id);

// When note `id` was created: DatabaseError "invalid created_at timestamp:
// {}" when the stored text does not parse, "Query returned no rows" when no
// note has that id.
Result<UtcDateTime> memory_created_at(sqlite::Connection& db, std::int64_t id);

// A stored created_at text as a time; text that does not parse reads as
// 1970-01-01T00:00:00Z.
UtcDateTime read_created_at(std::string_view text);
// The text a note's creation time is stored as.
std::string format_created_at(const UtcDateTime& time);

// A row of (id, content, created_at).
Result<MemoryRecord> read_record(const sqlite::Statement& row);
// The score of a vector hit: 1 - its cosine distance.
float vector_score(double distance);
// A row of (id, content, created_at, distance) from the nearest-neighbour
// search: score 1 - distance, keyword false.
Result<MemoryHit> read_vector_hit(const sqlite::Statement& row);

// The condition, over `memories m`, that note m has no vector row; the
// vector table must exist.
std::string_view without_vector_condition(VectorAccess access);

// The keyword search: the notes matching any word of `text`, best bm25 rank
// first, at most `limit`, with score = -rank and keyword true. With
// `only_without_vector`, only notes without a vector row (all notes while the
// vector table does not exist). Returns an empty list without touching the
// database when `text` has no word (see fts_match_expression) or `limit` is
// 0. Takes the connection lock itself.
Result<std::vector<MemoryHit>> search_fts(const std::shared_ptr<MemoryConnection>& connection,
                                          std::string_view text, std::uint64_t limit,
                                          bool only_without_vector);

// A count or limit as SQLite's signed integer, capped at its largest value.
std::int64_t sql_count(std::uint64_t value);

}  // namespace tarnwick::memory
