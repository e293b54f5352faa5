/*
 * Tests LanFileStash through its public calls: the file count and both byte budgets, duplicate
 * ids, and the loan cycle. A fixture offers files of a stated size, held in memory or spooled into
 * a temporary directory, and the tests compare the outcome, the listed ids and the files left on
 * disk. The stash adds up the size in each row, which is what lets the cases work right at the
 * limits.
 */
#include "lan_files/stash.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lan_files/lan_files_test_support.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::lan_files {
namespace {

namespace fs = std::filesystem;
using Admitted = LanFileStash::Admitted;
using testing::memory_offer_claiming;
using testing::spool_claiming;

// Built on rows(), so an entry out on loan is absent from the result.
std::vector<std::string> ids(const LanFileStash& stash) {
  std::vector<std::string> out;
  for (const auto& row : stash.rows()) out.push_back(row.transfer_id);
  return out;
}

class StashTest : public ::testing::Test {
 public:  // the table's set-ups call them
  // Both helpers offer as Mesh, so the memory of answered folder offers plays no part when an id
  // is used again.
  LanFileStash::Admission in_memory(const std::string& id, std::uint64_t size) {
    return stash_->admit(incoming_of(memory_offer_claiming(id, size), IncomingLanFileSource::Mesh));
  }
  LanFileStash::Admission spooled(const std::string& id, std::uint64_t size) {
    return stash_->admit(
        incoming_of(spool_claiming(dir_.path(), id, size), IncomingLanFileSource::Mesh));
  }

  // Declared before stash_ and so destroyed after it: the stash lets go of its spools while the
  // directory object still exists.
  tolvarine_test::TempDir dir_;
  std::unique_ptr<LanFileStash> stash_ = std::make_unique<LanFileStash>();
};

// Each row prepares a new stash, offers one file called "new" and checks the outcome, the refusal
// text and the list.
TEST_F(StashTest, AdmissionKeepsToTheCountAndBothBudgets) {
  struct Row {
    const char* what;
    std::function<void(StashTest&)> before;
    bool spooled;
    std::uint64_t size;
    Admitted want;
    const char* refusal;
  };
  // One-byte files keep both byte totals tiny, so the count alone decides these rows.
  const auto files = [](std::size_t n) {
    return [n](StashTest& t) {
      for (std::size_t i = 0; i < n; ++i) t.in_memory("m" + std::to_string(i), 1);
    };
  };
  const auto memory = [](std::uint64_t bytes) {
    return [bytes](StashTest& t) { t.in_memory("held", bytes); };
  };
  const auto disk = [](std::uint64_t bytes) {
    return [bytes](StashTest& t) { t.spooled("held", bytes); };
  };
  // The exact fits are 209715190 + 10 = 209715200 in memory and 4294967286 + 10 = 4294967296 on
  // disk. The 33rd file is a spool beside 32 in-memory files, which shows that the count covers
  // both kinds together.
  const Row rows[] = {
      {"the 32nd file", files(31), false, 1, Admitted::Taken, ""},
      {"a 33rd file", files(32), true, 1, Admitted::Refused, "too many pending offers"},
      {"memory filled exactly", memory(209'715'190), false, 10, Admitted::Taken, ""},
      {"memory one byte over", memory(209'715'195), false, 10, Admitted::Refused,
       "pending offers would exceed the memory budget"},
      {"a spool beside full memory", memory(209'715'195), true, 10, Admitted::Taken, ""},
      {"a single file over memory", files(0), false, 209'715'201, Admitted::Refused,
       "pending offers would exceed the memory budget"},
      {"spools filled exactly", disk(4'294'967'286), true, 10, Admitted::Taken, ""},
      {"spools one byte over", disk(4'294'967'290), true, 10, Admitted::Refused,
       "pending offers would exceed the disk budget"},
      {"memory beside full spools", disk(4'294'967'290), false, 10, Admitted::Taken, ""},
      {"a size no sum can hold", disk(4'294'967'290), true, UINT64_MAX, Admitted::Refused,
       "pending offers would exceed the disk budget"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The rows reuse the ids "new" and "held", which a shared stash would answer with AlreadyHeld.
    stash_ = std::make_unique<LanFileStash>();
    r.before(*this);
    // Taken before the offer, so a refusal must leave the list as it was and an accepted file must
    // come last.
    const auto before = ids(*stash_);
    const auto got = r.spooled ? spooled("new", r.size) : in_memory("new", r.size);
    EXPECT_EQ(got.outcome, r.want);
    EXPECT_EQ(got.refusal, r.refusal);
    auto want_ids = before;
    if (r.want == Admitted::Taken) want_ids.push_back("new");
    EXPECT_EQ(ids(*stash_), want_ids);
  }
}

// A refused spool goes with its file; only the stash's own spools stay on disk.
TEST_F(StashTest, ARefusedSpoolIsDeletedAndAHeldIdIsNotTakenTwice) {
  ASSERT_EQ(spooled("a", 4'294'967'290).outcome, Admitted::Taken);
  // admit takes the file by value, so the refused offer is gone by the end of this statement and
  // only the spool of "a" is left to count.
  ASSERT_EQ(spooled("b", 10).outcome, Admitted::Refused);
  EXPECT_EQ(testing::entries_of(dir_.path()).size(), 1u);

  // The second offer differs in size, storage and source, so the id alone makes it a duplicate;
  // the row must still show the first offer's size.
  const auto again =
      stash_->admit(incoming_of(memory_offer_claiming("a", 3), IncomingLanFileSource::Folder));
  EXPECT_EQ(again.outcome, Admitted::AlreadyHeld);
  ASSERT_EQ(stash_->rows().size(), 1u);
  EXPECT_EQ(stash_->rows()[0].size, 4'294'967'290u);
  EXPECT_EQ(stash_->rows()[0].to_json().dump(),
            R"({"transferId":"a","name":"f.bin","mime":"application/octet-stream",)"
            R"("size":4294967290,"fromName":"Laptop"})");
}

// An entry out for a save keeps its place, its id and its share of the limits; only a
// settled save removes it (and its spool).
TEST_F(StashTest, ALentEntryComesBackToItsPlaceUnlessTheSaveSettles) {
  in_memory("a", 1);
  spooled("b", 5);
  in_memory("c", 1);
  {
    // The inner scope ends this loan unsettled, which sends "b" back between "a" and "c".
    auto loan = stash_->lend("b");
    ASSERT_TRUE(loan);
    EXPECT_EQ(ids(*stash_), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(in_memory("b", 1).outcome, Admitted::AlreadyHeld);
    EXPECT_FALSE(stash_->lend("b"));
    EXPECT_FALSE(stash_->take("b"));
    // "a" and "c" wait and "b" is lent, which makes 3; the 29 files added here bring the count to
    // the limit of 32.
    for (int i = 3; i < 32; ++i) in_memory("m" + std::to_string(i), 1);
    EXPECT_EQ(in_memory("last", 1).outcome, Admitted::Refused);  // b still counts
  }
  auto back = ids(*stash_);
  ASSERT_GE(back.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(back.begin(), back.begin() + 3),
            (std::vector<std::string>{"a", "b", "c"}));

  auto loan = stash_->lend("b");
  ASSERT_TRUE(loan);
  loan->settle();
  // The loan is still alive here, so the spool must have gone with settle and not with the loan's
  // destructor.
  EXPECT_TRUE(testing::entries_of(dir_.path()).empty()) << "the spool outlived its save";
  EXPECT_EQ(in_memory("b", 1).outcome, Admitted::Taken);  // its id and its place are free
  EXPECT_EQ(stash_->take("nope").error().user_message(), "No such incoming file transfer.");
}

}  // namespace
}  // namespace tolvarine_desktop::lan_files
