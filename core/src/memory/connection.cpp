/*
 * Hands out the one SQLite connection with its mutex held, and refuses it for good once an
 * exception has unwound past a holder.
 */
#include "memory/connection.hpp"

namespace tarnwick::memory {

LockedConnection::LockedConnection(MemoryConnection* owner, std::unique_lock<std::mutex> lock)
    : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

// The body runs before lock_ is released, so poisoned_ is written under the mutex; a moved-from
// holder owns no lock and changes nothing.
LockedConnection::~LockedConnection() {
  // Unwinding past the holder: whatever it was doing was left half done.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_)
    owner_->poisoned_ = true;
}

sqlite::Connection& LockedConnection::operator*() const { return owner_->connection_; }

VectorAccess LockedConnection::vector_access() const { return owner_->access_; }

VectorCopy& LockedConnection::vectors() const { return owner_->vectors_; }

Result<LockedConnection> MemoryConnection::lock() {
  std::unique_lock guard(mutex_);
  if (poisoned_) return std::unexpected(CoreError::database_error("memory store mutex poisoned"));
  return LockedConnection(this, std::move(guard));
}

void MemoryConnection::set_vector_access_for_testing(VectorAccess access) {
  std::lock_guard guard(mutex_);
  access_ = access;
}

}  // namespace tarnwick::memory
