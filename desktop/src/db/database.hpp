// A thin RAII layer over the SQLite C API shared by every database of the application: one
// connection, prepared statements with bound parameters only, transactions. A connection and its
// statements belong to one thread at a time. Failures carry SQLite's result code and message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tolvarine_desktop::db {

struct DbError {
  int code = 0;         // SQLite's (extended) result code
  std::string message;  // SQLite's own text, shown and logged as it stands
};

template <class T>
using DbResult = tolvarine_core::base::Expected<T, DbError>;

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, as in "?1". Text and blob bytes are copied by SQLite.
  DbResult<void> bind_int(int index, std::int64_t value);
  DbResult<void> bind_text(int index, std::string_view text);
  DbResult<void> bind_blob(int index, std::string_view bytes);
  DbResult<void> bind_null(int index);

  // Advances: true with a row to read, false when done.
  DbResult<bool> step();
  // Steps until done, for statements that return no rows.
  DbResult<void> run();
  // Makes the statement ready to run again; bindings are kept.
  void reset();

  ColumnType column_type(int col) const;
  // Readers that refuse a column of another storage class, so that a bad row is skipped
  // rather than silently converted ("12abc" stored as text never becomes 12).
  DbResult<std::int64_t> column_int(int col) const;
  DbResult<std::string> column_text(int col) const;
  // Blob or text column as raw bytes.
  DbResult<std::string> column_bytes(int col) const;
  // NULL gives nothing, text its value; any other class is an error.
  DbResult<std::optional<std::string>> column_optional_text(int col) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  DbResult<void> check_bind(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Database {
 public:
  struct Options {
    int busy_timeout_ms = 5000;
    bool create = true;
  };

  static DbResult<Database> open(const std::filesystem::path& path, Options options);
  static DbResult<Database> open(const std::filesystem::path& path) {
    return open(path, Options{});
  }

  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool is_open() const { return db_ != nullptr; }
  DbResult<Statement> prepare(std::string_view sql);
  // Runs fixed SQL text (one or more statements); never build `sql` from outside input.
  DbResult<void> exec(std::string_view sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const;
  void close();

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// BEGIN on construction (IMMEDIATE takes the write lock at once); rolled back when dropped
// without a successful commit.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate, Exclusive };
  static DbResult<Transaction> begin(Database& db, Mode mode = Mode::Deferred);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  DbResult<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace tolvarine_desktop::db
