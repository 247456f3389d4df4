#include "memory/connection.hpp"

namespace tarnwick::memory {

LockedConnection::LockedConnection(MemoryConnection* owner, std::unique_lock<std::mutex> lock)
    : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

LockedConnection::~LockedConnection() {
  // Unwinding past the holder: whatever it was doing was left half done.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_)
    owner_->poisoned_ = true;
}

sqlite::Connection& LockedConnection::operator*() const { return owner_->connection_; }

UnindexedFilter LockedConnection::unindexed_filter() const { return owner_->filter_; }

Result<LockedConnection> MemoryConnection::lock() {
  std::unique_lock guard(mutex_);
  if (poisoned_) return std::unexpected(CoreError::database_error("memory store mutex poisoned"));
  return LockedConnection(this, std::move(guard));
}

void MemoryConnection::set_unindexed_filter_for_testing(UnindexedFilter filter) {
  std::lock_guard guard(mutex_);
  filter_ = filter;
}

}  // namespace tarnwick::memory
