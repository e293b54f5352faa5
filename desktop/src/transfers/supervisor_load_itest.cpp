// The supervisor's start-up over a real transfers.db, resume folder and outbox: every row comes
// back as what stands behind it, and nothing claims to run with nothing behind it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "transfers/supervisor_load.hpp"
#include "transfers/transfers_store.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace filesend = tolvarine_core::filesend;

// The ages of the outbox entries below are counted back from this fixed time, which is handed to
// the load as its now, so no result hangs on the real clock.
constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::uint64_t kDay = 86'400'000;

TEST(SupervisorLoad, EachRowComesBackAsWhatStandsBehindIt) {
  tolvarine_test::TempDir dir;
  tolvarine_test::FakeClock clock;
  const auto db = dir / "transfers.db";
  {
    // The block closes this handle before the list and the load open the same database for
    // themselves.
    auto store = TransfersStore::open(db);
    ASSERT_TRUE(store);
    // One number serves as both created and updated time, so a higher one means a newer row. A
    // failed ASSERT in here leaves the lambda alone, not the whole test.
    const auto put = [&](std::string id, std::string state, std::int64_t at) {
      ASSERT_TRUE(store->upsert(
          TransferRow{id, "send", "p@example.org", "f.bin", std::nullopt, 0, 0, state, at, at}));
    };
    put("done", "complete", 1);
    // Claims to run, but gets neither a resume record nor an outbox entry below.
    put("phantom", "sending", 2);
    put("resumed", "interrupted", 3);
    put("finished-with-record", "complete", 4);
  }
  std::array<std::uint8_t, 32> key{};
  key.fill(3);
  auto resume = filesend::ResumeStore::open(dir / "state", tolvarine_core::crypto::Key(key),
                                            tolvarine_core::base::system_random());
  ASSERT_TRUE(resume) << resume.error();
  // The row for this id says "f.bin" while the record names report.pdf. The name expected further
  // down is the record's, so the record must win over the row.
  filesend::SenderResume send;
  send.transfer_id = "resumed";
  send.file_path = "/home/u/report.pdf";
  send.to_email = "p@example.org";
  ASSERT_TRUE(resume->save_sender(send));
  // There is no row for "orphan": its direction, peer and state can come from this record alone.
  ASSERT_TRUE(resume->save_receiver(
      filesend::ReceiverResume{1, "orphan", "AAAA", "from@example.org", 1, "/tmp/x.part", 5, 9}));
  // A record whose row already says "complete": the row must stay as it is and the record must go.
  ASSERT_TRUE(resume->save_receiver(filesend::ReceiverResume{1, "finished-with-record", "AAAA",
                                                             "f@example.org", 1, "/tmp/y", 5, 9}));
  const auto outbox = OutboxStore::open(dir / "state");
  ASSERT_TRUE(outbox);
  // One day old, well within the seven days of kOutboxEntryLifeMs. Two files make the name "a.txt
  // (+1 more)".
  ASSERT_TRUE(outbox->save(
      OutboxEntry{"waiting", "q@example.org", {"/a/a.txt", "/b/b.txt"}, kNow - kDay, 1}));
  // Eight days are 691'200'000 ms, past the 604'800'000 of kOutboxEntryLifeMs.
  ASSERT_TRUE(outbox->save(OutboxEntry{"stale", "q@example.org", {"/c.txt"}, kNow - 8 * kDay, 0}));

  std::vector<std::string> logs;
  // The list and the load log into the same vector, so the comparison below covers the lines of
  // both.
  TransferList list(db, outbox, clock, [&](std::string_view l) { logs.emplace_back(l); });
  supervisor_startup_load(list, db, &*resume, outbox, kNow,
                          [&](std::string_view l) { logs.emplace_back(l); });

  // Keyed by id, so the checks do not depend on the list's order; at() throws for a missing id
  // instead of making an empty record.
  std::map<std::string, FilesendTransfer> by_id;
  for (const auto& t : list.snapshot()) by_id[t.transfer_id] = t;
  EXPECT_EQ(by_id.at("done").status, "complete");
  EXPECT_EQ(by_id.at("phantom").status, "error");
  EXPECT_EQ(by_id.at("phantom").error, "interrupted by restart");
  EXPECT_EQ(by_id.at("resumed").status, "interrupted");
  EXPECT_EQ(by_id.at("resumed").filename, "report.pdf");
  EXPECT_EQ(by_id.at("resumed").transport, "relay");
  EXPECT_EQ(by_id.at("orphan").direction, "receive");
  EXPECT_EQ(by_id.at("orphan").peer_email, "from@example.org");
  EXPECT_EQ(by_id.at("orphan").status, "interrupted");
  EXPECT_EQ(by_id.at("waiting").status, "queued");
  EXPECT_EQ(by_id.at("waiting").filename, "a.txt (+1 more)");
  EXPECT_EQ(by_id.at("stale").status, "expired");
  EXPECT_EQ(by_id.at("finished-with-record").status, "complete");
  EXPECT_EQ(*resume->load_receiver("finished-with-record"), std::nullopt)
      << "the record of a finished transfer is dropped";
  // The whole vector is compared: a second downgraded row or a failed write-through would show up
  // here as an extra line.
  EXPECT_EQ(logs, std::vector<std::string>{"transfers_store: downgrading phantom active row "
                                           "phantom (no resume/outbox backing it after restart)"});
  // What the list says, the database says too.
  auto store = TransfersStore::open(db);
  // Read through a fresh handle. "waiting" had no row before the load, so finding one shows that
  // the load wrote it.
  EXPECT_EQ((*store->get("phantom"))->state, "error");
  EXPECT_EQ((*store->get("waiting"))->state, "queued");
}

TEST(SupervisorLoad, CleaningUpAResumeStateTakesItsRecordsAndPartialFile) {
  tolvarine_test::TempDir dir;
  std::array<std::uint8_t, 32> key{};
  auto resume = filesend::ResumeStore::open(dir / "state", tolvarine_core::crypto::Key(key),
                                            tolvarine_core::base::system_random());
  ASSERT_TRUE(resume);
  // A real file at the path the record names, so that its deletion can be seen.
  tolvarine_test::write_file(dir / "part", "partial");
  ASSERT_TRUE(resume->save_receiver(
      filesend::ReceiverResume{1, "r", "AAAA", "f@example.org", 1, (dir / "part").string(), 7, 1}));
  EXPECT_TRUE(cleanup_dead_resume_state(*resume, "r"));
  EXPECT_FALSE(std::filesystem::exists(dir / "part"));
  // The second call finds nothing, which also shows that the first one took the record and not
  // just the file.
  EXPECT_FALSE(cleanup_dead_resume_state(*resume, "r"));
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
