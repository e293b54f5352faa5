// "transfers.db" on real SQLite files, and the outbox on a real folder: modes, what each
// statement keeps, finds or refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "transfers/outbox.hpp"
#include "transfers/transfers_store.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::mode_bits;
using tolvarine_test::TempDir;

// Values follow the column order of the table. Direction, saved path and the counts (10 total, 5
// done) are fixed; the two times at the end are both plain integers, so mind their order: first
// write, then last change.
TransferRow row(std::string id, std::string peer, std::optional<std::string> name,
                std::string state, std::int64_t created, std::int64_t updated) {
  return TransferRow{
      std::move(id),    "send",  std::move(peer), std::move(name), std::nullopt, 10, 5,
      std::move(state), created, updated};
}

std::vector<std::string> ids(const std::vector<TransferRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.transfer_id);
  return out;
}

class TransfersStoreTest : public ::testing::Test {
 protected:
  // The extra "data" level gives the file a folder of its own, whose mode the first test checks.
  fs::path path() const { return dir_.path() / "data" / "transfers.db"; }
  TransfersStore open() {
    auto store = TransfersStore::open(path());
    EXPECT_TRUE(store) << store.error();
    return std::move(*store);
  }
  TempDir dir_;
};

TEST_F(TransfersStoreTest, ItIsPrivateAndAnUpsertKeepsOnlyTheFirstWriteTime) {
  {
    // The inner scope closes this connection before the modes are read and the file is opened
    // again.
    auto store = open();
    ASSERT_TRUE(store.upsert(row("t1", "a@example.org", "a.txt", "sending", 100, 100)));
    // Differs from the first row in each field but the id, so a column the update left out would
    // show. The missing name must replace "a.txt" with NULL, and of the two 900s only the last
    // change is taken: the first write stays 100.
    TransferRow later{"t1", "receive", "b@example.org", std::nullopt, "/x/a.txt",
                      7,    7,         "complete",      900,          900};
    ASSERT_TRUE(store.upsert(later));
  }
  EXPECT_EQ(mode_bits(path()), 0600u);
  EXPECT_EQ(mode_bits(path().parent_path()), 0700u);
  auto store = open();  // the schema again, on a file that has it
  const auto got = store.get("t1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (TransferRow{"t1", "receive", "b@example.org", std::nullopt, "/x/a.txt", 7, 7,
                                "complete", 100, 900}));
  EXPECT_EQ(*store.get("nobody"), std::nullopt);
}

TEST_F(TransfersStoreTest, ListsNewestFirstAndSearchesAcrossAllOfUnicodeCase) {
  auto store = open();
  ASSERT_TRUE(store.upsert(row("t1", "Abc@Example.org", "x.bin", "complete", 1, 10)));
  ASSERT_TRUE(store.upsert(row("t2", "z@example.org", "REPORT-abc.PDF", "complete", 2, 10)));
  ASSERT_TRUE(store.upsert(row("t3", "z@example.org", "ÉTÉ.txt", "complete", 3, 30)));
  // Without a file name the search compares an empty text in its place, so this row can match by
  // its peer only.
  ASSERT_TRUE(store.upsert(row("t4", "z@example.org", std::nullopt, "sending", 4, 5)));
  struct Case {
    std::optional<std::string> query;
    std::vector<std::string> ids;
  };
  // "ABC" finds t2 by its file name and t1 by its peer; both changed at 10, so t2 comes first for
  // its later first write (2 against 1). The blank query takes the unfiltered path.
  const Case cases[] = {
      {std::nullopt, {"t3", "t2", "t1", "t4"}},  // equal times: the later first write first
      {"  \t", {"t3", "t2", "t1", "t4"}},
      {"ABC", {"t2", "t1"}},
      {"a_c", {"t2", "t1"}},  // "_" stays a wildcard
      {"été", {"t3"}},        // beyond ASCII, which SQLite's own LIKE would miss
      {"ÉTÉ", {"t3"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.value_or("(none)"));
    const auto rows = store.list(c.query, 50, 0);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(ids(*rows), c.ids);
  }
  // Skips t3, the newest, and takes the next two.
  EXPECT_EQ(ids(*store.list(std::nullopt, 2, 1)), (std::vector<std::string>{"t2", "t1"}));
}

TEST_F(TransfersStoreTest, ClearingFinishedRowsKeepsActiveAndExpiredOnes) {
  auto store = open();
  // Each state is stored once with the state itself as the id, so the ids left over name the
  // states that survived. Expired belongs to neither the finished nor the active set and is added
  // by hand.
  std::vector<std::string> states(kFinishedStates.begin(), kFinishedStates.end());
  states.insert(states.end(), kActiveStates.begin(), kActiveStates.end());
  states.push_back(std::string(kExpired));
  for (std::size_t i = 0; i < states.size(); ++i) {
    ASSERT_TRUE(store.upsert(
        row(states[i], "p@example.org", "f", states[i], 1, static_cast<std::int64_t>(i))));
  }
  const auto cleared = store.clear_finished();
  ASSERT_TRUE(cleared) << cleared.error();
  // The delete statement has six placeholders, one for each finished state; a change to that set
  // needs the statement and this count changed with it.
  EXPECT_EQ(*cleared, 6u);
  const auto left = ids(*store.list(std::nullopt, 50, 0));
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
            (std::set<std::string>{"queued", "sending", "receiving", "interrupted", "expired"}));
}

TEST_F(TransfersStoreTest, ARecordReadBackHasNoErrorNorTransportAndItsDoneCountAsSize) {
  // Size (999), bytes done (40) and total (100) all differ, so a mix-up shows. The row has no
  // column for the size, the error or the transport: the size comes back as 40, the other two come
  // back empty.
  FilesendTransfer t{"t1", "send", "p@example.org", "f.bin",      "error", "relay down",
                     77,   999,    "relay",         std::nullopt, 40,      100};
  auto store = open();
  ASSERT_TRUE(store.upsert(row_of(t)));
  const auto back = filesend_transfer_from_row(**store.get("t1"));
  EXPECT_EQ(back, (FilesendTransfer{"t1", "send", "p@example.org", "f.bin", "error", std::nullopt,
                                    77, 40, "", std::nullopt, 40, 100}));
}

TEST(TransferPaths, StatAndPhantomsSayWhatStillStandsBehindARow) {
  TempDir dir;
  tolvarine_test::write_file(dir / "kept.bin", "x");
  std::vector<TransferRow> rows = {
      TransferRow{"kept", "receive", "p", "k", (dir / "kept.bin").string(), 1, 1, "complete", 1, 1},
      TransferRow{"gone", "receive", "p", "g", (dir / "gone.bin").string(), 1, 1, "complete", 1, 1},
      TransferRow{"none", "send", "p", "n", std::nullopt, 1, 1, "complete", 1, 1}};
  // "none" has no saved path and so gets no entry at all, which differs from "gone", whose entry
  // is false.
  EXPECT_EQ(stat_paths(rows), (std::map<std::string, bool>{{"gone", false}, {"kept", true}}));
  // "a" has a resume record, "b" an outbox entry and "c" is not active; "d" and "e" have nothing
  // behind them and keep their order.
  EXPECT_EQ(phantom_active_ids({{"a", "interrupted"},
                                {"b", "queued"},
                                {"c", "complete"},
                                {"d", "sending"},
                                {"e", "receiving"}},
                               {"a"}, {"b"}),
            (std::vector<std::string>{"d", "e"}));
}

// ---- The outbox ----

TEST(Outbox, EntriesAreSavedPrettyAndPrivateAndReadBackWhole) {
  TempDir dir;
  const auto store = OutboxStore::open(dir / "state");
  ASSERT_TRUE(store);
  EXPECT_EQ(mode_bits(dir / "state"), 0700u);
  const OutboxEntry entry{"abc_12-3", "p@example.org", {"/a/x.bin", "/b/y.txt"}, 1234, 2};
  ASSERT_TRUE(store->save(entry));
  const fs::path file = dir / "state" / "abc_12-3.outbox.json";
  EXPECT_EQ(mode_bits(file), 0600u);
  // Compares the exact bytes: key order, two-space indent and no newline at the end.
  EXPECT_EQ(tolvarine_test::read_file(file),
            "{\n  \"id\": \"abc_12-3\",\n  \"to_email\": \"p@example.org\",\n  \"paths\": [\n"
            "    \"/a/x.bin\",\n    \"/b/y.txt\"\n  ],\n  \"queued_at_ms\": 1234,\n"
            "  \"attempts\": 2\n}");
  EXPECT_EQ(*store->load("abc_12-3"), entry);
  EXPECT_EQ(*store->load("missing"), std::nullopt);
  // Written by hand without "attempts", since save() writes that key.
  tolvarine_test::write_file(dir / "state" / "old.outbox.json",
                             R"({"id":"old","to_email":"q","paths":[],"queued_at_ms":5})");
  EXPECT_EQ(store->load("old")->value().attempts, 0u) << "no count is no attempt";
  ASSERT_TRUE(store->remove("abc_12-3"));
  ASSERT_TRUE(store->remove("abc_12-3")) << "removing twice is no error";
}

TEST(Outbox, IdsThatCouldNameAnotherFileAreRefusedUntouched) {
  TempDir dir;
  const auto store = OutboxStore::open(dir.path());
  ASSERT_TRUE(store);
  // One character over the limit of 64, an empty id, and ids with a dot or a slash, which could
  // reach outside the entry's own file name.
  for (const std::string& id : {std::string(65, 'a'), std::string(), std::string("a.b"),
                                std::string("../x"), std::string("a/b")}) {
    SCOPED_TRACE(id);
    const auto saved = store->save(OutboxEntry{id, "p", {}, 1, 0});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().user_message(), "api: invalid outbox id");
    // The call itself fails here, unlike a valid id without a file, which loads as an empty
    // optional.
    EXPECT_FALSE(store->load(id));
    EXPECT_FALSE(store->remove(id));
  }
  EXPECT_TRUE(store->save(OutboxEntry{std::string(64, 'a'), "p", {}, 1, 0}));
}

TEST(Outbox, TheListingHoldsReadableEntriesOldestFirstAndLeavesTheRest) {
  TempDir dir;
  const auto store = OutboxStore::open(dir.path());
  ASSERT_TRUE(store);
  // Saved out of time order, and sorting by name would give early, late, middle, so only a sort by
  // queue time passes.
  for (const auto& [id, at] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"late", 300}, {"early", 100}, {"middle", 200}}) {
    ASSERT_TRUE(store->save(OutboxEntry{id, "p", {"/f"}, at, 0}));
  }
  // A dot-file shaped like an unfinished write, a file of another kind, and an entry cut off in
  // the middle of its JSON. The last has the right suffix but must neither fail the listing nor
  // appear in it.
  const std::vector<std::string> others = {".late.outbox.json.12-34.tmp", "0123abcd.resume",
                                           "broken.outbox.json"};
  tolvarine_test::write_file(dir / others[0], "{}");
  tolvarine_test::write_file(dir / others[1], "sealed");
  tolvarine_test::write_file(dir / others[2], "{\"id\": ");
  const auto all = store->load_all();
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> order;
  for (const auto& e : *all) order.push_back(e.id);
  EXPECT_EQ(order, (std::vector<std::string>{"early", "middle", "late"}));
  // Listing only reads: the files it passes over stay on disk.
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

TEST(Outbox, TransferIdsAreThirtyTwoHexDigitsAndValidIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto id = generate_transfer_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    EXPECT_TRUE(is_valid_outbox_id(*id));
    seen.insert(*id);
  }
  // The set drops duplicates, so 20 entries mean that no two draws were alike.
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
