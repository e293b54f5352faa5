// The mesh's side of received files without a network: the queue the application takes from,
// the spool budget that admits receives, the count of receives at once, and what a finished
// receive tells the log and the hooks.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "filesend/lan_offer_session.hpp"
#include "mesh/file_offers.hpp"
#include "mesh/mesh_state.hpp"
#include "support/fake_clock.hpp"
#include "support/recording_hooks.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::mesh {
namespace {

namespace fs = std::filesystem;
using filesend::LanFileOffer;

constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kGiB = 1'073'741'824;

// Each test gets its own state, fake clock and temporary folder. `state_` is built from `clock_`
// and `counters_`, so those two must stay declared before it.
class IncomingFiles : public ::testing::Test {
 protected:
  // A spool that declares `size` bytes; only its name is on disk, which is all the budget and
  // the queue look at.
  LanFileOffer spooled(std::uint64_t size) {
    auto created = filesend::SealedSpool::create(dir_.path(), 1'048'576, size);
    EXPECT_TRUE(created) << created.error().user_message();
    return offer(size, filesend::OfferData(std::move(created->spool)));
  }
  // The buffer is as long as the declared size, so the queue's memory limit sees the same number
  // by either measure.
  static LanFileOffer in_memory(std::uint64_t size) {
    return offer(size, filesend::OfferData(base::SecretBytes(static_cast<std::size_t>(size))));
  }
  // Every offer gets a fresh random transfer id, which lets the tests tell one offer from another
  // after a trip through the queue.
  static LanFileOffer offer(std::uint64_t size, filesend::OfferData data) {
    return LanFileOffer{"f.bin",
                        "application/octet-stream",
                        base::uuid_v4(base::system_random()).value(),
                        "Laptop",
                        size,
                        std::move(data)};
  }
  // Only spools are created in this folder, so the number of entries is the number of spool files
  // not yet deleted.
  std::size_t spool_files() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()));
  }
  // A partial receive of `held` 1 MiB chunks kept for resume.
  void keep_partial(MeshState& state, std::uint64_t held) {
    // The header declares 8 GiB whatever `held` says, so a budget that counted the declared size
    // instead of the chunks received would admit nothing in the partial case below.
    auto created = filesend::SealedSpool::create(dir_.path(), 1'048'576, 8 * kGiB);
    ASSERT_TRUE(created);
    filesend::FileOfferHeader header;
    header.v = 2;
    header.transfer_id = base::uuid_v4(base::system_random()).value();
    header.size = 8 * kGiB;
    header.chunk_size = 1'048'576;
    filesend::lock_resume_table(state.resume())
        ->put_partial(filesend::PartialSpool{header,
                                             std::move(created->spool),
                                             std::move(created->file),
                                             std::move(created->sealer),
                                             {},
                                             held,
                                             clock_.monotonic()});
  }

  tolvarine_test::FakeClock clock_;
  relstats::Counters counters_;
  MeshState state_{clock_, base::system_random(), counters_, {}};
  tolvarine_test::TempDir dir_;
};

TEST_F(IncomingFiles, FourReceivesAreAdmittedAtOnceAndEachGivesItsSpaceBack) {
  std::vector<SpoolAdmission> held;
  for (int i = 0; i < 4; ++i) {
    auto admitted = state_.try_reserve_spool();
    ASSERT_TRUE(admitted) << "receive " << i;
    held.push_back(std::move(*admitted));
  }
  EXPECT_EQ(state_.spool_reserved(), 4 * kSpoolReservation);
  EXPECT_FALSE(state_.try_reserve_spool());
  // Dropping an admission is what returns its reservation; there is no separate call to release
  // it.
  held.pop_back();
  EXPECT_EQ(state_.spool_reserved(), 3 * kSpoolReservation);
  EXPECT_TRUE(state_.try_reserve_spool());  // dropped again at once
  held.clear();
  EXPECT_EQ(state_.spool_reserved(), 0u);
}

// A receive is admitted while at most 6 GiB is held. With 5 GiB queued the first reservation fits
// and the second does not. Exactly 6 GiB of partial chunks still leaves room for one, because they
// count as 6 * 1024 chunks of 1 MiB without tags. Three queued 2 GiB spools also carry 3 * 2048
// tags of 16 bytes, 96 KiB in total, and that excess refuses even the first.
TEST_F(IncomingFiles, QueuedSpoolsAndKeptPartialsCountAgainstTheBudget) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> queued;  // spooled offers' sizes
    std::uint64_t partial_chunks;
    int admitted;
  };
  const Case cases[] = {
      {"nothing held", {}, 0, 4},
      {"5 GiB of spooled offers queued", {2 * kGiB, 2 * kGiB, kGiB}, 0, 1},
      {"a 6 GiB partial", {}, 6 * 1024, 1},
      {"just over 6 GiB held", {2 * kGiB, 2 * kGiB, 2 * kGiB}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new state for each case, so that one case's queue and partials do not count against the
    // next.
    MeshState state(clock_, base::system_random(), counters_, {});
    for (const std::uint64_t size : c.queued) ASSERT_TRUE(state.push_incoming_file(spooled(size)));
    if (c.partial_chunks > 0) keep_partial(state, c.partial_chunks);
    // Declared after `state`, so the admissions are given back while the state they came from
    // still exists.
    std::vector<SpoolAdmission> held;
    while (auto admitted = state.try_reserve_spool()) held.push_back(std::move(*admitted));
    EXPECT_EQ(static_cast<int>(held.size()), c.admitted);
  }
}

// Three limits are tried in turn, with the queue emptied between them: 16 offers, 200 MiB in
// memory and 8 GiB in spool files.
TEST_F(IncomingFiles, TheQueueRefusesPastItsLimitsAndARefusedSpoolIsDeleted) {
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(state_.push_incoming_file(spooled(10)));
  EXPECT_EQ(spool_files(), 16u);
  EXPECT_FALSE(state_.push_incoming_file(spooled(10)));
  EXPECT_EQ(spool_files(), 16u) << "the seventeenth spool goes with its refusal";
  EXPECT_EQ(state_.take_incoming_files().size(), 16u);
  EXPECT_EQ(spool_files(), 0u) << "dropped by the caller who took them";

  ASSERT_TRUE(state_.push_incoming_file(in_memory(150 * kMiB)));
  // 150 + 60 is 210 MiB and refused; 150 + 50 reaches 200 MiB exactly and is taken, after which a
  // single byte more is refused.
  EXPECT_FALSE(state_.push_incoming_file(in_memory(60 * kMiB)));
  EXPECT_TRUE(state_.push_incoming_file(in_memory(50 * kMiB)));
  EXPECT_FALSE(state_.push_incoming_file(in_memory(1)));
  EXPECT_TRUE(state_.push_incoming_file(spooled(10))) << "a spool takes no memory";
  // Empties the queue, so the disk figures below start from zero.
  state_.take_incoming_files();

  // Spool files are judged by their length on disk: the plaintext and a tag per chunk.
  ASSERT_TRUE(state_.push_incoming_file(spooled(4 * kGiB)));
  // Each spool has 4096 chunks and so 64 KiB of tags. The first takes 4 GiB + 64 KiB on disk and
  // this one 4 GiB - 128 KiB + 64 KiB, which together make exactly 8 GiB; one more byte of
  // plaintext no longer fits.
  ASSERT_TRUE(state_.push_incoming_file(spooled(4 * kGiB - 2 * 4096 * 16)));
  EXPECT_FALSE(state_.push_incoming_file(spooled(1)));
  EXPECT_TRUE(state_.push_incoming_file(in_memory(1)));
}

TEST_F(IncomingFiles, OffersAreTakenOnceAndThoseNotSavedGoBackInFront) {
  ASSERT_TRUE(state_.push_incoming_file(spooled(10)));
  ASSERT_TRUE(state_.push_incoming_file(in_memory(3)));
  auto taken = state_.take_incoming_files();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_TRUE(state_.take_incoming_files().empty());

  const std::string first = taken[0].transfer_id;
  ASSERT_TRUE(state_.push_incoming_file(in_memory(5)));  // arrived meanwhile
  // Put back past the queue's own limits: they were admitted once.
  for (int i = 0; i < 16; ++i) taken.push_back(spooled(1));
  // Puts back 18 offers, the two taken and the 16 added, in front of the one that arrived
  // meanwhile: 19 in all, of which 17 are spools. The earliest offer must come out first again and
  // the 5-byte newcomer last.
  state_.put_back_incoming_files(std::move(taken));
  EXPECT_EQ(spool_files(), 17u) << "no spool is lost on its way back";
  const auto again = state_.take_incoming_files();
  ASSERT_EQ(again.size(), 19u);
  EXPECT_EQ(again.front().transfer_id, first);
  EXPECT_EQ(again.back().size, 5u);
}

// This count is separate from the spool budget: no space is reserved here, and a receive that ends
// frees its place for the next.
TEST_F(IncomingFiles, AtMostFourReceivesRunAtOnce) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(state_.try_begin_file_receive());
  EXPECT_FALSE(state_.try_begin_file_receive());
  EXPECT_EQ(state_.file_receives(), 4u);
  state_.end_file_receive();
  EXPECT_TRUE(state_.try_begin_file_receive());
}

TEST_F(IncomingFiles, AFinishedReceiveIsLoggedQueuedOrReportedForItsTransfer) {
  testing::RecordingHooks hooks;
  const filesend::LanOfferMeta meta{"a.txt", "text/plain", "t-1", "Laptop", 3};

  queue_received_offer(in_memory(3), state_, hooks, "0000000a", meta);
  queue_received_offer(fail(Error(error::Case::ChunkAuth)), state_, hooks, "0000000a",
                       std::nullopt);
  queue_received_offer(fail(Error(error::Case::ChunkAuth)), state_, hooks, "0000000a", meta);
  // With the offer queued by the first call this makes 16, so the spool that follows finds the
  // queue full.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(state_.push_incoming_file(in_memory(1)));
  queue_received_offer(spooled(7), state_, hooks, "0000000a", meta);

  const auto calls = hooks.calls();
  // Five lines from four calls: the refused offer is logged as received first and then as dropped,
  // since the receive itself succeeded.
  ASSERT_EQ(calls.logs.size(), 5u);
  EXPECT_EQ(calls.logs[0], "lan: received file offer (3 bytes) from 0000000a");
  EXPECT_EQ(calls.logs[1].rfind("lan: receiving file offer from 0000000a failed: ", 0), 0u);
  EXPECT_EQ(calls.logs[3], "lan: received file offer (7 bytes) from 0000000a");
  EXPECT_EQ(calls.logs[4], "lan: incoming file offer dropped: queue full (from 0000000a)");
  // No event without the header; the queue-full one names the offer's own transfer.
  ASSERT_EQ(calls.file_progress.size(), 2u);
  EXPECT_EQ(calls.file_progress[0].kind, IncomingFileProgress::Kind::Error);
  EXPECT_EQ(calls.file_progress[0].transfer_id, "t-1");
  EXPECT_EQ(calls.file_progress[0].message, Error(error::Case::ChunkAuth).user_message());
  // `meta` says "t-1" here too, so a different id shows that the event was built from the offer
  // and not from the header.
  EXPECT_NE(calls.file_progress[1].transfer_id, "t-1");
  EXPECT_EQ(calls.file_progress[1].message,
            "This device is handling too many incoming files right now.");
  EXPECT_EQ(state_.incoming_file_count(), 16u);
  // The refused 7-byte spool was the only one on disk, and its file went with the refusal.
  EXPECT_EQ(spool_files(), 0u);
}

}  // namespace
}  // namespace tolvarine_core::mesh
