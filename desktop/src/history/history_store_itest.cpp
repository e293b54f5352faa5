// Opening "history.db": creation, permissions, the one-time steps and their log lines, legacy
// files written by the sqlite3 tool, contention with another process, and hostile files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <future>
#include <iterator>
#include <random>

#include "base/log.hpp"
#include "history/history_store.hpp"
#include "support/history_fixture.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::history {
namespace {

namespace fs = std::filesystem;
namespace logc = tolvarine_core::base::log;
using tolvarine_test::clip_bytes;
using tolvarine_test::clip_name;
using tolvarine_test::mode_of;
using tolvarine_test::sql_hex;
using tolvarine_test::value_of;

// The device id that `clip_name` and `clip_bytes` both take, so a clip built with the same
// timestamp and this id is one whose name and header agree.
constexpr const char* kDev = "0a1b2c3d";

// Gives each test its own directory, log and registry. The stores are locals of the test bodies,
// so they are gone before `registry_`, which has to outlive every store opened on it.
class HistoryOpen : public ::testing::Test {
 protected:
  void SetUp() override { logc::init(dir_ / "logs"); }
  // gtest runs this before it destroys the fixture's members, so the log is set up anew without a
  // directory while `dir_` still exists.
  void TearDown() override { logc::init(std::nullopt); }

  // All opens made through this helper share `registry_` and so behave like opens within one
  // process: a file that passed the quick check is not checked again. A test that wants a later
  // process passes a registry of its own to `HistoryStore::open`.
  Result<HistoryStore> open(const fs::path& path) { return HistoryStore::open(path, registry_); }

  std::string log_text() { return logc::read_tail(dir_ / "logs", 1 << 20); }
  // Counts over the log of the whole test, not since the last open, so an expected 1 after two
  // opens means that only one of them wrote the line.
  std::size_t log_count(const std::string& needle) {
    const std::string text = log_text();
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }

  // Runs SQL through Debian's sqlite3 tool, as another program would.
  void cli(const fs::path& db, const std::string& sql) {
    // The SQL goes in on standard input. A failing `ASSERT_EQ` returns from this helper only; the
    // calling test is marked as failed but runs on.
    auto r = tolvarine_test::run_program({"sqlite3", "-batch", db.string()}, sql);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string cli_out(const fs::path& db, const std::string& sql) {
    auto r = tolvarine_test::run_program({"sqlite3", "-batch", db.string()}, sql);
    // `EXPECT_EQ`, because gtest's fatal assertions need a function that returns void. The output
    // keeps its final line feed, which is why the expected strings end in "\n".
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  tolvarine_test::TempDir dir_;
  LocalOnlyRegistry registry_;
};

// user_version: bit 0 compacted, bit 1 name-binding migration done.
constexpr const char* kCurrent = "3\n";

// Neither "data" nor "tolvarine" exists beforehand, so the open has to create the directories as
// well as the file. The migration logs its line even with no rows to scan, which makes that line
// usable as proof of how often it ran.
TEST_F(HistoryOpen, NewFileIsPrivateAndOneTimeStepsRunOnce) {
  const fs::path path = dir_ / "data" / "tolvarine" / "history.db";
  {
    auto store = open(path);
    ASSERT_TRUE(store) << store.error();
  }
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(cli_out(path, "PRAGMA user_version;"), kCurrent);
  EXPECT_NE(
      log_text().find("history name-binding migration: scanned 0, dropped 0, kept unjudgeable 0\n"),
      std::string::npos)
      << log_text();

  // Current version: neither compaction nor migration again, so no new line.
  ASSERT_TRUE(open(path));
  EXPECT_EQ(log_count("name-binding migration"), 1u);
  EXPECT_EQ(log_count("free-page reclaim"), 0u);
}

// The steps must add their bits to the stored version and not overwrite it: 16 | 3 = 19, 65536 | 3
// = 65539 and 512 | 3 = 515. All three starting values have bits 0 and 1 clear, so both one-time
// steps are due.
TEST_F(HistoryOpen, KeepsUnknownVersionBits) {
  const struct {
    const char* label;
    bool existing;  // the file has the tables already
    const char* before;
    const char* after;
  } cases[] = {
      {"an unknown flag", false, "16", "19\n"},
      {"an unknown high bit", false, "65536", "65539\n"},
      {"an unknown flag on a file with its tables", true, "512", "515\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A file per case, so that no case sees the version or the tables left by the one before.
    const fs::path path = dir_ / ("v" + std::to_string(n++) + ".db");
    if (c.existing) {
      ASSERT_TRUE(open(path));
    }
    cli(path, std::string("PRAGMA user_version = ") + c.before + ";");
    auto store = open(path);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(cli_out(path, "PRAGMA user_version;"), c.after);
  }
}

// Older files may hold any of the added columns. Each reaches the full layout; none is added
// twice.
TEST_F(HistoryOpen, OlderFilesReachTheCurrentLayout) {
  // Left without its closing parenthesis: each case appends its further columns and closes the
  // statement itself.
  const std::string base =
      "CREATE TABLE clips (name TEXT PRIMARY KEY, ts INTEGER NOT NULL, raw BLOB NOT NULL";
  // SQLite appends an added column at the end of the table, so the expected order shows which
  // columns were there before. In the last case `mime` comes ahead of `pinned` because only `mime`
  // existed.
  const std::string added = "sensitive,local_only\n";
  const struct {
    const char* label;
    std::string sql;
    std::string columns;
  } cases[] = {
      {"a full layout, as every earlier launch left it",
       base + ", pinned INTEGER NOT NULL DEFAULT 0, saved_path TEXT, mime TEXT, sensitive INTEGER "
              "NOT NULL DEFAULT 0, local_only INTEGER NOT NULL DEFAULT 0);\n"
              "CREATE INDEX clips_ts ON clips(ts);\n"
              "CREATE TABLE marker_events (name TEXT NOT NULL PRIMARY KEY, kind TEXT NOT NULL, "
              "ts_ms INTEGER NOT NULL);\nPRAGMA user_version = 3;\n",
       "name,ts,raw,pinned,saved_path,mime," + added},
      {"the pin and path columns only",
       base + ", pinned INTEGER NOT NULL DEFAULT 0, saved_path TEXT);\nPRAGMA user_version = 3;\n",
       "name,ts,raw,pinned,saved_path,mime," + added},
      {"a type column without the pin column", base + ", mime TEXT);\n",
       "name,ts,raw,mime,pinned,saved_path," + added},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path = dir_ / ("old" + std::to_string(n++) + ".db");
    // Names just the three columns that every layout has, so one statement fits all cases. The row
    // also shows that a clip outlives the change of layout.
    cli(path, c.sql + "INSERT INTO clips (name, ts, raw) VALUES ('kept', 7, x'00');\n");
    auto store = open(path);
    ASSERT_TRUE(store) << store.error();
    // The last case sets no version and starts at 0, so the name-binding migration runs over the
    // row 'kept' too. That name is no clip name, and the row stays.
    EXPECT_EQ(cli_out(path, "PRAGMA user_version;"), kCurrent);
    EXPECT_EQ(cli_out(path, "SELECT group_concat(name, ',') FROM pragma_table_info('clips');"),
              c.columns);
    // Index and table names are unique within a schema, so a count of 2 means that both exist,
    // whether the file brought them or the open created them.
    EXPECT_EQ(cli_out(path,
                      "SELECT count(*) FROM sqlite_master WHERE name IN ('clips_ts', "
                      "'marker_events');"),
              "2\n");
    EXPECT_EQ(cli_out(path, "SELECT name, pinned, sensitive, local_only FROM clips;"),
              "kept|0|0|0\n");
    // An insert through the store uses the added columns as well, which a layout that only looked
    // complete would refuse.
    EXPECT_TRUE(store->insert_flagged({.name = "new", .ts = 8, .raw = "x", .local_only = true}));
  }
}

// A layout that cannot be applied ends the open with SQLite's reason and leaves nothing of it.
TEST_F(HistoryOpen, AFailedSchemaChangeIsReportedAndUndone) {
  // A view named `clips` stands where the table should be. The message expected below is SQLite's
  // answer to `CREATE INDEX` on a view, so it is the index that ends the step.
  const fs::path path = dir_ / "history.db";
  cli(path, "CREATE VIEW clips AS SELECT 'n' AS name, 1 AS ts, x'00' AS raw;\n");
  auto store = open(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code(), tolvarine_core::Case::Database);
  EXPECT_EQ(store.error().context(), "");
  EXPECT_EQ(store.error().bare_message(), "views may not be indexed") << store.error();
  // Version 1 is bit 0 alone: the compaction is recorded on its own and stays recorded when the
  // schema step after it is undone, while bit 1 was never reached.
  EXPECT_EQ(cli_out(path,
                    "PRAGMA user_version; SELECT count(*) FROM sqlite_master WHERE name "
                    "= 'marker_events';"),
            "1\n0\n")
      << "compacted, but no part of the step";
}

// An old file: only the first three columns, written by another program, with one correctly
// bound clip, one stored under another clip's name, one under an unrelated name and one whose
// bytes hold no line feed.
TEST_F(HistoryOpen, LegacyFileIsMigratedToTheCurrentSchema) {
  const fs::path path = dir_ / "legacy" / "history.db";
  fs::create_directories(path.parent_path());
  // Wider than the open allows, like the file's 0644 further down, so the modes checked later can
  // only come from the open tightening them.
  fs::permissions(path.parent_path(), fs::perms(0755));
  const std::string bound = clip_name(1700000000001, kDev);
  const std::string misbound = clip_name(1700000000002, kDev);
  const std::string other_dev = clip_name(1700000000003, "ffffffff");
  // WAL mode is stored in the file itself, so the store's connection takes it over and the "-wal"
  // and "-shm" files exist for the mode checks below.
  cli(path,
      "PRAGMA journal_mode = WAL;\n"
      "CREATE TABLE clips (name TEXT PRIMARY KEY, ts INTEGER NOT NULL, raw BLOB NOT NULL);\n"
      "INSERT INTO clips VALUES ('" +
          bound + "', 1, " + sql_hex(clip_bytes(1700000000001, kDev)) +
          ");\n"
          "INSERT INTO clips VALUES ('" +
          misbound + "', 2, " + sql_hex(clip_bytes(1700000000999, kDev, "image/png")) +
          ");\n"
          "INSERT INTO clips VALUES ('" +
          other_dev + "', 3, " + sql_hex(clip_bytes(1700000000003, kDev)) +
          ");\n"
          "INSERT INTO clips VALUES ('notes.txt', 4, " +
          sql_hex(clip_bytes(5, kDev, "text/html")) +
          ");\n"
          "INSERT INTO clips VALUES ('" +
          clip_name(6, kDev) + "', 6, " + sql_hex(std::string(5000, 'x')) + ");\n");
  // Comes after the script because the sqlite3 tool creates the file there.
  fs::permissions(path, fs::perms(0644));

  auto store = open(path);
  ASSERT_TRUE(store) << store.error();
  // While the store is open, its write-ahead log exists and is private too.
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_TRUE(fs::exists(path.string() + "-wal"));
  EXPECT_EQ(mode_of(path.string() + "-wal"), 0600u);
  EXPECT_EQ(mode_of(path.string() + "-shm"), 0600u);

  // The five rows add up as 1 kept as bound, 2 dropped and 2 unjudgeable. Dropped are the name
  // with ...002 over a header with ...999, and the name with device ffffffff over a header with
  // 0a1b2c3d. Unjudgeable are 'notes.txt', whose name claims no binding, and the 5000 bytes
  // without a line feed, which have no header to compare.
  EXPECT_NE(
      log_text().find("history name-binding migration: scanned 5, dropped 2, kept unjudgeable 2\n"),
      std::string::npos)
      << log_text();
  EXPECT_EQ(cli_out(path, "PRAGMA user_version;"), kCurrent);
  // Defaults of the added columns, and the types read back from the headers.
  EXPECT_EQ(cli_out(path,
                    "SELECT name, pinned, quote(saved_path), quote(mime), sensitive, local_only "
                    "FROM clips ORDER BY ts;"),
            bound +
                "|0|NULL|'text/plain'|0|0\n"
                "notes.txt|0|NULL|'text/html'|0|0\n" +
                clip_name(6, kDev) + "|0|NULL|NULL|0|0\n");
  // Reads the type through the store as well, since the query above went through another program.
  auto meta = value_of(store->meta_by_name(bound));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->mime, "text/plain");
}

// A trigger makes the third drop fail, as a full disk or a lock would.
TEST_F(HistoryOpen, InterruptedMigrationIsRetriedNextLaunch) {
  const fs::path path = dir_ / "history.db";
  ASSERT_TRUE(open(path));
  // Bit 0 only: the file counts as compacted, so the migration is the one-time step still due.
  std::string sql = "PRAGMA user_version = 1;\n";
  for (int i = 1; i <= 3; ++i) {
    // Each name carries i and each header 100 + i, for example 1 against 101, so all three rows
    // are due to be dropped.
    sql += "INSERT INTO clips (name, ts, raw) VALUES ('" + clip_name(i, kDev) + "', " +
           std::to_string(i) + ", " + sql_hex(clip_bytes(100 + i, kDev)) + ");\n";
  }
  // `RAISE(ABORT)` makes just the `DELETE` of the third row fail. The two drops before it stand.
  sql += "CREATE TRIGGER refuse BEFORE DELETE ON clips WHEN old.name = '" + clip_name(3, kDev) +
         "' BEGIN SELECT RAISE(ABORT, 'refused'); END;\n";
  cli(path, sql);

  ASSERT_TRUE(open(path));
  EXPECT_NE(log_text().find(
                "scanned 3, dropped 2, kept unjudgeable 0 (incomplete, retrying next launch)\n"),
            std::string::npos)
      << log_text();
  // Bit 1 stays clear because one row is left, and that is what brings the migration back at the
  // next open.
  EXPECT_EQ(cli_out(path, "PRAGMA user_version; SELECT count(*) FROM clips;"), "1\n1\n");

  cli(path, "DROP TRIGGER refuse;");
  ASSERT_TRUE(open(path));
  // The second pass scans only the remaining row: what the first pass dropped is not counted
  // again.
  EXPECT_NE(log_text().find("scanned 1, dropped 1, kept unjudgeable 0\n"), std::string::npos);
  EXPECT_EQ(cli_out(path, "PRAGMA user_version; SELECT count(*) FROM clips;"), "3\n0\n");
}

TEST_F(HistoryOpen, WaitsOutAnotherProcessHoldingTheFile) {
  const fs::path path = dir_ / "history.db";
  ASSERT_TRUE(open(path));
  // Clears both bits, so that the compaction and the migration have to get past the lock too, not
  // only the schema step.
  cli(path, "PRAGMA user_version = 0;");
  const fs::path locked = dir_ / "locked";
  // The tool runs its input in order, so the touched file appears only once `BEGIN EXCLUSIVE` and
  // the insert have succeeded. The lock is then held for about 1.5 s, well within the 5000 ms of
  // `kBusyTimeoutMs`.
  auto holder = std::async(std::launch::async, [&] {
    return tolvarine_test::run_program(
        {"sqlite3", "-batch", path.string()},
        "BEGIN EXCLUSIVE;\nINSERT INTO marker_events VALUES ('x', 'pin', 1);\n"
        ".shell touch " +
            locked.string() + "\n.shell sleep 1.5\nCOMMIT;\n");
  });
  // Without this wait the open could finish before the other process has its lock, and the test
  // would pass without any contention.
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return fs::exists(locked); }));
  // Every step waits for the lock (up to 5 s), so the whole sequence still runs.
  auto store = open(path);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(holder.get().exit_code, 0);
  EXPECT_EQ(cli_out(path, "PRAGMA user_version;"), kCurrent);
  // A compaction that gave up on the lock would log this line and still let the open succeed, so
  // the success above does not prove that it waited.
  EXPECT_EQ(log_count("free-page reclaim deferred"), 0u);
}

TEST_F(HistoryOpen, CompactionIsDeferredWhileAReaderHoldsTheFile) {
  const fs::path path = dir_ / "history.db";
  ASSERT_TRUE(open(path));
  // Bit 1 without bit 0: the migration counts as done and the compaction is due.
  cli(path, "PRAGMA user_version = 2;");  // all but compacted
  // A reader that never lets go: the compaction cannot finish, the rest of the open can.
  auto reader = db::Database::open(path);
  ASSERT_TRUE(reader);
  // A plain `BEGIN` takes no lock yet; the `SELECT` starts the read, and the open transaction
  // holds it until `COMMIT`.
  ASSERT_TRUE(reader->exec("BEGIN; SELECT count(*) FROM clips;"));

  auto store = open(path);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(log_count("history free-page reclaim deferred, retrying next launch"), 1u);
  // The reader has to let go first, because its read lock would also hold up the insert below.
  ASSERT_TRUE(reader->exec("COMMIT"));
  // Bit 0 is still clear, so the compaction is due again at the next open even though this one
  // succeeded.
  EXPECT_EQ(cli_out(path, "PRAGMA user_version;"), "2\n");
  EXPECT_TRUE(store->insert_flagged({.name = "still-usable", .ts = 1, .raw = "x"}));
  EXPECT_EQ(value_of(store->load_meta(10)).size(), 1u);
}

TEST_F(HistoryOpen, RandomBytesFailWithSqlitesMessage) {
  const fs::path path = dir_ / "history.db";
  // A fixed pattern, so a failure can be repeated. Its first byte is 0 (i = 0), which already
  // differs from the text that every SQLite file starts with, hence `SQLITE_NOTADB` and not
  // `SQLITE_CORRUPT`.
  std::string junk(8192, '\0');
  for (std::size_t i = 0; i < junk.size(); ++i)
    junk[i] = static_cast<char>((i * 2654435761u) >> 13);
  tolvarine_test::write_file(path, junk);
  auto store = open(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code(), tolvarine_core::Case::Database);
  EXPECT_EQ(store.error().sqlite_code(), SQLITE_NOTADB);
  EXPECT_EQ(store.error().user_message(), "file is not a database");
}

// A file with a damaged page used to open as an empty history that swallowed new clips. It is
// refused like an unreadable file, and left exactly as it was for the user to keep or move.
TEST_F(HistoryOpen, DamagedPagesFailTheOpenAndLeaveTheFileAlone) {
  const fs::path healthy = dir_ / "healthy.db";
  {
    auto store = open(healthy);
    ASSERT_TRUE(store);
    // The bodies alone come to 60 * 1500 = 90,000 bytes, enough for the page count required below.
    // The fill letter changes with i: 'b' for 1, 'a' again for 26.
    for (std::uint64_t i = 1; i <= 60; ++i) {
      ASSERT_TRUE(store->insert_flagged(
          {.name = clip_name(i, kDev),
           .ts = static_cast<std::int64_t>(i),
           .raw = clip_bytes(i, kDev, "text/plain", std::string(1500, 'a' + i % 26))}));
    }
  }
  // Asked of the file and not assumed, since the damage has to cover exactly one page.
  const std::size_t page_size = std::stoul(cli_out(healthy, "PRAGMA page_size;"));
  const std::string good = tolvarine_test::read_file(healthy);
  ASSERT_EQ(good.size() % page_size, 0u);
  const std::size_t pages = good.size() / page_size;
  ASSERT_GE(pages, 8u) << "the file must have a middle distinct from its ends";

  struct Row {
    const char* name;
    std::size_t page;  // 0-based
  };
  // Page 0 is left out on purpose: it holds the file header, and damage there could make the file
  // fail as no database at all instead of as a corrupt one.
  const Row rows[] = {{"middle page", pages / 2}, {"last page", pages - 1}};
  // The fixed seed gives the same garbage in every run; the second case continues the sequence and
  // so gets different bytes.
  std::mt19937 gen(12);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string damaged = good;
    for (std::size_t i = 0; i < page_size; ++i) {
      damaged[row.page * page_size + i] = static_cast<char>(gen() & 0xff);
    }
    const fs::path path = dir_ / (std::string(row.name) + ".db");
    // A new file each time, so the registry has no passed check for it and the quick check runs.
    tolvarine_test::write_file(path, damaged);

    auto store = open(path);
    ASSERT_FALSE(store) << "a damaged file opened";
    EXPECT_EQ(store.error().code(), tolvarine_core::Case::Database);
    // The low byte of an extended code is its primary code: `SQLITE_CORRUPT_INDEX`, 779, gives 779
    // & 0xff = 11, which is `SQLITE_CORRUPT`.
    EXPECT_EQ(store.error().sqlite_code() & 0xff, SQLITE_CORRUPT) << store.error();
    EXPECT_FALSE(store.error().bare_message().empty());
    // Compares every byte, including the header's version and change counter, so even a small
    // committed write would show.
    EXPECT_EQ(tolvarine_test::read_file(path), damaged) << "the open changed the file";
    EXPECT_FALSE(fs::exists(path.string() + "-journal"));
  }
  auto store = open(healthy);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(value_of(store->load_meta(100)).size(), 60u);
}

// Each search opens the file: the quick check, a read of the whole file, runs at its first open
// in the process only. Another file, or another file put in its place, is checked again.
TEST_F(HistoryOpen, TheIntegrityCheckRunsOncePerFileAndProcess) {
  const fs::path path = dir_ / "history.db";
  ASSERT_TRUE(open(path));
  // The baseline for the counts below: one file, one check.
  ASSERT_EQ(registry_.integrity_checks(), 1u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(open(path));
  EXPECT_EQ(registry_.integrity_checks(), 1u) << "the same file was checked again";

  const fs::path other = dir_ / "other.db";
  ASSERT_TRUE(open(other));
  ASSERT_TRUE(open(other));
  // One more than before for two opens of the second file: its own first open is checked although
  // another file has passed already.
  EXPECT_EQ(registry_.integrity_checks(), 2u);

  // A later process knows nothing of this one's checks.
  LocalOnlyRegistry later;
  ASSERT_TRUE(HistoryStore::open(path, later));
  EXPECT_EQ(later.integrity_checks(), 1u);

  // A damaged file moved over the checked one is a new file: refused at every open.
  const fs::path damaged = dir_ / "damaged.db";
  {
    // This open passes the check and so registers the file, which is why the damaged bytes go into
    // a new file below and not back into this one.
    auto store = open(damaged);
    ASSERT_TRUE(store);
    for (std::uint64_t i = 1; i <= 40; ++i) {
      ASSERT_TRUE(store->insert_flagged(
          {.name = clip_name(i, kDev),
           .ts = static_cast<std::int64_t>(i),
           .raw = clip_bytes(i, kDev, "text/plain", std::string(1500, 'a' + i % 26))}));
    }
  }
  const std::size_t page_size = std::stoul(cli_out(damaged, "PRAGMA page_size;"));
  std::string bytes = tolvarine_test::read_file(damaged);
  ASSERT_GE(bytes.size() / page_size, 8u);
  std::mt19937 gen(7);
  const std::size_t middle = bytes.size() / page_size / 2;
  for (std::size_t i = 0; i < page_size; ++i) {
    bytes[middle * page_size + i] = static_cast<char>(gen() & 0xff);
  }
  const fs::path staged = dir_ / "staged.db";
  tolvarine_test::write_file(staged, bytes);
  // The registry knows files by device and inode, not by path. The rename brings the inode of
  // "staged.db" to this path; that file was created while the checked ones still existed, so it
  // cannot share an inode with them. Writing the bytes into the old file would have kept the inode
  // and skipped the check.
  fs::rename(staged, path);
  // Twice, because a failed check must not be noted as passed: the second open has to refuse the
  // file as well.
  for (int i = 0; i < 2; ++i) {
    auto store = open(path);
    ASSERT_FALSE(store) << "a damaged file put in place of a checked one opened";
    EXPECT_EQ(store.error().sqlite_code() & 0xff, SQLITE_CORRUPT) << store.error();
  }
}

TEST_F(HistoryOpen, DeletedClipLeavesNoTraceInTheFile) {
  const fs::path path = dir_ / "history.db";
  auto store = open(path);
  ASSERT_TRUE(store);
  // 20 characters, so the loop stops at 1000 copies and exactly 20,000 bytes. The name carries the
  // marker too, which covers the table's row and the index on the name.
  const std::string marker = "UNIQUE-MARKER-5b2f9c";
  std::string body;
  while (body.size() < 20000) body += marker;  // spills into overflow pages
  const std::string name = "clip-" + marker;
  ASSERT_TRUE(store->insert_flagged(
      {.name = name, .ts = 1, .raw = clip_bytes(1, kDev, "text/plain", body)}));
  ASSERT_TRUE(store->insert_flagged({.name = "neighbour", .ts = 2, .raw = clip_bytes(2, kDev)}));
  // Shows that the marker can be found in the main file while the store is open; without this the
  // search after the deletion would prove nothing.
  ASSERT_NE(tolvarine_test::read_file(path).find(marker), std::string::npos);

  ASSERT_TRUE(store->delete_clip(name));
  // Deleting a row normally leaves its bytes in freed space; `secure_delete`, which the open
  // insists on, overwrites them.
  EXPECT_EQ(tolvarine_test::read_file(path).find(marker), std::string::npos);
  EXPECT_TRUE(value_of(store->meta_by_name("neighbour")));
}

// Rows another program wrote with values of the wrong type are skipped, never misread.
TEST_F(HistoryOpen, RowsWithTextTimestampsAreSkipped) {
  const fs::path path = dir_ / "history.db";
  ASSERT_TRUE(open(path));
  // An INTEGER column converts text that looks like a number and stores other text as it is: '17'
  // would become 17, '17abc' stays text. The check below makes sure that the row really has the
  // wrong type.
  cli(path, "INSERT INTO clips (name, ts, raw, mime) VALUES ('bad-ts', '17abc', " +
                sql_hex(clip_bytes(1, kDev)) +
                ", 'text/plain');\n"
                "INSERT INTO clips (name, ts, raw, mime) VALUES ('good', 5, " +
                sql_hex(clip_bytes(2, kDev)) + ", 'text/plain');\n");
  ASSERT_EQ(cli_out(path, "SELECT typeof(ts) FROM clips WHERE name = 'bad-ts';"), "text\n");

  auto store = open(path);
  ASSERT_TRUE(store);
  auto only_good = [](const std::vector<ClipMeta>& rows) {
    return rows.size() == 1 && rows[0].name == "good";
  };
  EXPECT_TRUE(only_good(value_of(store->load_meta(10))));
  EXPECT_TRUE(only_good(value_of(store->page_before(std::nullopt, 10))));
  auto bad = store->meta_by_name("bad-ts");
  // Two layers: the result has to be a success, and the optional in it has to be empty. A wrong
  // type counts as no row, not as a database error.
  ASSERT_TRUE(bad) << "a bad row is not a failure" << bad.error();
  EXPECT_FALSE(*bad);
  EXPECT_EQ(value_of(store->text_page(10, 0)).size(), 1u);
  // Only the text age rule is on. 'good' has ts 5, so at 1000 its age is 995 ms against a limit of
  // 1. 'bad-ts' has no age to judge and is left alone.
  PruneBounds bounds;
  bounds.history_limit = 0;
  bounds.text_max_age_ms = 1;
  bounds.now_ms = 1000;
  EXPECT_EQ(value_of(store->prune_bounded(bounds)).deleted, std::vector<std::string>{"good"});
  EXPECT_TRUE(value_of(store->raw_by_name("bad-ts")).has_value()) << "bytes are still readable";
}

// A later process starts with an empty registry; each open of the file fills in its names.
TEST_F(HistoryOpen, RegistryIsSeededOnceAcrossOpens) {
  const fs::path path = dir_ / "history.db";
  {
    auto store = open(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->insert_flagged({.name = "lo-1", .ts = 1, .raw = "a", .local_only = true}));
    ASSERT_TRUE(store->insert_flagged(
        {.name = "lo-2", .ts = 2, .raw = "b", .sensitive = true, .local_only = true}));
    ASSERT_TRUE(store->insert_flagged({.name = "shared", .ts = 3, .raw = "c"}));
  }
  LocalOnlyRegistry later;
  ASSERT_TRUE(HistoryStore::open(path, later));
  // The second open reports the same names to the same registry, which keeps a set, so the size
  // stays 2.
  ASSERT_TRUE(HistoryStore::open(path, later));
  EXPECT_EQ(later.size(), 2u);
  EXPECT_TRUE(later.is_local_only("lo-1"));
  // "x" is in no row and passes: the registry only knows which names to hold back, and an unknown
  // name counts as syncable.
  EXPECT_EQ(later.retain_syncable({"shared", "lo-2", "x", "lo-1"}),
            (std::vector<std::string>{"shared", "x"}));
}

TEST(HistoryPath, FollowsTheDataHome) {
  settings::AppPaths paths;
  // With no data home set there is no path at all, rather than one relative to the working
  // directory.
  EXPECT_EQ(history_db_path(paths), std::nullopt);
  paths.data_home = "/data";
  EXPECT_EQ(history_db_path(paths), std::filesystem::path("/data/tolvarine/history.db"));
}

TEST(MimeOf, ReadsTheHeaderTypeOnlyWhenItParses) {
  // The prefix case cuts a 5000-byte body at 4096 bytes in all and still gives its type, so the
  // body need not be complete. A body of only 15 bytes is refused even behind a header that is
  // otherwise well formed. The version 1 case has 32 bytes after its header, more than that, so it
  // is the header that fails there.
  const struct {
    const char* label;
    std::string bytes;
    std::optional<std::string> want;
  } cases[] = {
      {"text clip", clip_bytes(1, kDev), "text/plain"},
      {"prefix of a big file",
       clip_bytes(1, kDev, "image/png", std::string(5000, 'x')).substr(0, 4096), "image/png"},
      {"no line feed", std::string(200, 'x'), std::nullopt},
      {"version 1", "{\"v\":1,\"device_id\":\"0a1b2c3d\"}\n" + std::string(32, 'x'), std::nullopt},
      {"short body", clip_bytes(1, kDev, "text/plain", "only15bytes....").substr(0), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(mime_of(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::history
