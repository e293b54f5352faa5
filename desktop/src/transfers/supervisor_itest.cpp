// The supervisor of the transfers service under a clock the test moves: a send to a recipient
// whose devices are all away waits as one "queued" row until one comes online, an interrupted
// receive carries on 30 s after a restart that kept every row, failures that are worth another
// try are retried at +30, 60, 120, 300 and 300 s and then given up, and a cancel ends both
// sides.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/fake_clock.hpp"
#include "support/gate.hpp"
#include "transfers/service_itest_support.hpp"
#include "transfers/transfers_itest_support.hpp"
#include "transfers/transfers_store.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace fs = std::filesystem;
namespace filesend = tolvarine_core::filesend;
using testing::Device;
using testing::pattern;
using tolvarine_core::Result;
using tolvarine_test::wait_until;
using namespace std::chrono_literals;

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.add_verified_account("ann@example.org", "a password");
    svc_.add_verified_account("ben@example.org", "a password");
  }

  // The recipient is the same throughout, so the tests differ only in files, clocks and scripted
  // pipes.
  static SendFiles to_ben(const std::vector<fs::path>& paths) {
    SendFiles request;
    request.to_email = "ben@example.org";
    for (const auto& p : paths) request.paths.push_back(p.string());
    return request;
  }

  tolvarine_test::AccountStandin svc_;
  tolvarine_test::FakeClock clock_;
};

// Follows one send from the outbox to its arrival. Only Ann is given the test's clock, because the
// 30 s between outbox passes is counted on her side.
TEST_F(Supervisor, ASendToARecipientAwayWaitsQueuedAndGoesWhenADeviceComesOnline) {
  Device ann(svc_, "ann@example.org", "ann-laptop", clock_);
  Device ben(svc_, "ben@example.org", "ben-desk");
  ben.set_mode(settings::ReceivingMode::AutoAcceptAnyVerified);
  // Makes every device look away, so the send is queued instead of offered.
  svc_.set_online(false);
  const std::string content = pattern(10'000, 4);
  auto queued = ann.service().send_files(to_ben({ann.file("draft.odt", content)}));
  ASSERT_TRUE(queued) << queued.error();
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ(queued->at(0).status, "queued");
  const std::string waiting = queued->at(0).transfer_id;

  ann.service().supervisor_tick();  // the first pass: nobody there yet
  EXPECT_EQ(ann.row(waiting)->status, "queued");
  svc_.set_online(std::nullopt);
  ASSERT_TRUE(ben.service().poll_once());  // Ben's device is back
  // No time has passed since the first pass, so this tick does not look at the outbox even though
  // Ben is now reachable.
  ann.service().supervisor_tick();
  EXPECT_EQ(ann.row(waiting)->status, "queued") << "the outbox is looked at every 30 s";

  clock_.advance(30s);
  ann.service().supervisor_tick();
  // The send runs on a worker of Ann's while Ben polls here. The clock is nudged 10 ms a round so
  // that waits measured on it can end.
  ASSERT_TRUE(ben.poll_until([&] { return fs::exists(ben.received() / "draft.odt"); },
                             [&] { clock_.advance(10ms); }));
  // Ben having the file does not mean that Ann's worker has finished, so her row is awaited
  // separately. One row in all means that the queued one was replaced, not joined, by the send.
  ASSERT_TRUE(wait_until([&] {
    clock_.advance(10ms);
    const auto rows = ann.service().list().snapshot();
    return rows.size() == 1 && rows[0].status == "complete";
  }));
  EXPECT_FALSE(ann.row(waiting)) << "the queued row made way for the send";
  EXPECT_EQ(tolvarine_test::read_file(ben.received() / "draft.odt"), content);
}

// Checks that the list survives a restart unchanged and that the partial receive finishes from
// what the relay holds, exactly when the schedule says.
TEST_F(Supervisor, AReceiveCutAfterACheckpointCarriesOnThirtySecondsAfterARestart) {
  Device ann(svc_, "ann@example.org", "ann-laptop");
  auto ben = std::make_unique<Device>(svc_, "ben@example.org", "ben-desk");
  ben->set_mode(settings::ReceivingMode::AutoAcceptAnyVerified);
  ASSERT_TRUE(ben->service().poll_once());

  // One file that arrives whole, then one whose pipe is lost after its first chunk.
  auto first = std::async(std::launch::async, [&] {
    return ann.service().send_files(to_ben({ann.file("first.txt", "one")}));
  });
  ASSERT_TRUE(ben->poll_until([&] { return fs::exists(ben->received() / "first.txt"); }));
  ASSERT_TRUE(first.get());
  // Set only after the first file is through, so that one complete and one interrupted row exist
  // when the service restarts. The loss is scripted on the receiving side, at chunk 1, counting
  // from 0.
  ben->set_wrap([](std::string_view, std::unique_ptr<filesend::Transport> t) {
    return std::make_unique<testing::ScriptedPipe>(std::move(t), nullptr, testing::link_lost_at(1));
  });
  const std::string content = pattern(9 * 1024 * 1024, 5);  // three chunks
  auto second = std::async(std::launch::async, [&] {
    return ann.service().send_files(to_ben({ann.file("video.mp4", content)}));
  });
  std::string id;
  ASSERT_TRUE(ben->poll_until([&] {
    for (const auto& row : ben->service().list().snapshot()) {
      if (row.status == "interrupted") id = row.transfer_id;
    }
    return !id.empty();
  }));
  // Ann's send ends without Ben taking the remaining chunks, so the resume later needs nothing
  // more from her.
  auto sent = second.get();  // the relay holds the rest
  ASSERT_TRUE(sent) << sent.error();
  const auto before = ben->service().list().snapshot();

  // The restart: a new service over the same home, under the test's clock.
  const auto home = ben->home();
  // The old device must be gone before a new one opens the same home, or two services would share
  // its files.
  ben.reset();
  Device again(home, clock_);
  // No background threads, so the ticks called below are the only ones and the timing is exact.
  again.start_without_threads();
  const auto after = again.service().list().snapshot();
  ASSERT_EQ(after.size(), before.size());
  // Compared by position, so the order of the rows has to survive the restart as well as their
  // contents.
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].transfer_id, before[i].transfer_id);
    EXPECT_EQ(after[i].status, before[i].status);
    EXPECT_EQ(after[i].path, before[i].path);
  }

  again.service().supervisor_tick();  // seen: tried in 30 s
  // The first tick set the attempt for 30,000 ms on; at 29,999 ms nothing may happen, and the last
  // millisecond makes it due.
  clock_.advance(29'999ms);
  again.service().supervisor_tick();
  EXPECT_EQ(again.row(id)->status, "interrupted");
  clock_.advance(1ms);
  again.service().supervisor_tick();
  const auto done = again.row(id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "complete");
  EXPECT_EQ(done->bytes, content.size());
  EXPECT_TRUE(tolvarine_test::read_file(again.received() / "video.mp4") == content);
  // A transfer that finished is forgotten by the schedule.
  EXPECT_FALSE(again.service().retry_entry(id));
}

// Runs the same cut send twice, once with the source untouched and once rewritten before the
// resume, to tell a resumable transfer from one that must end.
TEST_F(Supervisor, AnInterruptedSendCarriesOnUnlessItsFileChanged) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "the file changed" : "the file as it was");
    // A clock for each round, so the time spent in one does not reach the next.
    tolvarine_test::FakeClock clock;
    Device ann(svc_, "ann@example.org", "ann-laptop", clock);
    Device ben(svc_, "ben@example.org", "ben-desk");
    ben.set_mode(settings::ReceivingMode::AutoAcceptAnyVerified);
    ASSERT_TRUE(ben.service().poll_once());
    // The loss is scripted on the sending side here, at the second chunk of three.
    ann.set_wrap([](std::string_view, std::unique_ptr<filesend::Transport> t) {
      return std::make_unique<testing::ScriptedPipe>(std::move(t), testing::link_lost_at(1));
    });
    const std::string content = pattern(9 * 1024 * 1024, 7);
    const fs::path source = ann.file("album.zip", content);
    auto sent =
        std::async(std::launch::async, [&] { return ann.service().send_files(to_ben({source})); });
    // Ann's send blocks until Ben answers, so it runs on another thread while Ben polls and her
    // clock is moved on.
    ASSERT_TRUE(ben.poll_until([&] { return sent.wait_for(0s) == std::future_status::ready; },
                               [&] { clock.advance(10ms); }));
    auto rows = sent.get();
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->at(0).status, "interrupted");
    const std::string id = rows->at(0).transfer_id;
    // The new content has the same length and differs only in its bytes, so comparing sizes could
    // not tell the two apart.
    if (changed) tolvarine_test::write_file(source, pattern(9 * 1024 * 1024, 8));

    // The first tick notes the interruption and the second, 30 s later, makes the attempt.
    ann.service().supervisor_tick();
    clock.advance(30s);
    ann.service().supervisor_tick();
    const auto mine = ann.row(id);
    ASSERT_TRUE(mine);
    if (changed) {
      EXPECT_EQ(mine->status, "error");
      EXPECT_EQ(mine->error,
                tolvarine_core::Error(tolvarine_core::error::Case::HashMismatch).user_message());
      // A changed file is a final failure: the attempt marks the row itself and reports nothing to
      // retry, so the schedule drops it after one try.
      EXPECT_FALSE(ann.service().retry_entry(id)) << "not tried again";
    } else {
      EXPECT_EQ(mine->status, "complete");
      EXPECT_EQ(mine->bytes, content.size());
      // Complete on Ann's side means that her part is done; Ben still has to poll for the rest of
      // the file.
      ASSERT_TRUE(ben.poll_until([&] { return fs::exists(ben.received() / "album.zip"); }));
      EXPECT_TRUE(tolvarine_test::read_file(ben.received() / "album.zip") == content);
    }
  }
}

// Drives the whole schedule without a network transfer, checking each pause to the millisecond.
TEST_F(Supervisor, FailuresWorthAnotherTryAreRetriedOnTheScheduleThenGivenUp) {
  Device ann(svc_, "ann@example.org", "ann-laptop", clock_);
  ann.start_without_threads();
  // Interrupted, but with no record to carry on from: every attempt fails and may be retried.
  FilesendTransfer row;
  row.transfer_id = "0123456789abcdef0123456789abcdef";
  row.direction = "send";
  row.peer_email = "ben@example.org";
  row.status = "interrupted";
  ann.service().list().upsert(row);

  // Notes the row at time 0, from which the first pause of 30 s is counted.
  ann.service().supervisor_tick();
  struct Step {
    std::chrono::milliseconds wait;
    std::uint32_t attempts_before;  // after waiting all but 1 ms
  };
  // Each pause starts at the failure before it, so the attempts fall at 30, 90, 210, 510 and 810
  // s. The fifth failure is the last.
  const std::vector<Step> steps = {{30s, 0}, {60s, 1}, {120s, 2}, {300s, 3}, {300s, 4}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.attempts_before);
    clock_.advance(step.wait - 1ms);
    ann.service().supervisor_tick();
    const auto entry = ann.service().retry_entry(row.transfer_id);
    ASSERT_TRUE(entry);
    // One millisecond early the count is still the old one, which shows that this tick made no
    // attempt.
    EXPECT_EQ(entry->attempts, step.attempts_before);
    EXPECT_EQ(ann.row(row.transfer_id)->status, "interrupted");
    clock_.advance(1ms);
    ann.service().supervisor_tick();
  }
  EXPECT_EQ(ann.row(row.transfer_id)->status, "error");
  EXPECT_EQ(ann.row(row.transfer_id)->error, "gave up after repeated retries");
  EXPECT_FALSE(ann.service().retry_entry(row.transfer_id));
}

// Stops a send at a known point, cancels it there and checks how each side ends.
TEST_F(Supervisor, ACancelEndsTheSendHereAndTheReceiveThereAsCancelledBySender) {
  Device ann(svc_, "ann@example.org", "ann-laptop");
  Device ben(svc_, "ben@example.org", "ben-desk");
  ben.set_mode(settings::ReceivingMode::AutoAcceptAnyVerified);
  ASSERT_TRUE(ben.service().poll_once());
  tolvarine_test::Gate held;
  ann.set_wrap([&](std::string_view, std::unique_ptr<filesend::Transport> t) {
    return std::make_unique<testing::ScriptedPipe>(
        std::move(t), [&](std::uint64_t seq) -> std::optional<tolvarine_core::Error> {
          // Holds the second chunk on its way out, so the cancel is certain to land in the middle
          // of the transfer. The hook returns no error, so what ends the send is the cancel and
          // not a scripted failure.
          if (seq == 1) held.hold("put");
          return std::nullopt;
        });
  });
  auto sent = std::async(std::launch::async, [&] {
    return ann.service().send_files(to_ben({ann.file("big.iso", pattern(9 * 1024 * 1024, 6))}));
  });
  ASSERT_TRUE(ben.poll_until([&] { return held.holding(); }));
  // Ann's list holds this one send, so the first row is the right one. Its id is needed before
  // `send_files` has returned it.
  const std::string id = ann.service().list().snapshot().at(0).transfer_id;
  ann.service().cancel(id);
  held.release();
  auto rows = sent.get();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->at(0).status, "canceled") << "not the relay's error after the cancel";
  ASSERT_TRUE(ben.poll_until([&] {
    const auto theirs = ben.row(id);
    return theirs && theirs->status == "cancelled_by_sender";
  })) << tolvarine_core::base::Json(ben.service().list().snapshot()).dump();
  // Raising a cancel answers false once no receive is registered under the id. Only then is the
  // status read again, as a receive still winding down could have changed it.
  ASSERT_TRUE(wait_until([&] { return !ben.service().cancels().raise(id); }))
      << "the receive ended";
  EXPECT_EQ(ben.row(id)->status, "cancelled_by_sender");
  EXPECT_FALSE(fs::exists(ben.received() / "big.iso"));
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
