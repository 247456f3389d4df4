/*
 * Wraps SQLite handles in move-only owners that turn failed calls into DatabaseError results. A
 * Connection prepares Statements; callers bind values, step, and read columns through typed
 * readers that check the storage class before touching the value. Statements share the
 * Connection's raw handle for error text, so errors are read right after the failing call, before
 * another call replaces the message. A Transaction points at its Connection, which must stay in
 * place until the Transaction ends, and rolls back in its destructor unless commit was called.
 */
#include "memory/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

namespace tarnwick::memory::sqlite {
namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// ---- Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statement_(std::exchange(other.statement_, nullptr)) {}

// The statement already held is finalized before the other's is taken over; finalizing a null
// handle does nothing, so a moved-from target works too.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    db_ = std::exchange(other.db_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

CoreError Statement::error() const { return CoreError::database_error(sqlite3_errmsg(db_)); }

// SQLite refuses a bind on a statement that has been stepped and not reset, so reset comes before
// new values.
Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

Result<void> Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  // A zero-length blob still binds as a blob, never as NULL.
  static constexpr std::byte kEmpty{};
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  if (sqlite3_bind_blob64(statement_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    return std::unexpected(error());
  return {};
}

Result<bool> Statement::step() {
  // Anything but a row or the end, a busy database included, becomes an error.
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return std::unexpected(error());
  }
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// The code sqlite3_reset returns only repeats the failure of the last step, which step has already
// reported.
void Statement::reset() { sqlite3_reset(statement_); }

// Must run before the value is read, because a converting read can make SQLite's type answer
// meaningless. For example, INTEGER 3 passes when SQLITE_FLOAT is wanted and real returns 3.0,
// while a text value read through integer at column 0 fails with "Invalid column type Text at
// index: 0" and the column's name.
Result<int> Statement::checked_type(int column, int wanted) const {
  const int count = sqlite3_column_count(statement_);
  if (column < 0 || column >= count) {
    return std::unexpected(
        CoreError::database_error(fmt::format("Invalid column index: {}", column)));
  }
  const int type = sqlite3_column_type(statement_, column);
  if (type != wanted && !(wanted == SQLITE_FLOAT && type == SQLITE_INTEGER)) {
    const char* name = sqlite3_column_name(statement_, column);
    return std::unexpected(CoreError::database_error(
        fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(type),
                    column, name != nullptr ? name : "")));
  }
  return type;
}

Result<std::int64_t> Statement::integer(int column) const {
  if (auto type = checked_type(column, SQLITE_INTEGER); !type)
    return std::unexpected(std::move(type.error()));
  return sqlite3_column_int64(statement_, column);
}

Result<double> Statement::real(int column) const {
  if (auto type = checked_type(column, SQLITE_FLOAT); !type)
    return std::unexpected(std::move(type.error()));
  return sqlite3_column_double(statement_, column);
}

Result<std::string> Statement::text(int column) const {
  if (auto type = checked_type(column, SQLITE_TEXT); !type)
    return std::unexpected(std::move(type.error()));
  // The text is fetched before its size, so that the size counts the UTF-8 bytes just produced;
  // passing the size keeps embedded NUL characters.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  return std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size));
}

Result<std::span<const std::byte>> Statement::blob(int column) const {
  if (auto type = checked_type(column, SQLITE_BLOB); !type)
    return std::unexpected(std::move(type.error()));
  const auto* bytes = static_cast<const std::byte*>(sqlite3_column_blob(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  // SQLite gives a null pointer for a zero-length blob, so that case is an empty span and not an
  // error.
  if (bytes == nullptr || size <= 0) return std::span<const std::byte>();
  return std::span<const std::byte>(bytes, static_cast<std::size_t>(size));
}

// ---- Connection

Result<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // SQLite hands back a handle even when opening failed; it carries the message.
  Connection connection(db);
  // The handle is null only when SQLite could not allocate one, and then the message comes from
  // the result code. On this path the Connection above closes the handle.
  if (rc != SQLITE_OK) {
    return std::unexpected(CoreError::database_error(
        db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // With statements still unfinalized, sqlite3_close_v2 postpones the real close until the last
    // of them is finalized.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

CoreError Connection::error() const { return CoreError::database_error(sqlite3_errmsg(db_)); }

// Zero or a negative value turns waiting off, so a locked database fails at once.
Result<void> Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return std::unexpected(error());
  return {};
}

// Stops at the first failing statement; earlier ones keep their effect unless a surrounding
// transaction is rolled back.
Result<void> Connection::execute_batch(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    CoreError failure = CoreError::database_error(message != nullptr ? message : sqlite3_errmsg(db_));
    // The message was allocated by SQLite and must go back through its own allocator; freeing null
    // is harmless.
    sqlite3_free(message);
    return std::unexpected(std::move(failure));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // The length is passed, so the view needs no terminating NUL. Only the first statement in the
  // text is compiled.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(error());
  }
  return Statement(db_, statement);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }

// ---- Transaction

Result<Transaction> Transaction::begin(Connection& connection) {
  // A deferred BEGIN takes no database lock, so a busy error can surface at the first read or
  // write instead of here.
  if (auto begun = connection.execute_batch("BEGIN DEFERRED"); !begun)
    return std::unexpected(std::move(begun.error()));
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  // A destructor cannot report failure, so the result is dropped; SQLite may also have ended the
  // transaction itself after a serious error.
  if (connection_ != nullptr) static_cast<void>(connection_->execute_batch("ROLLBACK"));
}

Result<void> Transaction::commit() {
  // Cleared before COMMIT so the destructor sends no second ROLLBACK, whichever way this ends.
  // Call commit at most once, and not on a moved-from object.
  Connection* connection = std::exchange(connection_, nullptr);
  if (auto committed = connection->execute_batch("COMMIT"); !committed) {
    // A failed COMMIT may leave the transaction open; end it.
    static_cast<void>(connection->execute_batch("ROLLBACK"));
    return std::unexpected(std::move(committed.error()));
  }
  return {};
}

}  // namespace tarnwick::memory::sqlite
