// A thin, strict layer over the SQLite C API for the memory store: one
// connection, prepared statements with positional parameters, and a
// transaction that rolls back unless committed.
//
// Every failure of the database layer (opening, preparing, binding, stepping,
// reading a column of an unexpected type or index) comes back as
// CoreError::DatabaseError carrying SQLite's own message. Nothing here builds
// SQL from values: values only ever travel as bound parameters.
//
// Thread safety: none. A Connection is opened without SQLite's per-connection
// mutex; its owner serialises every use (the memory store's connection lock),
// and a Statement or Transaction is used only while that lock is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "errors/core_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick::memory::sqlite {

class Connection;

// A prepared statement; finalized when destroyed. Move-only.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Parameters are 1-based (?1, ?2, ...). Text and blobs are copied.
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind_blob(int index, std::span<const std::byte> bytes);

  // True when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Result<void> run();
  // Back to before the first step, keeping the bound values, to run again.
  void reset();

  // Columns are 0-based. Each reader fails on a column that does not exist
  // or whose value has another storage class (a NULL included); a REAL column
  // accepts an INTEGER value.
  Result<std::int64_t> integer(int column) const;
  Result<double> real(int column) const;
  Result<std::string> text(int column) const;
  // The bytes of a BLOB column, valid until the next step or reset.
  Result<std::span<const std::byte>> blob(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  CoreError error() const;
  Result<int> checked_type(int column, int wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

class Connection {
 public:
  // Read-write, created when missing, URI file names accepted, without
  // SQLite's own mutex, extended result codes on.
  static Result<Connection> open(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  Result<void> set_busy_timeout(int milliseconds);
  // Runs a script of one or more statements that take no parameters.
  Result<void> execute_batch(const char* sql);
  Result<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Rows changed by every INSERT, UPDATE or DELETE (trigger programs and a
  // virtual table's own statements included) since the connection opened,
  // rolled back ones too.
  std::int64_t total_changes() const;

  // The raw handle, for tests that inspect SQLite itself.
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  CoreError error() const;
  sqlite3* db_ = nullptr;
};

// "BEGIN DEFERRED" when made; "ROLLBACK" when destroyed before `commit`, so
// that a failure half-way through a change leaves the database as it was.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;  // nullptr once committed, rolled back or moved from
};

}  // namespace tarnwick::memory::sqlite
