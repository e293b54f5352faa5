// "jobs.db" on real SQLite files: its modes, the migration of an older file, and what each
// statement keeps or refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/job_store.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_desktop::jobs {
namespace {

namespace fs = std::filesystem;
using tolvarine_core::foldersync::Digest;
using tolvarine_core::foldersync::FileId;
using tolvarine_core::foldersync::SnapEntry;
using tolvarine_core::foldersync::SyncMode;
using tolvarine_test::mode_bits;
using tolvarine_test::TempDir;

// Name and trigger are the only things that vary, so two specs of one name agree on folders and
// mode and `upsert_job` keeps the snapshot between them.
JobSpec spec_named(std::string name, std::string trigger = "manual") {
  JobSpec s;
  s.config.name = std::move(name);
  s.config.source = "/srv/a";
  s.config.destination = "/srv/b";
  s.trigger = std::move(trigger);
  return s;
}

// Bytes count up from the seed: `digest(1)` is 1, 2, 3 and so on. Different seeds differ in every
// byte, so a mixed-up row shows in a comparison.
Digest digest(std::uint8_t seed) {
  Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + i);
  return d;
}

// Each test gets a fresh folder. The helpers open further connections to the same file while a
// test's store may still be open, so what they write must be committed to be seen there.
class JobStoreTest : public ::testing::Test {
 protected:
  // The `data` folder is not there at first: tests that begin with `open()` leave it to the store,
  // and one that writes SQL first has to make it.
  fs::path path() const { return dir_.path() / "data" / "jobs.db"; }
  JobStore open() {
    auto store = JobStore::open(path());
    EXPECT_TRUE(store) << store.error();
    return std::move(*store);
  }
  // Fixed SQL on a connection of the test's own.
  void exec(std::string_view sql) {
    auto db = db::Database::open(path());
    ASSERT_TRUE(db) << db.error();
    auto done = db->exec(sql);
    ASSERT_TRUE(done) << done.error();
  }
  std::string schema() {
    auto db = db::Database::open(path());
    EXPECT_TRUE(db);
    // SQLite keeps each table's CREATE text here and ALTER TABLE adds new columns to it, so the
    // text shows what a migration did. Automatic indexes have a NULL `sql`, which `group_concat`
    // skips.
    auto st = db->prepare("SELECT group_concat(sql, ';') FROM sqlite_master");
    EXPECT_TRUE(st);
    EXPECT_TRUE(*st->step());
    return *st->column_text(0);
  }

  TempDir dir_;
};

TEST_F(JobStoreTest, OpensPrivateAndBringsAnOlderFileUpToDate) {
  fs::create_directories(path().parent_path());
  // The older layout: `state` lacks `hash`, `inode` and `ctime_ns`, and `runs` lacks `renamed` and
  // `resumed_bytes`.
  exec(
      "CREATE TABLE jobs (name TEXT PRIMARY KEY, spec TEXT NOT NULL);"
      "CREATE TABLE state (job TEXT NOT NULL, rel TEXT NOT NULL, size INTEGER NOT NULL, "
      "mtime_ms INTEGER NOT NULL, PRIMARY KEY (job, rel));"
      "CREATE TABLE runs (id INTEGER PRIMARY KEY AUTOINCREMENT, job TEXT NOT NULL, started_ms "
      "INTEGER NOT NULL, applied INTEGER NOT NULL, skipped INTEGER NOT NULL, error TEXT NOT NULL "
      "DEFAULT '');"
      "INSERT INTO state VALUES ('old', 'a.txt', 5, 1000);"
      "INSERT INTO runs (job, started_ms, applied, skipped, error) VALUES ('old', 7, 2, 1, '');");
  // Widened on purpose, so the 0700 below can only come from `JobStore::open`.
  fs::permissions(path().parent_path(), fs::perms(0755));

  JobStore store = open();
  EXPECT_EQ(mode_bits(path().parent_path()), 0700u);
  EXPECT_EQ(mode_bits(path()), 0600u);
  auto state = store.load_state("old");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, (Snapshot{{"a.txt", SnapEntry{5, 1000, std::nullopt}}}));
  auto runs = store.recent_runs(50);
  ASSERT_TRUE(runs) << runs.error();
  // The two zeros after 7, 2, 1 are the defaults of the added columns `renamed` and
  // `resumed_bytes`.
  EXPECT_EQ(*runs, (std::vector<RunSummary>{{"old", 7, 2, 1, 0, 0, ""}}));

  const std::string migrated = schema();
  EXPECT_NE(migrated.find("hash BLOB"), std::string::npos) << migrated;
  EXPECT_NE(migrated.find("ctime_ns INTEGER"), std::string::npos) << migrated;
  EXPECT_NE(migrated.find("resumed_bytes INTEGER NOT NULL DEFAULT 0"), std::string::npos);
  { JobStore again = open(); }
  // A second open finds all five columns and alters nothing; SQLite would refuse to add a column
  // twice.
  EXPECT_EQ(schema(), migrated);
}

TEST_F(JobStoreTest, KeepsOneRowPerNameInByteOrder) {
  JobStore store = open();
  JobSpec first = spec_named("alpha");
  JobSpec second = spec_named("alpha", "hourly");
  // Five upserts leave four rows: "alpha" comes twice, while " alpha" is a name of its own because
  // names are not trimmed.
  for (const JobSpec& s :
       {first, spec_named("Zeta"), second, spec_named(" alpha"), spec_named("beta")}) {
    ASSERT_TRUE(store.upsert_job(s));
  }
  auto jobs = store.jobs();
  ASSERT_TRUE(jobs) << jobs.error();
  std::vector<std::string> names;
  for (const auto& j : *jobs) names.push_back(j.config.name);
  // Byte order puts the space (0x20) before "Z" (0x5A), and that before the lower-case letters.
  EXPECT_EQ(names, (std::vector<std::string>{" alpha", "Zeta", "alpha", "beta"}));
  // The row at index 2 is the "hourly" spec, so the later upsert replaced the earlier one.
  EXPECT_EQ((*jobs)[2], second);
}

TEST_F(JobStoreTest, AnUnreadableJobFailsTheListAndCanStillBeDeleted) {
  JobStore store = open();
  ASSERT_TRUE(store.upsert_job(spec_named("good")));
  // Written by SQL because `upsert_job` stores only complete JSON. The text is 28 characters long
  // and lacks both closing braces, hence column 28 in the message.
  exec("INSERT INTO jobs VALUES ('broken', '{\"config\": {\"name\": \"broken\"');");
  auto jobs = store.jobs();
  ASSERT_FALSE(jobs);
  EXPECT_EQ(jobs.error().user_message(),
            "json error: syntax error while parsing object - unexpected end of input; expected "
            "'}' at line 1 column 28");
  // Deleting matches by name and never parses the spec, so a broken row can be removed. A DELETE
  // that matches no row succeeds too.
  ASSERT_TRUE(store.delete_job("broken"));
  ASSERT_TRUE(store.delete_job("never there"));
  jobs = store.jobs();
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 1u);
}

TEST_F(JobStoreTest, SnapshotsRoundTripAndAreReplacedWhole) {
  JobStore store = open();
  // The edge values: a name that is not UTF-8, zeros without a digest, and counts beyond the
  // signed range, where UINT64_MAX is stored as -1 and read back whole. `ctime_ns` is signed
  // already, so -8 needs no conversion.
  const Snapshot first{{"a/one.txt", SnapEntry{10, 1'700'000'000'123, digest(1)}},
                       {"caf\xe9.txt", SnapEntry{0, 0, std::nullopt}},
                       {"huge.bin", SnapEntry{UINT64_MAX, UINT64_MAX - 1, digest(9),
                                              FileId{UINT64_MAX, 1'700'000'000'123'456'789}}},
                       {"old.txt", SnapEntry{5, 6, digest(3), FileId{7, -8}}}};
  ASSERT_TRUE(store.save_state("job", first));
  ASSERT_TRUE(store.save_state("other", {{"x", SnapEntry{1, 2, std::nullopt}}}));
  EXPECT_EQ(*store.load_state("job"), first);

  const Snapshot second{{"b.txt", SnapEntry{3, 4, digest(2)}}};
  ASSERT_TRUE(store.save_state("job", second));
  EXPECT_EQ(*store.load_state("job"), second);
  // Replacing the snapshot of "job" must delete that job's rows only.
  EXPECT_EQ(store.load_state("other")->size(), 1u);

  // A digest of another length is none: the file is hashed again. A row without the file's
  // id, as older versions wrote them, has none.
  exec(
      "INSERT INTO state (job, rel, size, mtime_ms, hash) VALUES ('job', 'short', 1, 2, "
      "x'00112233445566778899aabbccddeeff');");
  // The blob has 16 bytes, not 32, so the entry loads without a digest instead of failing.
  EXPECT_EQ(store.load_state("job")->at("short"), (SnapEntry{1, 2, std::nullopt}));
  // A row of the wrong type fails the load: a run must not plan from half a picture.
  exec(
      "INSERT INTO state (job, rel, size, mtime_ms, hash) VALUES ('job', 'bad', 'twelve', 2, "
      "NULL);");
  // SQLite keeps 'twelve' as text even in an INTEGER column, so reading the size fails, and with
  // it the whole load.
  EXPECT_FALSE(store.load_state("job"));
}

// A snapshot saved in part would bring deleted files back on the next two-way run.
TEST_F(JobStoreTest, ASnapshotThatCannotBeSavedLeavesTheOldOne) {
  JobStore store = open();
  const Snapshot old{{"a", SnapEntry{1, 1, digest(1)}}, {"z", SnapEntry{2, 2, digest(2)}}};
  ASSERT_TRUE(store.save_state("job", old));
  // Entries are saved in name order, so "m" goes in before "n" fails, and the old rows are deleted
  // by then. ABORT undoes only the failing statement; bringing back "a" and "z" and dropping "m"
  // is left to the transaction.
  exec(
      "CREATE TRIGGER full BEFORE INSERT ON state WHEN NEW.rel = 'n' BEGIN "
      "SELECT RAISE(ABORT, 'database or disk is full'); END;");
  auto saved = store.save_state(
      "job", {{"m", SnapEntry{3, 3, std::nullopt}}, {"n", SnapEntry{4, 4, std::nullopt}}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().user_message(), "database or disk is full");
  EXPECT_EQ(*store.load_state("job"), old);
}

TEST_F(JobStoreTest, AJobPointedElsewhereLosesItsSnapshot) {
  JobStore store = open();
  const Snapshot snap{{"a", SnapEntry{1, 1, digest(1)}}};
  struct Case {
    const char* what;
    void (*edit)(JobSpec&);
    bool kept;
  };
  // Only source, destination and mode decide whether the snapshot stays; other fields may change
  // freely.
  const Case cases[] = {
      {"trigger and excludes changed",
       [](JobSpec& s) {
         s.trigger = "daily";
         s.config.exclude = {"*.tmp"};
       },
       true},
      {"another destination", [](JobSpec& s) { s.config.destination = "/mnt/usb"; }, false},
      {"another source", [](JobSpec& s) { s.config.source = "/srv/c"; }, false},
      {"another mode", [](JobSpec& s) { s.config.mode = SyncMode::TwoWay; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JobSpec spec = spec_named("job");
    // All cases share one job name, so this first puts back the plain spec over the previous
    // case's edit. The snapshot has to be saved after it, since this upsert may itself drop the
    // old one.
    ASSERT_TRUE(store.upsert_job(spec));
    ASSERT_TRUE(store.save_state("job", snap));
    c.edit(spec);
    ASSERT_TRUE(store.upsert_job(spec));
    EXPECT_EQ(store.load_state("job")->size(), c.kept ? 1u : 0u);
  }
  // Rows left without their job are no new job's snapshot.
  ASSERT_TRUE(store.delete_job("job"));
  // `save_state` does not ask whether the job exists, which makes it easy to leave rows without an
  // owner. The upsert then finds no stored spec to compare with and deletes them.
  ASSERT_TRUE(store.save_state("job", snap));
  ASSERT_TRUE(store.upsert_job(spec_named("job")));
  EXPECT_TRUE(store.load_state("job")->empty());
}

TEST_F(JobStoreTest, RecentRunsAreTheNewestAndOutliveTheirJob) {
  JobStore store = open();
  ASSERT_TRUE(store.upsert_job(spec_named("job")));
  ASSERT_TRUE(store.save_state("job", {{"a", SnapEntry{1, 1, std::nullopt}}}));
  // Run `i` has `i` as both start time and applied count, so the expected rows can be worked out.
  // Even runs carry an error, and the last one has the largest possible `resumed_bytes`.
  for (std::uint64_t i = 1; i <= 60; ++i) {
    ASSERT_TRUE(store.record_run(
        RunSummary{"job", i, i, 0, 0, i == 60 ? UINT64_MAX : 0, i % 2 ? "" : "scan source: gone"}));
  }
  auto runs = store.recent_runs(50);
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(runs->size(), 50u);
  EXPECT_EQ(runs->front(), (RunSummary{"job", 60, 60, 0, 0, UINT64_MAX, "scan source: gone"}));
  // The newest 50 of 60 are runs 60 down to 11.
  EXPECT_EQ(runs->back().started_ms, 11u);
  EXPECT_EQ(store.recent_runs(100)->size(), 60u);

  // A row that cannot be read is left out, the rest stand.
  exec("UPDATE runs SET applied = 'many' WHERE started_ms = 59;");
  // LIMIT picks runs 60, 59 and 58 first; 59 is then dropped and 57 does not take its place, so
  // two remain.
  runs = store.recent_runs(3);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[1].started_ms, 58u);

  ASSERT_TRUE(store.delete_job("job"));
  EXPECT_TRUE(store.jobs()->empty());
  EXPECT_TRUE(store.load_state("job")->empty());
  // All runs outlive the job; 59 and not 60 because the row spoilt above is still unreadable.
  EXPECT_EQ(store.recent_runs(100)->size(), 59u);
}

TEST(JobsDb, LivesInTheLocalDataFolder) {
  // Must be made before the paths are read from the environment, so that they point into the
  // temporary home.
  tolvarine_test::TempHome home;
  auto path = jobs_db(settings::AppPaths::from_environment());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home.data_home() / "tolvarine" / "jobs.db");
}

}  // namespace
}  // namespace tolvarine_desktop::jobs
