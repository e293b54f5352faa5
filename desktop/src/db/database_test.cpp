/*
 * Runs the SQLite layer against real databases: in memory for values, column types and errors, and
 * in a temporary directory for transactions and opening. The tests pin what callers lean on: bytes
 * come back as bound, readers do not convert, errors keep SQLite's code and message, and
 * uncommitted work disappears.
 */
#include "db/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "support/temp_dir.hpp"

namespace tolvarine_desktop::db {
namespace {

using namespace std::string_literals;

Database open_memory() {
  auto db = Database::open(":memory:");
  // The ASSERT macros return without a value and do not fit a function that returns one, so the
  // failure is recorded this way.
  if (!db) ADD_FAILURE() << db.error();
  return std::move(db).value();
}

TEST(Database, BoundValuesRoundTripVerbatim) {
  Database db = open_memory();
  ASSERT_TRUE(db.exec("CREATE TABLE t (k TEXT, v BLOB, n INTEGER)"));
  // Spliced into the SQL, this text would close the literal and drop the table; bound, it is plain
  // data.
  const std::string hostile = "x'); DROP TABLE t; --\"";
  // The `s` suffix keeps what follows the NUL, 5 bytes in all, and \xff cannot occur in valid
  // UTF-8.
  const std::string bytes = "a\0b\xff\n"s;
  auto ins = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->bind_text(1, hostile));
  ASSERT_TRUE(ins->bind_blob(2, bytes));
  ASSERT_TRUE(ins->bind_int(3, INT64_MIN));
  ASSERT_TRUE(ins->run());
  EXPECT_EQ(db.changes(), 1);
  // An empty blob is stored as a blob, not NULL.
  ins->reset();
  // SQLite refuses to bind after a step until the statement is reset. Parameters 1 and 3 keep
  // their values for this second row.
  ASSERT_TRUE(ins->bind_blob(2, ""));
  ASSERT_TRUE(ins->run());

  auto sel = db.prepare("SELECT k, v, n, typeof(v) FROM t ORDER BY rowid");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->step().value_or(false));
  EXPECT_EQ(sel->column_text(0).value(), hostile);
  EXPECT_EQ(sel->column_bytes(1).value(), bytes);
  EXPECT_EQ(sel->column_int(2).value(), INT64_MIN);
  ASSERT_TRUE(sel->step().value_or(false));
  EXPECT_EQ(sel->column_bytes(1).value(), "");
  EXPECT_EQ(sel->column_text(3).value(), "blob");
  // The fallback is true, so an error fails this check as well as an unexpected third row.
  EXPECT_FALSE(sel->step().value_or(true));
}

TEST(Database, ColumnReadersRefuseOtherStorageClasses) {
  Database db = open_memory();
  // Columns 0 to 3 hold text, an integer, NULL and a blob.
  auto st = db.prepare("SELECT '12abc', 7, NULL, x'00'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false));
  auto as_number = st->column_int(0);
  ASSERT_FALSE(as_number) << "text must not read as a number";
  EXPECT_TRUE(is_wrong_type(as_number.error()));
  EXPECT_FALSE(st->column_text(1));
  EXPECT_FALSE(st->column_int(2));
  EXPECT_FALSE(st->column_optional_text(3));
  EXPECT_EQ(st->column_optional_text(2).value(), std::nullopt);
  auto out_of_range = st->column_int(9);
  ASSERT_FALSE(out_of_range) << "out-of-range column";
  EXPECT_FALSE(is_wrong_type(out_of_range.error())) << "a misuse, not a bad row";
}

TEST(Database, ErrorsCarrySqliteMessage) {
  Database db = open_memory();
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), tolvarine_core::Case::Database);
  EXPECT_EQ(bad.error().sqlite_code(), SQLITE_ERROR);
  EXPECT_NE(bad.error().user_message().find("syntax error"), std::string::npos) << bad.error();

  // Only one statement may be prepared at a time; a trailing one is refused, not dropped.
  EXPECT_FALSE(db.prepare("SELECT 1; DELETE FROM x"));
  EXPECT_TRUE(db.prepare("SELECT 1;\n"));

  ASSERT_TRUE(db.exec("CREATE TABLE u (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db.exec("INSERT INTO u VALUES ('a')"));
  auto dup = db.exec("INSERT INTO u VALUES ('a')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().sqlite_code(), SQLITE_CONSTRAINT_PRIMARYKEY) << "the extended code";
  EXPECT_NE(dup.error().user_message().find("UNIQUE"), std::string::npos) << dup.error();
}

TEST(Database, TransactionRollsBackUnlessCommitted) {
  tolvarine_test::TempDir dir;
  auto db = Database::open(dir / "t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (x INTEGER)"));
  {
    // No commit follows, so the destructor rolls row 1 back at the closing brace.
    auto tx = Transaction::begin(*db, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1)"));
  }
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());
  }
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(tx->rollback());
    // A rolled back transaction is finished, so a late commit is an error and row 3 stays out.
    EXPECT_FALSE(tx->commit());
  }
  {
    // Ended underneath it, as SQLite does after some I/O errors: nothing is left to undo.
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    // This ends the transaction behind the object's back. `rollback` sees that none is open and
    // succeeds without a second ROLLBACK, which SQLite would refuse.
    ASSERT_TRUE(db->exec("ROLLBACK"));
    EXPECT_TRUE(tx->rollback());
  }
  auto st = db->prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(st && st->step().value_or(false));
  // Rows 1 and 3 were rolled back, leaving the committed 2.
  EXPECT_EQ(st->column_text(0).value(), "2");
}

TEST(Database, OpenWithoutCreateFailsOnMissingFile) {
  tolvarine_test::TempDir dir;
  auto db = Database::open(dir / "missing.db", {5000, false});
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().sqlite_code(), SQLITE_CANTOPEN);
  EXPECT_FALSE(db.error().user_message().empty());
}

}  // namespace
}  // namespace tolvarine_desktop::db
