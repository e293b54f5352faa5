// The list of transfers the window shows, over a real transfers.db and outbox folder and a fake
// clock: what it keeps, lets go of, writes through and reads back after a restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "transfers/transfer_list.hpp"
#include "transfers/transfers_store.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The default state is a finished one, so a bare record is idle and may be pushed out of a full
// list; a test that needs a record to stay passes kSending.
FilesendTransfer record(std::string id, std::string_view status = kComplete) {
  FilesendTransfer t;
  t.transfer_id = std::move(id);
  t.direction = std::string(kSend);
  t.peer_email = "p@example.org";
  t.filename = "f.bin";
  t.status = std::string(status);
  t.updated_at = 1;
  return t;
}

std::vector<std::string> ids(const std::vector<FilesendTransfer>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.transfer_id);
  return out;
}

class TransferListTest : public ::testing::Test {
 protected:
  fs::path db() const { return dir_ / "transfers.db"; }
  // Reads over a connection of its own, so a row found here has reached the database and not just
  // the list's memory. The outer Result tells whether the query ran; the optional handed back is
  // empty for an id with no row, which the EXPECT_FALSE(stored(...)) checks rely on.
  std::optional<TransferRow> stored(std::string_view id) {
    auto store = TransfersStore::open(db());
    EXPECT_TRUE(store);
    auto got = store->get(id);
    EXPECT_TRUE(got);
    return *got;
  }
  tolvarine_test::TempDir dir_;
  tolvarine_test::FakeClock clock_;
  std::vector<std::string> logs_;
  // Declared last because its initialiser uses the members above: the path comes from dir_, the
  // clock is taken by reference and the log hook writes to logs_. Reordering them would hand the
  // list members not yet built.
  TransferList list_{db(), OutboxStore::open(dir_ / "state"), clock_,
                     [this](std::string_view line) { logs_.emplace_back(line); }};
};

TEST_F(TransferListTest, AFullListLetsGoOfItsOldestIdleRecordButNeverARunningOne) {
  list_.upsert(record("running-0", kSending));
  // Fills the list to exactly 200: "running-0" at index 0, then "1" to "199", each at the index of
  // its own number.
  for (std::size_t i = 1; i < kLiveTransfersMax; ++i) list_.upsert(record(std::to_string(i)));
  list_.upsert(record("5", kError));  // in place
  EXPECT_EQ(ids(list_.snapshot())[5], "5");
  EXPECT_EQ(list_.current_status("5"), "error");

  // The 201st record forces one out. "running-0" is older but active, so "1" goes and "2" moves up
  // to index 1.
  list_.upsert(record("new"));
  const auto now = ids(list_.snapshot());
  ASSERT_EQ(now.size(), kLiveTransfersMax);
  EXPECT_EQ(now.front(), "running-0") << "a running transfer stays";
  EXPECT_EQ(now[1], "2") << "the oldest idle one went";
  EXPECT_EQ(now.back(), "new");
  EXPECT_TRUE(stored("1")) << "the database keeps what the list let go of";
}

// After a restart that read the newest rows, a new transfer pushes out the oldest of them.
TEST_F(TransferListTest, RowsReadAtStartJoinOldestFirst) {
  std::vector<TransferRow> newest_first;
  // Counts down from 200 to 1 to give the store's newest-first order; the index is unsigned, so
  // the loop has to stop before zero.
  for (std::size_t i = kLiveTransfersMax; i > 0; --i) {
    newest_first.push_back(row_of(record("row-" + std::to_string(i))));
  }
  list_.upsert(record("row-7"));  // already there: not read again
  // Of the 200 rows, "row-7" is skipped, so 199 join the one already held and the list is exactly
  // full with nothing pushed out.
  list_.load(newest_first);
  auto now = ids(list_.snapshot());
  ASSERT_EQ(now.size(), kLiveTransfersMax);
  EXPECT_EQ(now[0], "row-7");
  EXPECT_EQ(now[1], "row-1");
  EXPECT_EQ(now.back(), "row-200");
  // Place in the list decides who goes: "row-7" stands first and is idle, so it leaves although it
  // was added before the load as a live record.
  list_.upsert(record("fresh"));
  now = ids(list_.snapshot());
  EXPECT_EQ(now.front(), "row-1");
  EXPECT_EQ(now[now.size() - 2], "row-200") << "the newest stored row is still listed";
}

TEST_F(TransferListTest, ChangesOfStateAreWrittenThroughAlsoForARecordNoLongerListed) {
  list_.upsert(record("t1", kSending));
  clock_.advance(5s);
  list_.mark_error("t1", kInterrupted, "connection reset");
  const auto listed = list_.snapshot().front();
  EXPECT_EQ(listed.status, "interrupted");
  EXPECT_EQ(listed.error, "connection reset");
  EXPECT_EQ(listed.updated_at, clock_.now_ms());
  EXPECT_EQ(stored("t1")->state, "interrupted");
  // A change of state without an error has to wipe the "connection reset" left by the one before.
  list_.mark_status("t1", kSending);
  EXPECT_EQ(list_.snapshot().front().error, std::nullopt);

  // A transfer whose record left the list still ends in its row.
  TransferList other(db(), std::nullopt, clock_, [](std::string_view) {});
  // Moves the clock on so that the row's time can only match if the second list wrote it.
  clock_.advance(1s);
  other.mark_status("t1", kComplete);
  EXPECT_TRUE(other.snapshot().empty()) << "no record is made";
  const auto row = stored("t1");
  EXPECT_EQ(row->state, "complete");
  EXPECT_EQ(row->updated_ms, static_cast<std::int64_t>(clock_.now_ms()));
  other.mark_status("never-seen", kComplete);
  EXPECT_FALSE(stored("never-seen"));
}

// Reports fall at 0, 500 and 1000 ms. The second changes memory only, and the third is written
// because a full second since the last write is enough. The skipped report must not restart the
// interval, or the third would come only 500 ms into it.
TEST_F(TransferListTest, ProgressIsWrittenAtMostOnceASecond) {
  list_.upsert(record("t1", kSending));
  list_.update_progress("t1", 10, 100);
  EXPECT_EQ(stored("t1")->done_bytes, 10) << "the first report is written";
  clock_.advance(500ms);
  list_.update_progress("t1", 20, 100);
  EXPECT_EQ(list_.snapshot().front().progress_sent, 20u);
  EXPECT_EQ(stored("t1")->done_bytes, 10);
  clock_.advance(500ms);
  list_.update_progress("t1", 30, 100);
  EXPECT_EQ(stored("t1")->done_bytes, 30);
  list_.update_progress("nobody", 1, 2);
  EXPECT_FALSE(stored("nobody"));
}

TEST_F(TransferListTest, ARemovedTransferIsGoneFromTheListTheDatabaseAndTheOutbox) {
  const auto outbox = OutboxStore::open(dir_ / "state");
  ASSERT_TRUE(outbox);
  ASSERT_TRUE(outbox->save(OutboxEntry{"t1", "p@example.org", {"/f"}, 1, 0}));
  list_.upsert(record("t1", kQueued));
  list_.upsert(record("t2"));
  list_.remove("t1");
  EXPECT_EQ(ids(list_.snapshot()), std::vector<std::string>{"t2"});
  EXPECT_FALSE(stored("t1"));
  EXPECT_EQ(*outbox->load("t1"), std::nullopt);
  // A failed write is logged, so an empty log shows that the deletions raised no error either.
  EXPECT_TRUE(logs_.empty());
}

TEST_F(TransferListTest, WithoutADatabaseTheListAloneWorksAndNothingIsLogged) {
  TransferList alone(std::nullopt, std::nullopt, clock_,
                     [this](std::string_view line) { logs_.emplace_back(line); });
  alone.upsert(record("t1", kSending));
  alone.update_progress("t1", 5, 10);
  alone.mark_status("t1", kComplete);
  // An id that is not listed is no error, and "t1" must stay for the checks below.
  alone.remove("t2");
  EXPECT_EQ(alone.snapshot().front().status, "complete");
  EXPECT_EQ(alone.snapshot().front().progress_sent, 5u);
  EXPECT_TRUE(logs_.empty());
}

// The failure a cancel from the other side causes (the service drops the transfer under the
// pipe) is written after that cancel was marked: it stays the cancel, in memory and stored.
TEST_F(TransferListTest, AFailureAfterThePeersCancelReadsAsThatCancel) {
  struct Case {
    std::string_view marked;
    std::string_view then;
    std::string_view reads;
  };
  const Case cases[] = {
      {kCancelledBySender, kError, kCancelledBySender},
      {kCancelledByReceiver, kError, kCancelledByReceiver},
      {kCancelledBySender, kComplete, kComplete},  // it got there after all
      {kInterrupted, kError, kError},
  };
  // The rounds share the id "t", so the kReceiving upsert also has to replace the final state of
  // the round before. Only a failure that follows a cancel by either side is held back:
  // interrupted then error reads as error.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.marked) + " then " + std::string(c.then));
    list_.upsert(record("t", kReceiving));
    list_.mark_status("t", c.marked);
    auto failed = record("t", c.then);
    failed.error = "file transfer not found on relay";
    list_.upsert(failed);
    EXPECT_EQ(list_.current_status("t"), c.reads);
    EXPECT_EQ(stored("t")->state, c.reads);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
