// "usage.db" on real files: a private file and folder, rows kept across opens, the start-up's
// way down to memory and to no store with one warning each, the disabled store, and the reads
// (unreported rows, known peers, the rollup and its first day).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include "support/history_fixture.hpp"
#include "support/log_capture.hpp"
#include "usage/exchange.hpp"
#include "usage/usage_itest_support.hpp"

namespace tolvarine_desktop::usage {
namespace {

namespace fs = std::filesystem;
using testing::kMe;
using testing::StoredRow;
using testing::UsageFile;
using tolvarine_test::mode_of;

// Each fragment stands in one of the two start-up warnings only, so counting it tells which step
// failed.
constexpr const char* kFileWarning = "using in-memory usage store";
constexpr const char* kMemoryWarning = "usage disabled";

// `rollup` returns its groups in SQLite's order, which a test must not depend on. The three fields
// compared here are the ones that tell groups apart, so the order they give is complete.
template <class T>
std::vector<T> sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end(), [](const T& a, const T& b) {
    return std::tie(a.category, a.transport, a.direction) <
           std::tie(b.category, b.transport, b.direction);
  });
  return v;
}

// A device has one entry in the totals, so its id alone settles the order.
std::vector<DeviceAgg> sorted_devices(std::vector<DeviceAgg> v) {
  std::sort(v.begin(), v.end(),
            [](const DeviceAgg& a, const DeviceAgg& b) { return a.device_id < b.device_id; });
  return v;
}

// A row as this device writes it, with a count of 1. `dirty` is 1 while the row is unreported, and
// the last number, 100, is read back as `reported_at`.
StoredRow own(std::int64_t day, const char* transport, const char* direction, std::int64_t bytes,
              std::int64_t dirty = 1) {
  return {kMe, day, "clipboard", transport, direction, bytes, 1, 1, dirty, 100};
}
// A peer's row differs from `own` in both flags, which are 0, and in its count of 2, so a summed
// count shows whose rows went into it.
StoredRow peer(const char* id, std::int64_t day, const char* transport, const char* direction,
               std::int64_t bytes) {
  return {id, day, "clipboard", transport, direction, bytes, 2, 0, 0, 100};
}

TEST(UsageStoreOpen, MakesTheFolderFileAndCompanionsPrivate) {
  tolvarine_test::TempDir dir;
  const fs::path existing = dir / "existing";
  fs::create_directories(existing);
  ::chmod(existing.c_str(), 0755);
  // Put there before the store opens, with wide permissions, so that the open has an existing
  // companion to tighten and not just new files.
  tolvarine_test::write_file(existing / "usage.db-wal", "");
  ::chmod((existing / "usage.db-wal").c_str(), 0644);

  // The first folder lacks two levels, so the open must create both. The second exists with mode
  // 0755, so creating it is not enough and its mode must be changed.
  for (const fs::path& folder : {dir / "new" / "deeper", existing}) {
    SCOPED_TRACE(folder);
    auto store = UsageStore::open(folder / kUsageFileName);
    ASSERT_TRUE(store) << store.error();
    EXPECT_FALSE(store->is_disabled());
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / kUsageFileName), 0600u);
  }
  EXPECT_EQ(mode_of(existing / "usage.db-wal"), 0600u);
}

TEST_F(UsageFile, ReopeningKeepsTheRows) {
  recorder_.record("clipboard", "lan", "out", 10);
  shared_->set(UsageStore::disabled());  // closes the file
  auto again = UsageStore::open(path_);
  ASSERT_TRUE(again) << again.error();
  // The recorder writes through `shared_`, so its next event goes to the reopened file without the
  // recorder being rebuilt.
  shared_->set(std::move(*again));
  recorder_.record("clipboard", "lan", "out", 5);
  // Both events share device, day, category, transport and direction, so the second adds to the
  // stored row: count 1 + 1 = 2, bytes 10 + 5 = 15. Two rows here would mean that the reopened
  // file was not matched on its key.
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].count, 2);
  EXPECT_EQ(rows()[0].bytes, 15);
}

TEST(UsageStoreStartup, FallsToMemoryThenToNoStoreWithOneWarningEach) {
  tolvarine_test::TempDir dir;
  // A plain file where the path needs a directory makes the open fail for every user, which
  // permissions alone would not do for root.
  tolvarine_test::write_file(dir / "not-a-folder", "");
  // Stands in for the in-memory opener, and its text must turn up in the brackets of the second
  // warning.
  const auto memory_fails = [] {
    return tolvarine_core::Result<UsageStore>(
        tolvarine_core::fail(Error::database(7, "out of memory")));
  };
  struct Case {
    const char* name;
    std::optional<fs::path> path;
    bool memory_works;
    const char* file_warning;  // the text in the first warning's brackets; null: no warning
    bool disabled;
  };
  const Case cases[] = {
      {"a file that opens", dir / "data" / kUsageFileName, true, nullptr, false},
      {"no data dir", std::nullopt, true, "(no data dir)", false},
      {"a file that cannot be", dir / "not-a-folder" / kUsageFileName, true,
       "(unable to open database file)", false},
      {"nothing opens", std::nullopt, false, "(no data dir)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the counts below never include an earlier case's warnings.
    tolvarine_test::LogCapture log;
    StoreOpeners openers;
    // Only the memory opener is replaced. The file opener stays the real one, so the file failures
    // in the table are SQLite's own.
    if (!c.memory_works) openers.memory = memory_fails;
    UsageStore store = open_for_startup(c.path, openers);
    EXPECT_EQ(store.is_disabled(), c.disabled);
    EXPECT_EQ(log.count(kFileWarning), c.file_warning ? 1u : 0u);
    if (c.file_warning) {
      EXPECT_EQ(log.count(std::string("warn: open usage.db failed ") + c.file_warning +
                          "; using in-memory usage store"),
                1u)
          << log.text();
    }
    EXPECT_EQ(log.count(kMemoryWarning), c.disabled ? 1u : 0u);
    if (c.disabled) {
      EXPECT_EQ(log.count("warn: in-memory usage store failed (out of memory); "
                          "usage disabled"),
                1u)
          << log.text();
    }
    // Whatever was opened counts this run's events.
    auto shared = std::make_shared<SharedUsageStore>();
    shared->set(std::move(store));
    tolvarine_test::FakeClock clock;
    Recorder recorder(shared, kMe, clock);
    recorder.record("clipboard", "folder", "out", 3);
    // First day 0 lies before any day number, so the row is found whatever date the fake clock
    // gives.
    auto own = shared->with([](UsageStore& s) { return s.own_rows(kMe, 0); });
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->size(), c.disabled ? 0u : 1u);
  }
  EXPECT_FALSE(fs::exists(dir / "not-a-folder" / kUsageFileName));
}

TEST(UsageStoreDisabled, ReadsEmptyAndTakesEveryWrite) {
  auto shared = std::make_shared<SharedUsageStore>();
  tolvarine_test::FakeClock clock;
  Recorder recorder(shared, kMe, clock);
  recorder.record("clipboard", "lan", "out", 1);
  apply_peer_rows(recorder, "peer",
                  {UsageRow{"peer", 20260921, "clipboard", "lan", "in", 1, 1, 1}});
  EXPECT_EQ(own_rows_json(recorder, kPeerWindowDays), std::nullopt);
  shared->with([](UsageStore& s) {
    EXPECT_TRUE(s.is_disabled());
    // The fallbacks differ from the expected values (one row against none, 9 against 0), so a read
    // that fails cannot pass for an empty one.
    EXPECT_EQ(s.dirty_rows(kMe).value_or(std::vector<UsageRow>(1)).size(), 0u);
    EXPECT_EQ(s.known_peer_count(kMe).value_or(9), 0u);
    for (const bool peers : {false, true}) {
      auto r = s.rollup(peers, 0);
      // A failed ASSERT leaves only the lambda, not the test.
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->groups.empty());
      EXPECT_TRUE(r->devices.empty());
    }
  });
}

// Each row after the first misses one condition: the second is already reported, the third is a
// peer's, and the last carries the flags of an unreported own row under another device id.
// Matching on flags alone would wrongly return that one.
TEST_F(UsageFile, DirtyRowsAreThisDevicesUnreportedOwnRows) {
  insert({own(20260921, "lan", "out", 10),
          own(20260920, "lan", "out", 20, 0),
          peer("peer-b", 20260921, "lan", "out", 30),
          {"old-id", 20260921, "clipboard", "lan", "out", 40, 1, 1, 1, 100}});
  auto dirty = with_store([](UsageStore& s) { return s.dirty_rows(kMe); });
  ASSERT_TRUE(dirty) << dirty.error();
  EXPECT_EQ(*dirty,
            (std::vector<UsageRow>{{kMe, 20260921, "clipboard", "lan", "out", 10, 1, 100}}));
}

TEST_F(UsageFile, KnownPeersAreEveryOtherDeviceWhateverItsDates) {
  insert({own(20260921, "lan", "out", 1), peer("peer-b", 19991231, "lan", "in", 1),
          peer("peer-b", 20260921, "lan", "in", 1), peer("peer-c", 20200101, "lan", "in", 1)});
  // "peer-b" has two rows but counts once, which with "peer-c" makes 2.
  EXPECT_EQ(with_store([](UsageStore& s) { return s.known_peer_count(kMe); }).value_or(0), 2u);
  // Asked as "peer-b", the others are this device and "peer-c". The count goes by device id and
  // not by who wrote the file.
  EXPECT_EQ(with_store([](UsageStore& s) { return s.known_peer_count("peer-b"); }).value_or(0), 2u);
}

TEST_F(UsageFile, RollupTakesPeersOnlyWhenAskedAndStartsAtItsFirstDay) {
  insert({own(20260921, "lan", "out", 10), own(20260920, "lan", "out", 5),
          own(20260919, "lan", "out", 1000),  // the day before the window
          own(20260920, "folder", "in", 7), peer("peer-b", 20260921, "lan", "out", 100),
          peer("peer-b", 20260920, "lan", "in", 50), peer("peer-b", 20260919, "lan", "in", 1000)});

  auto mine = with_store([](UsageStore& s) { return s.rollup(false, 20260920); });
  ASSERT_TRUE(mine) << mine.error();
  // Local network out is 10 + 5 = 15 bytes over two events. The row dated exactly 20260920 is in,
  // and the 1000 bytes of the day before would show at once if the bound slipped.
  EXPECT_EQ(sorted(mine->groups), (std::vector<AggRow>{{"clipboard", "folder", "in", 7, 1},
                                                       {"clipboard", "lan", "out", 15, 2}}));
  EXPECT_TRUE(mine->devices.empty());

  auto all = with_store([](UsageStore& s) { return s.rollup(true, 20260920); });
  ASSERT_TRUE(all) << all.error();
  // With peers, local network out becomes 10 + 5 + 100 = 115 bytes and its count 1 + 1 + 2 = 4.
  EXPECT_EQ(sorted(all->groups), (std::vector<AggRow>{{"clipboard", "folder", "in", 7, 1},
                                                      {"clipboard", "lan", "in", 50, 2},
                                                      {"clipboard", "lan", "out", 115, 4}}));
  // Device totals add up across transports: this device's 7 bytes in came by folder, its 15 out by
  // local network.
  EXPECT_EQ(sorted_devices(all->devices),
            (std::vector<DeviceAgg>{{kMe, 15, 7}, {"peer-b", 100, 50}}));
}

}  // namespace
}  // namespace tolvarine_desktop::usage
