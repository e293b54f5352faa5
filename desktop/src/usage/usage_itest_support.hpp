// What the usage tests share: a store on a real file in a temp dir with its recorder on a fake
// clock, and the table as a second connection (another reader of the file) sees it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "usage/recorder.hpp"
#include "usage/usage_store.hpp"

namespace tolvarine_desktop::usage::testing {

inline constexpr const char* kMe = "me-0001";
// 2026-09-21T12:00:00Z.
inline constexpr std::uint64_t kNoonSecs = 1'790'035'199 - 43'199;
// Half of this added to kNoonSecs is the next midnight UTC, the first second of day 20260922.
inline constexpr std::uint64_t kDaySecs = 86'400;

// Every column of a row.
struct StoredRow {
  std::string device_id;
  std::int64_t day = 0;
  std::string category;
  std::string transport;
  std::string direction;
  std::int64_t bytes = 0;
  std::int64_t count = 0;
  std::int64_t is_own = 0;
  std::int64_t dirty = 0;
  std::int64_t reported_at = 0;
  // Compares all ten columns, reported_at included, so an expected row must carry the exact second
  // the clock stood at.
  bool operator==(const StoredRow&) const = default;
};

// Stays in the namespace of StoredRow, where GoogleTest finds it by argument lookup and prints a
// failed comparison readably.
inline std::ostream& operator<<(std::ostream& os, const StoredRow& r) {
  return os << "{" << r.device_id << " " << r.day << " " << r.category << "/" << r.transport << "/"
            << r.direction << " bytes " << r.bytes << " count " << r.count << " own " << r.is_own
            << " dirty " << r.dirty << " at " << r.reported_at << "}";
}

// Returns a value, so it cannot use ASSERT: a failed open is recorded as a test failure and the
// caller goes on with a default Database.
inline db::Database other_connection(const std::filesystem::path& file) {
  auto db = db::Database::open(file, {5000, false});
  EXPECT_TRUE(db) << db.error();
  return db ? std::move(*db) : db::Database();
}

// The whole table in key order.
inline std::vector<StoredRow> stored_rows(const std::filesystem::path& file) {
  db::Database db = other_connection(file);
  auto st = db.prepare(
      "SELECT device_id, day, category, transport, direction, bytes, count, is_own, dirty, "
      "reported_at FROM usage_daily ORDER BY device_id, day, category, transport, direction");
  // A failed prepare marks the test failed here, so the empty result below cannot pass for an
  // empty table.
  EXPECT_TRUE(st) << st.error();
  std::vector<StoredRow> out;
  if (!st) return out;
  while (st->step().value_or(false)) {
    StoredRow r;
    // A column that cannot be read becomes "?" or -1, which stands out against the expected row,
    // where an empty string or 0 could match it.
    r.device_id = st->column_text(0).value_or("?");
    r.day = st->column_int(1).value_or(-1);
    r.category = st->column_text(2).value_or("?");
    r.transport = st->column_text(3).value_or("?");
    r.direction = st->column_text(4).value_or("?");
    r.bytes = st->column_int(5).value_or(-1);
    r.count = st->column_int(6).value_or(-1);
    r.is_own = st->column_int(7).value_or(-1);
    r.dirty = st->column_int(8).value_or(-1);
    r.reported_at = st->column_int(9).value_or(-1);
    out.push_back(std::move(r));
  }
  return out;
}

// Writes past the recorder, so a test can choose is_own, dirty and reported_at freely. It is a
// plain INSERT: a key already in the table fails the assertion, with the rows before it already
// stored. The ASSERTs leave only this function, and the calling test continues.
inline void insert_rows(const std::filesystem::path& file, const std::vector<StoredRow>& rows) {
  db::Database db = other_connection(file);
  for (const auto& r : rows) {
    auto st = db.prepare(
        "INSERT INTO usage_daily (device_id, day, category, transport, direction, bytes, count, "
        "is_own, dirty, reported_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    ASSERT_TRUE(st) << st.error();
    // Parameters count from 1, while the columns read in stored_rows count from 0.
    ASSERT_TRUE(st->bind_text(1, r.device_id) && st->bind_int(2, r.day) &&
                st->bind_text(3, r.category) && st->bind_text(4, r.transport) &&
                st->bind_text(5, r.direction) && st->bind_int(6, r.bytes) &&
                st->bind_int(7, r.count) && st->bind_int(8, r.is_own) && st->bind_int(9, r.dirty) &&
                st->bind_int(10, r.reported_at));
    auto ran = st->run();
    ASSERT_TRUE(ran) << ran.error();
  }
}

// A store on "data/usage.db" in a temp dir, and this device's recorder over it, at noon UTC.
class UsageFile : public ::testing::Test {
 protected:
  // The recorder already exists by now and shares shared_, so setting the store here is what gives
  // it the file to write to.
  void SetUp() override {
    auto store = UsageStore::open(path_);
    ASSERT_TRUE(store) << store.error();
    shared_->set(std::move(*store));
  }

  std::vector<StoredRow> rows() const { return stored_rows(path_); }
  void insert(const std::vector<StoredRow>& rows) { insert_rows(path_, rows); }
  // Takes any second, not just a day's start: midnight - 1 still records under the day before.
  void set_day(std::uint64_t secs) { clock_.set_now_ms(secs * 1000); }
  template <class F>
  decltype(auto) with_store(F&& f) {
    return shared_->with(std::forward<F>(f));
  }

  // Member order matters: path_ is built from dir_, and recorder_ from shared_ and clock_.
  // Destruction runs backwards, so the recorder goes before the clock it refers to, and the store
  // before dir_.
  tolvarine_test::TempDir dir_;
  const std::filesystem::path path_ = dir_ / "data" / kUsageFileName;
  tolvarine_test::FakeClock clock_{kNoonSecs * 1000};
  std::shared_ptr<SharedUsageStore> shared_ = std::make_shared<SharedUsageStore>();
  Recorder recorder_{shared_, kMe, clock_};
};

}  // namespace tolvarine_desktop::usage::testing
