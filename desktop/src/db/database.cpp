/*
 * Turns SQLite C calls into owning objects and `Result` values. A `Database` holds the connection
 * and prepares a `Statement`, which keeps the raw connection beside its own handle to look up
 * error messages; the caller binds, steps, reads columns, and resets to run again. A `Transaction`
 * points at the `Database` object itself, so that object must stay in place and outlive it. A move
 * leaves a null handle behind, which the destructors skip.
 */
#include "db/database.hpp"

#include <sqlite3.h>

#include <climits>
#include <utility>

#include "base/log.hpp"

namespace tolvarine_desktop::db {

namespace {

using tolvarine_core::fail;
using tolvarine_core::Unexpected;

// Takes the connection's message, which can name the token or column at fault, and falls back to
// SQLite's general text for `rc` when the connection's last code is a different one.
Unexpected<Error> error_of(sqlite3* db, int rc) {
  // The connection's message is only meaningful when it belongs to this failure.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    return fail(Error::database(rc, sqlite3_errmsg(db)));
  }
  return fail(Error::database(rc, sqlite3_errstr(rc)));
}

Unexpected<Error> misuse(std::string text) {
  return fail(Error::database(SQLITE_MISUSE, std::move(text)));
}

Unexpected<Error> too_big(std::string text) {
  return fail(Error::database(SQLITE_TOOBIG, std::move(text)));
}

Unexpected<Error> wrong_type(int col) {
  return fail(
      Error::database(SQLITE_MISMATCH, "column " + std::to_string(col) + " has another type"));
}

}  // namespace

// Tells a bad row from a caller's mistake: an index out of range carries SQLITE_MISUSE and gives
// false here.
bool is_wrong_type(const Error& e) {
  return e.code() == tolvarine_core::Case::Database && e.sqlite_code() == SQLITE_MISMATCH;
}

// ---- Statement ----

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The old handle must be finalized before it is overwritten; the check above keeps a self-move
    // from finalizing the statement it should keep.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Result<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return {};
}

Result<void> Statement::bind_int(int index, std::int64_t value) {
  if (stmt_ == nullptr) return misuse("statement not prepared");
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  if (stmt_ == nullptr) return misuse("statement not prepared");
  // SQLite takes the length as an int. A larger size could turn negative in the cast, which SQLite
  // reads as "up to the first NUL".
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return too_big("text too big");
  return check_bind(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                      SQLITE_TRANSIENT));
}

Result<void> Statement::bind_blob(int index, std::string_view bytes) {
  if (stmt_ == nullptr) return misuse("statement not prepared");
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return too_big("blob too big");
  // A zero-length blob must still be a blob, not NULL, for NOT NULL columns.
  return check_bind(sqlite3_bind_blob(stmt_, index, bytes.empty() ? "" : bytes.data(),
                                      static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) {
  if (stmt_ == nullptr) return misuse("statement not prepared");
  return check_bind(sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::step() {
  if (stmt_ == nullptr) return misuse("statement not prepared");
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_of(db_, rc);
}

// Rows are stepped over and dropped, so a statement that does return some still runs to its end.
Result<void> Statement::run() {
  while (true) {
    TVR_TRY(const bool row, step());
    if (!row) return {};
  }
}

void Statement::reset() {
  // sqlite3_reset returns the failure of the last step again; `step` has already reported it, so
  // the code is ignored here.
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

// Ask this before reading the value: once SQLite has converted a column, its reported type is
// undefined. The readers below check the type first.
ColumnType Statement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

Result<std::int64_t> Statement::column_int(int col) const {
  // Columns count from 0, while parameters count from 1.
  if (stmt_ == nullptr || col < 0 || col >= sqlite3_column_count(stmt_))
    return misuse("no such column");
  // A float is refused as well, even a whole one such as 7.0.
  if (column_type(col) != ColumnType::Integer) return wrong_type(col);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::string> Statement::column_text(int col) const {
  if (stmt_ == nullptr || col < 0 || col >= sqlite3_column_count(stmt_))
    return misuse("no such column");
  if (column_type(col) != ColumnType::Text) return wrong_type(col);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The size is asked after the pointer, so that it belongs to the form just returned. Building
  // the string from it keeps embedded NULs: "a\0b" stays 3 bytes.
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return std::string();
  return std::string(p, static_cast<std::size_t>(n));
}

Result<std::string> Statement::column_bytes(int col) const {
  if (stmt_ == nullptr || col < 0 || col >= sqlite3_column_count(stmt_))
    return misuse("no such column");
  const ColumnType t = column_type(col);
  if (t != ColumnType::Blob && t != ColumnType::Text) return wrong_type(col);
  const void* p = t == ColumnType::Blob ? sqlite3_column_blob(stmt_, col)
                                        : static_cast<const void*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) {
    // SQLite returns a null pointer for an empty blob and also when memory runs out; the
    // connection's error code tells the two apart.
    if (sqlite3_errcode(db_) == SQLITE_NOMEM) return error_of(db_, SQLITE_NOMEM);
    return std::string();
  }
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

Result<std::optional<std::string>> Statement::column_optional_text(int col) const {
  if (stmt_ == nullptr || col < 0 || col >= sqlite3_column_count(stmt_))
    return misuse("no such column");
  if (column_type(col) == ColumnType::Null) return std::optional<std::string>();
  TVR_TRY(std::string text, column_text(col));
  return std::optional<std::string>(std::move(text));
}

// ---- Database ----

Result<Database> Database::open(const std::filesystem::path& path, Options options) {
  sqlite3* raw = nullptr;
  // With NOMUTEX the connection has no lock of its own, so callers must keep two threads from
  // using it at once. Separate connections may run in parallel.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // error is built before the close because the message belongs to the handle; closing a null
    // one does nothing.
    Error err = Error::database(rc, raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_close_v2(raw);
    return fail(std::move(err));
  }
  // `error_of` compares `rc` with the extended code, so it depends on this switch. Without it a
  // duplicate primary key would return 19 against an extended 1555, and the specific message would
  // be lost.
  sqlite3_extended_result_codes(raw, 1);
  // A locked database is retried for about this long before SQLITE_BUSY comes back.
  sqlite3_busy_timeout(raw, options.busy_timeout_ms);
  return Database(raw);
}

Database::~Database() {
  close();
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// A second call finds null and does nothing, so closing by hand before the destructor runs is
// fine.
void Database::close() {
  // close_v2 defers the close until statements still alive are finalized.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (db_ == nullptr) return misuse("database not open");
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return too_big("statement too big");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  // Text holding just blanks or comments compiles without an error but yields no statement.
  if (stmt == nullptr) return misuse("empty statement");
  // Only the first statement of a text would run: refuse the rest instead of ignoring it.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    // The tail begins after the first statement's semicolon. "SELECT 1;\n" leaves "\n" and passes;
    // "SELECT 1; DELETE FROM x" stops at the D. A trailing comment is refused too.
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      // No `Statement` owns the handle yet, so it has to be finalized by hand.
      sqlite3_finalize(stmt);
      return misuse("more than one statement");
    }
  }
  return Statement(stmt, db_);
}

Result<void> Database::exec(std::string_view sql) {
  if (db_ == nullptr) return misuse("database not open");
  // sqlite3_exec needs NUL-terminated text, which a string_view does not promise.
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  // Statements ahead of the failing one have already run; they stay in effect unless a surrounding
  // transaction is rolled back.
  if (rc != SQLITE_OK) {
    Error err = Error::database(rc, msg != nullptr ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return fail(std::move(err));
  }
  return {};
}

namespace {

void call_text_function(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  // Reading the text first converts other types, so the integer 7 arrives as "7" and the size
  // below counts the converted bytes.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const int size = sqlite3_value_bytes(args[0]);
  // NULL was handled above, so a null pointer here means the conversion ran out of memory.
  if (text == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  const auto* fn = static_cast<const Database::TextFunction*>(sqlite3_user_data(context));
  const std::string out = (*fn)(std::string_view(text, static_cast<std::size_t>(size)));
  sqlite3_result_text64(context, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void free_text_function(void* fn) {
  delete static_cast<Database::TextFunction*>(fn);
}

}  // namespace

Result<void> Database::define_text_function(const char* name, TextFunction fn) {
  if (db_ == nullptr) return misuse("database not open");
  // SQLite carries user data as a void pointer, so it gets a heap copy of the function pointer. It
  // frees the copy when the function is replaced or the connection closes.
  auto* held = new TextFunction(fn);
  // SQLite frees `held` also when the call fails.
  const int rc =
      sqlite3_create_function_v2(db_, name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, held,
                                 call_text_function, nullptr, nullptr, free_text_function);
  if (rc != SQLITE_OK) return fail(Error::database(rc, sqlite3_errmsg(db_)));
  return {};
}

std::int64_t Database::changes() const {
  return db_ == nullptr ? 0 : static_cast<std::int64_t>(sqlite3_changes64(db_));
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Database& db, Mode mode) {
  const char* sql = mode == Mode::Immediate   ? "BEGIN IMMEDIATE"
                    : mode == Mode::Exclusive ? "BEGIN EXCLUSIVE"
                                              : "BEGIN";
  // The object is made after BEGIN has succeeded. SQLite refuses a BEGIN inside an open
  // transaction, so nesting returns an error.
  TVR_TRY_VOID(db.exec(sql));
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  if (db_ == nullptr) return;
  if (auto r = rollback(); !r) {
    tolvarine_core::base::log::log("warn: database rollback failed: " + r.error().user_message());
  }
}

Result<void> Transaction::rollback() {
  if (db_ == nullptr) return misuse("transaction already finished");
  // Cleared before the ROLLBACK runs: whatever that returns, this object is finished and its
  // destructor will not try again.
  Database* db = std::exchange(db_, nullptr);
  // SQLite may have rolled back on its own already (a full disk, an I/O error); then there is
  // nothing left to undo.
  if (db->db_ == nullptr || sqlite3_get_autocommit(db->db_) != 0) return {};
  return db->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (db_ == nullptr) return misuse("transaction already finished");
  // When COMMIT fails, for instance because the database is busy, `db_` stays set: the caller may
  // try again, and dropping the object rolls back.
  TVR_TRY_VOID(db_->exec("COMMIT"));
  db_ = nullptr;
  return {};
}

}  // namespace tolvarine_desktop::db
