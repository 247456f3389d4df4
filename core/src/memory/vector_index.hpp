// The vector index: `vec_memories` kept in the embedding space of the
// configured model, and filled a little at a time.
//
// The space (model name and dimension count) is recorded in `meta` under
// "model" and "dimensions". When either changes the table is dropped and made
// anew, empty; the notes themselves are never touched. Every call of
// `embed_texts` then brings up to kBackfillLimit notes without a vector into
// the index, oldest first, so that no single tool call waits for the whole
// collection.
//
// The functions marked "blocking" run their statements on the calling thread
// under the connection lock: call them on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/core_error.hpp"
#include "memory/records.hpp"
#include "memory/store.hpp"

namespace tarnwick::memory {

// Notes a backfill brings into the index per call.
inline constexpr std::size_t kBackfillLimit = 256;

// Blocking. Makes `vec_memories` hold vectors of `model` with `dimensions`
// floats: nothing happens when `meta` already records exactly that space
// (a stored count of decimal digits, optionally after one "+", fitting 64
// bits; anything else counts as different) and the table exists; otherwise,
// in one transaction, the table is dropped and created anew and `meta`
// updated, so a failure leaves the old space whole. ApiError "embeddings
// provider returned an empty vector" for 0 dimensions, before any statement.
Result<void> ensure_embedding_space(MemoryConnection& connection, std::string_view model,
                                    std::size_t dimensions);

// Blocking. Notes without a vector row, lowest id first, at most
// kBackfillLimit + `pass_over` of them (the caller drops the ids it passes
// over). Every note while the vector table does not exist.
Result<std::vector<MemoryRecord>> list_memories(MemoryConnection& connection,
                                                std::size_t pass_over);

// Blocking. Writes each (note id, vector) pair in order, replacing the note's
// row, each pair under the lock and in a transaction of its own; the first
// failure ends the work, the pairs before it stay written and the failed
// pair's note keeps its old row.
Result<void> write_memory_vectors(MemoryConnection& connection,
                                  const std::vector<std::pair<std::int64_t, Embedding>>& pairs);

// write_memory_vectors on the runtime's blocking pool; an empty list completes
// at once.
boost::asio::awaitable<Result<void>> index_memory_vector(
    std::shared_ptr<MemoryStore> store, std::vector<std::pair<std::int64_t, Embedding>> pairs);

// The vector of `text` from the store's embedder (which must be set), after
// making sure the index is in the embedder's space; then a backfill of up to
// kBackfillLimit notes without a vector (sent kEmbedBatchSize per request),
// whose failures are all swallowed: a group refused for good is retried note
// by note and the refused notes are remembered in the store's embed
// failures; a transient failure ends the backfill until the next call.
// Fails only with the error of embedding `text` (embed_in_batches) or of
// ensure_embedding_space, or JoinError.
boost::asio::awaitable<Result<Embedding>> embed_texts(std::shared_ptr<MemoryStore> store,
                                                      std::string text);

}  // namespace tarnwick::memory
