// The memory operations the tools call: adding, replacing, deleting and
// counting notes, and searching them by keyword or by vector.
//
// Each database operation hands its body, with its own reference to the
// connection, to the blocking pool of the runtime that runs the awaiting
// coroutine, and completes with the body's result; a body that threw or was
// dropped unrun gives JoinError. Once started, a
// body runs to its end even when the awaiting call is abandoned; its result
// is then dropped. Each body holds the connection lock only for its own
// statements, and an embedding request is never made with the lock held.
// Every change of a note, its index entry and its vector row commits or
// rolls back as one.
//
// Texts arrive trimmed and checked by the tools and are stored and searched
// unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/core_error.hpp"
#include "memory/records.hpp"
#include "memory/store.hpp"

namespace tarnwick::memory {

// The vector of `text`, or nullopt when the store has no embedder or
// embedding failed (the failure is dropped; the note then stays unindexed
// until a backfill reaches it). See embed_texts for the upkeep it does.
boost::asio::awaitable<std::optional<Embedding>> try_embed(std::shared_ptr<MemoryStore> store,
                                                           std::string text);

// Adds a note created now, with its vector when given. DatabaseError "vector
// table not initialised; call ensure_embedding_space first" when a vector is
// given before the vector table exists; nothing is written then.
boost::asio::awaitable<Result<MemoryRecord>> insert_memory(std::shared_ptr<MemoryStore> store,
                                                           std::string text,
                                                           std::optional<Embedding> vector);

// Replaces note `id`'s text, keeping its creation time; its old vector row
// goes whether or not a new vector is given. nullopt when no note has that
// id (nothing changes). The same vector-table error as insert_memory;
// DatabaseError "invalid created_at timestamp: {}" rolls the edit back.
boost::asio::awaitable<Result<std::optional<MemoryRecord>>> update_memory(
    std::shared_ptr<MemoryStore> store, std::int64_t id, std::string text,
    std::optional<Embedding> vector);

// Deletes note `id` and its vector row: true when a note was deleted, false
// when none has that id.
boost::asio::awaitable<Result<bool>> delete_memory(std::shared_ptr<MemoryStore> store,
                                                   std::int64_t id);

boost::asio::awaitable<Result<std::uint64_t>> count_memories(std::shared_ptr<MemoryStore> store);

// search_fts over every note.
boost::asio::awaitable<Result<std::vector<MemoryHit>>> keyword_search(
    std::shared_ptr<MemoryStore> store, std::string query, std::uint64_t limit);

struct VectorSearchResult {
  std::vector<MemoryHit> hits;
  std::uint64_t unindexed = 0;  // notes without a vector row, found by keyword only
};

// Notes without a vector row are searched by keyword (search_fts) and come
// first; then the nearest notes by cosine distance (score 1 - distance),
// nearest first; the list is cut to `limit`. The steps take the lock one
// after another, so another operation may change the notes in between.
boost::asio::awaitable<Result<VectorSearchResult>> vector_search(
    std::shared_ptr<MemoryStore> store, std::string query, Embedding query_vector,
    std::uint64_t limit);

struct SearchOutcome {
  std::vector<MemoryHit> hits;  // best first, at most the limit
  std::uint64_t unindexed = 0;  // 0 for a keyword search
  // The store has an embedder but embedding the query failed, so the search
  // was done by keyword.
  bool semantic_unavailable = false;
};

// No hits, touching nothing, for limit 0 or a blank query. Without an
// embedder: keyword_search. With one: the query's vector through
// embed_texts, then vector_search; keyword_search with
// `semantic_unavailable` when embedding fails.
boost::asio::awaitable<Result<SearchOutcome>> search_memories(std::shared_ptr<MemoryStore> store,
                                                              std::string query,
                                                              std::uint64_t limit);

}  // namespace tarnwick::memory
