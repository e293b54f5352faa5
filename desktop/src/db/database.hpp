// A thin RAII layer over the SQLite C API shared by every database of the application: one
// connection, prepared statements with bound parameters only, transactions. A connection and its
// statements belong to one thread at a time. Failures are `Case::Database` errors carrying
// SQLite's extended result code (`sqlite_code()`) and its message as it stands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tolvarine_desktop::db {

using tolvarine_core::Error;
using tolvarine_core::Result;

// The error of a column reader that met another storage class (see `Statement::column_int`).
bool is_wrong_type(const Error& e);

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
  Result<void> bind_int(int index, std::int64_t value);
  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_blob(int index, std::string_view bytes);
  Result<void> bind_null(int index);

  // Advances: true with a row to read, false when done.
  Result<bool> step();
  // Steps until done, for statements that return no rows.
  Result<void> run();
  // Makes the statement ready to run again; bindings are kept.
  void reset();

  ColumnType column_type(int col) const;
  // Readers that refuse a column of another storage class, so that a bad row is skipped
  // rather than silently converted ("12abc" stored as text never becomes 12).
  Result<std::int64_t> column_int(int col) const;
  Result<std::string> column_text(int col) const;
  // Blob or text column as raw bytes.
  Result<std::string> column_bytes(int col) const;
  // NULL gives nothing, text its value; any other class is an error.
  Result<std::optional<std::string>> column_optional_text(int col) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Result<void> check_bind(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Database {
 public:
  struct Options {
    int busy_timeout_ms = 5000;
    bool create = true;
  };

  static Result<Database> open(const std::filesystem::path& path, Options options);
  static Result<Database> open(const std::filesystem::path& path) { return open(path, Options{}); }

  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool is_open() const { return db_ != nullptr; }
  Result<Statement> prepare(std::string_view sql);
  // Runs fixed SQL text (one or more statements); never build `sql` from outside input.
  Result<void> exec(std::string_view sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const;
  // Makes `fn` the SQL function `name` of one text argument on this connection: deterministic,
  // NULL for NULL, other values read as text. `fn` must not throw.
  using TextFunction = std::string (*)(std::string_view);
  Result<void> define_text_function(const char* name, TextFunction fn);
  void close();

 private:
  friend class Transaction;
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// BEGIN on construction (IMMEDIATE takes the write lock at once); rolled back when dropped
// without a successful commit (a failure there can only be logged).
class Transaction {
 public:
  enum class Mode { Deferred, Immediate, Exclusive };
  static Result<Transaction> begin(Database& db, Mode mode = Mode::Deferred);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Result<void> commit();
  // Rolls back now, for a caller that wants to know whether that worked.
  Result<void> rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace tolvarine_desktop::db
