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

namespace tarnwick::memory {

// How a statement picks the notes that have no row in `vec_memories`. Both
// forms give the same rows. `not_in` reads the vector table's ids once per
// statement; `not_exists` probes the table once per note, and the vec0 module
// answers each probe by scanning its rows, so it costs about 0.75 ms per note
// at 20,000 notes. Test hook: `not_exists` exists only so that tests and the
// benchmark can set the two side by side.
enum class UnindexedFilter : std::uint8_t { not_in, not_exists };

class MemoryConnection;

// The connection with the store's lock held; releases it when destroyed.
class LockedConnection {
 public:
  LockedConnection(LockedConnection&&) = default;
  LockedConnection& operator=(LockedConnection&&) = delete;
  ~LockedConnection();

  sqlite::Connection& operator*() const;
  sqlite::Connection* operator->() const { return &**this; }
  UnindexedFilter unindexed_filter() const;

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

  // Test hook: the statement form used for notes without a vector.
  void set_unindexed_filter_for_testing(UnindexedFilter filter);

 private:
  friend class LockedConnection;
  std::mutex mutex_;
  bool poisoned_ = false;                                  // guarded by mutex_
  UnindexedFilter filter_ = UnindexedFilter::not_in;       // guarded by mutex_
  sqlite::Connection connection_;                          // guarded by mutex_
};

}  // namespace tarnwick::memory
