/*
 * Runs the table that keeps interrupted transfers, and the acknowledgement that states how much is
 * held, through their limits. The table tests create real spool files in a temporary directory,
 * give them to the table, and judge it both by what it hands back and by which files are still on
 * disk. Age comes from a fake clock that the tests advance by hand, so no test has to wait.
 */
#include "filesend/lan_offer_session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::filesend {
namespace {

using namespace std::chrono_literals;

constexpr NoncePrefix kPrefix{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Two calls with the same id give equal headers, so a partial stored under one call is matched by
// a header built in another.
FileOfferHeader header_for(const std::string& id) {
  FileOfferHeader h;
  h.v = 2;
  h.name = "a.txt";
  h.mime = "text/plain";
  h.size = 5'000'000;
  h.transfer_id = id;
  h.from_name = "desk";
  h.chunk_size = kSessionChunkSize;
  return h;
}

class ResumeTableTest : public ::testing::Test {
 protected:
  // A partial of `id` kept now; `path` names its spool file.
  PartialSpool partial(const std::string& id, std::filesystem::path* path = nullptr) {
    const FileOfferHeader h = header_for(id);
    auto created = SealedSpool::create(dir.path(), kSessionChunkSize, h.size);
    EXPECT_TRUE(created) << created.error();
    // Copied before the spool is moved into the result below, since a moved-from spool has an
    // empty path.
    if (path) *path = created->spool.path();
    // No chunk is written, so the file stays empty; the held count of 2 is only a value to
    // recognise later. `kPrefix` is separate from the random prefix that `create` gave the sealer.
    return PartialSpool{
        h, std::move(created->spool), std::move(created->file), std::move(created->sealer), kPrefix,
        2, clock.monotonic()};
  }

  // Members are destroyed in reverse order, so the table drops its remaining spools while the
  // directory still exists.
  tolvarine_test::TempDir dir;
  tolvarine_test::FakeClock clock;
  ResumeTable table{clock};
};

// A partial resumes at 3,599 seconds and is gone, its spool with it, at 3,600.
TEST_F(ResumeTableTest, PartialsExpireAfterAnHour) {
  // Both rounds use one table and one running clock. The first takes its partial out again, and
  // the second stamps a new one at the time reached by then, so its 3,600 seconds count from
  // there.
  for (const auto& [age, kept] : {std::pair{3'599s, true}, std::pair{3'600s, false}}) {
    SCOPED_TRACE(age.count());
    std::filesystem::path path;
    table.put_partial(partial("id", &path));
    clock.advance(age);
    auto taken = table.take_partial(header_for("id"), kPrefix);
    EXPECT_EQ(taken.has_value(), kept);
    // In the first round the file survives because `taken` now owns the spool.
    EXPECT_EQ(std::filesystem::exists(path), kept);
  }
}

// Only a header that matches in every field that shapes the spool, and the same prefix, takes
// the partial back; any other drops it and deletes its spool.
TEST_F(ResumeTableTest, OnlyAMatchingHeaderResumes) {
  struct Change {
    std::string what;
    std::function<void(FileOfferHeader&, NoncePrefix&)> apply;
  };
  // The first row is the control; each other row changes one thing. The prefix row flips the
  // lowest bit of the last byte, 12 to 13.
  const Change changes[] = {
      {"nothing", [](FileOfferHeader&, NoncePrefix&) {}},
      {"size", [](FileOfferHeader& h, NoncePrefix&) { ++h.size; }},
      {"chunk size", [](FileOfferHeader& h, NoncePrefix&) { h.chunk_size = 65'536; }},
      {"name", [](FileOfferHeader& h, NoncePrefix&) { h.name = "b.txt"; }},
      {"mime", [](FileOfferHeader& h, NoncePrefix&) { h.mime = "image/png"; }},
      {"from name", [](FileOfferHeader& h, NoncePrefix&) { h.from_name = "laptop"; }},
      {"prefix", [](FileOfferHeader&, NoncePrefix& p) { p[11] ^= 1; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    std::filesystem::path path;
    table.put_partial(partial("id", &path));
    FileOfferHeader h = header_for("id");
    NoncePrefix prefix = kPrefix;
    change.apply(h, prefix);
    const bool same = change.what == "nothing";
    auto taken = table.take_partial(h, prefix);
    ASSERT_EQ(taken.has_value(), same);
    if (same) {
      EXPECT_EQ(taken->held, 2u);
    }
    // A match moved the spool into `taken`, so it must be dropped here before the file can be
    // gone; after a mismatch this does nothing and the table itself must have deleted it.
    taken.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(table.partial_count(), 0u);
  }
}

// A fifth id evicts the partial kept longest ago; the same id replaces its older partial.
TEST_F(ResumeTableTest, KeepsFourPartialsEvictingTheOldest) {
  std::filesystem::path paths[5];
  for (int i = 0; i < 5; ++i) {
    table.put_partial(partial("id" + std::to_string(i), &paths[i]));
    // Distinct times make id0 plainly the oldest when the fifth arrives.
    clock.advance(1s);
  }
  EXPECT_EQ(table.partial_count(), kResumeMaxPartials);
  EXPECT_FALSE(std::filesystem::exists(paths[0]));
  for (int i = 1; i < 5; ++i) {
    EXPECT_TRUE(std::filesystem::exists(paths[i]));
  }

  std::filesystem::path again;
  // The table is full with id1 to id4, so the count staying the same and id2 surviving show that
  // only the old id1 was dropped.
  table.put_partial(partial("id1", &again));
  EXPECT_EQ(table.partial_count(), kResumeMaxPartials);
  EXPECT_FALSE(std::filesystem::exists(paths[1]));
  EXPECT_TRUE(std::filesystem::exists(again));
  EXPECT_TRUE(std::filesystem::exists(paths[2]));
}

// The last 64 completed ids are remembered; completing an id drops its partial.
TEST_F(ResumeTableTest, RemembersTheLastCompletedIds) {
  std::filesystem::path path;
  table.put_partial(partial("id0", &path));
  // Marks 65 ids, id0 to id64, one more than is remembered, so id0 falls out and id1 is now the
  // oldest.
  for (int i = 0; i <= 64; ++i) table.mark_completed("id" + std::to_string(i));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(table.partial_count(), 0u);
  EXPECT_FALSE(table.is_completed("id0"));
  EXPECT_TRUE(table.is_completed("id1"));
  EXPECT_TRUE(table.is_completed("id64"));
  table.mark_completed("id1");  // already there: no duplicate pushes another out
  EXPECT_TRUE(table.is_completed("id2"));
}

TEST(ResumeAckTest, ParsesOnlyOneUnsignedHave) {
  // Unknown keys are tolerated, but a missing, negative, fractional, quoted or repeated `have` is
  // refused. The largest 64-bit value must come back exactly, which a parser going through a
  // double would lose.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {R"({"have":3})", 3},
      {R"({"have":18446744073709551615,"more":[1]})", 18'446'744'073'709'551'615u},
      {R"({})", std::nullopt},
      {R"({"have":-1})", std::nullopt},
      {R"({"have":1.5})", std::nullopt},
      {R"({"have":"3"})", std::nullopt},
      {R"({"have":1,"have":2})", std::nullopt},
  };
  for (const auto& [text, have] : cases) {
    SCOPED_TRACE(text);
    auto ack = ResumeAck::parse(text);
    ASSERT_EQ(ack.has_value(), have.has_value());
    if (have) {
      EXPECT_EQ(ack->have, *have);
    }
  }
  EXPECT_EQ(*ResumeAck{7}.encode(), R"({"have":7})");
}

}  // namespace
}  // namespace tolvarine_core::filesend
