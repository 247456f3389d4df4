// MemoryConnection: the memory store's one SQLite connection and the lock
// that serialises every use of it.
//
// Every statement of every memory operation runs while a LockedConnection is
// held. The lock is a blocking lock: it is taken on blocking-pool threads
// only, and never held across a wait for anything but the database. An
// exception that leaves a holder's scope poisons the lock: from then on every
// `lock()` fails with DatabaseError "memory store mutex poisoned", since the
// connection may be in the middle of something nobody finished.
//
// Thread safety: `lock()` may be called from any thread; the LockedConnection
// it returns belongs to the calling thread until destroyed.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "errors/core_error.hpp"
#include "memory/sqlite.hpp"
#include "memory/vector_copy.hpp"

namespace tarnwick::memory {

// How the statements reach `vec_memories`; both forms give the same rows.
// `direct`, the store's own: a note without a vector is one without a row in
// vec0's id table `vec_memories_rowids` (one B-tree lookup per note), and the
// nearest notes come from the in-memory copy of the vectors (VectorCopy).
// `through_vec0`: the per-note `NOT EXISTS` probe of `vec_memories`, which
// vec0 answers by scanning its rows (about 0.75 ms per note at 20,000 notes),
// and vec0's own KNN query. Test hook: `through_vec0` exists only so that
// tests and the benchmark can set the two side by side.
enum class VectorAccess : std::uint8_t { direct, through_vec0 };

class MemoryConnection;

// The connection with the store's lock held; releases it when destroyed.
class LockedConnection {
 public:
  LockedConnection(LockedConnection&&) = default;
  LockedConnection& operator=(LockedConnection&&) = delete;
  ~LockedConnection();

  sqlite::Connection& operator*() const;
  sqlite::Connection* operator->() const { return &**this; }
  VectorAccess vector_access() const;
  // The in-memory copy of the vectors, kept with the connection.
  VectorCopy& vectors() const;

 private:
  friend class MemoryConnection;
  LockedConnection(MemoryConnection* owner, std::unique_lock<std::mutex> lock);

  MemoryConnection* owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

class MemoryConnection {
 public:
  explicit MemoryConnection(sqlite::Connection connection) : connection_(std::move(connection)) {}
  MemoryConnection(const MemoryConnection&) = delete;
  MemoryConnection& operator=(const MemoryConnection&) = delete;

  // Blocks until the lock is free. DatabaseError "memory store mutex
  // poisoned" when an earlier holder left by an exception.
  Result<LockedConnection> lock();

  // Test hook: how the statements reach the vector table.
  void set_vector_access_for_testing(VectorAccess access);

 private:
  friend class LockedConnection;
  std::mutex mutex_;
  bool poisoned_ = false;                                  // guarded by mutex_
  VectorAccess access_ = VectorAccess::direct;             // guarded by mutex_
  sqlite::Connection connection_;                          // guarded by mutex_
  VectorCopy vectors_;                                     // guarded by mutex_
};

}  // namespace tarnwick::memory
