// Pruning by age, count and byte budget, with pinned rows immune, as a table of histories.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "history/history_store.hpp"
#include "support/history_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::history {
namespace {

using Names = std::vector<std::string>;
using tolvarine_test::value_of;

struct Row {
  std::string name;
  std::int64_t ts;
  std::optional<std::string> mime = "image/png";
  std::size_t size = 10;
  bool pinned = false;
  bool sensitive = false;
};

Row text(std::string name, std::int64_t ts, bool sensitive = false) {
  return Row{std::move(name), ts, "text/plain", 10, false, sensitive};
}
Row image(std::string name, std::int64_t ts, std::size_t size = 10) {
  return Row{std::move(name), ts, "image/png", size};
}

constexpr std::uint64_t kNow = 1'000'000'000;

class HistoryPrune : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = HistoryStore::open(dir_ / "history.db", registry_);
    ASSERT_TRUE(s) << s.error();
    store_.emplace(std::move(s).value());
    auto side = db::Database::open(dir_ / "history.db");
    ASSERT_TRUE(side);
    side_.emplace(std::move(side).value());
  }

  // Rows go in through a second connection so that type, size and flags are set exactly.
  void put(const Row& r) {
    auto st = side_->prepare(
        "INSERT INTO clips (name, ts, raw, pinned, mime, sensitive) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, r.name));
    ASSERT_TRUE(st->bind_int(2, r.ts));
    ASSERT_TRUE(st->bind_blob(3, std::string(r.size, 'x')));
    ASSERT_TRUE(st->bind_int(4, r.pinned ? 1 : 0));
    ASSERT_TRUE(r.mime ? st->bind_text(5, *r.mime) : st->bind_null(5));
    ASSERT_TRUE(st->bind_int(6, r.sensitive ? 1 : 0));
    ASSERT_TRUE(st->run());
  }

  Names stored() {
    Names out;
    for (const auto& m : value_of(store_->load_meta(1000))) out.push_back(m.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  Names prune(const PruneBounds& bounds) {
    auto out = value_of(store_->prune_bounded(bounds));
    EXPECT_FALSE(out.delete_error) << *out.delete_error;
    return out.deleted;
  }

  tolvarine_test::TempDir dir_;
  LocalOnlyRegistry registry_;
  std::optional<HistoryStore> store_;
  std::optional<db::Database> side_;
};

TEST_F(HistoryPrune, RulesTable) {
  Row pinned_old = image("pinned", 1, 5000);
  pinned_old.pinned = true;
  Row pinned_mid = image("pinned", 99, 60);
  pinned_mid.pinned = true;
  Row caps{"caps", 1, "TEXT/PLAIN"};
  Row null_mime{"null", 1, std::nullopt};

  std::vector<Row> alternating;  // five texts and five images, newest first, alternating
  for (int i = 0; i < 5; ++i) {
    alternating.push_back(text("t" + std::to_string(i), 100 - 2 * i));
    alternating.push_back(image("i" + std::to_string(i), 99 - 2 * i));
  }
  const PruneBounds none{1000, 0, 0, 0, 0, kNow};

  const struct {
    const char* label;
    std::vector<Row> rows;
    PruneBounds bounds;
    Names survivors;
  } cases[] = {
      {"pinned survives every rule",
       {pinned_old, image("i", 500), text("t", 400)},
       {0, 1, 1, 1, 1, kNow},
       {"pinned"}},
      {"texts without an age limit are not counted",
       alternating,
       {3, 0, 0, 0, 0, kNow},
       {"i0", "i1", "i2", "t0", "t1", "t2", "t3", "t4"}},
      {"texts count when they can age",
       alternating,
       {3, 0, 0, 10 * kNow, 0, kNow},
       {"i0", "t0", "t1"}},
      {"a sensitive text counts even while texts never age",
       {text("plain", 100), text("secret", 99, true), image("img", 98)},
       {1, 0, 0, 0, 0, kNow},
       {"plain", "secret"}},
      {"sensitive lifetime beats the text age",
       {text("secret-old", kNow - 300'001, true), text("secret-new", kNow - 299'999, true),
        text("plain-old", kNow - 300'001)},
       {1000, 0, 0, 0, 300'000, kNow},
       {"plain-old", "secret-new"}},
      {"without a lifetime a sensitive text follows the text age",
       {text("secret-old", kNow - 2000, true), text("secret-new", kNow - 500, true)},
       {1000, 0, 0, 1000, 0, kNow},
       {"secret-new"}},
      {"media age leaves texts alone",
       {image("img-old", kNow - 2000), image("img-new", kNow - 10), text("txt-old", 1)},
       {1000, 0, 1000, 0, 0, kNow},
       {"img-new", "txt-old"}},
      {"budget keeps the newest rows that fit",
       {image("a80", 30, 80), image("b30", 20, 30), image("c10", 10, 10)},
       {1000, 100, 0, 0, 0, kNow},
       {"a80"}},
      {"newest row stays even alone over the budget",
       {image("big", 30, 150), image("small", 20, 10)},
       {1000, 100, 0, 0, 0, kNow},
       {"big"}},
      {"pinned bytes count towards the budget",
       {image("new", 100, 50), pinned_mid, image("old", 98, 10)},
       {1000, 100, 0, 0, 0, kNow},
       {"new", "pinned"}},
      {"texts' bytes count towards the budget",
       {text("t", 100), image("i", 99, 95)},
       {1000, 100, 0, 0, 0, kNow},
       {"t"}},
      {"NULL and capitalised types are media",
       {caps, null_mime, text("plain", 1)},
       {1000, 0, 1000, 0, 0, kNow},
       {"plain"}},
      {"capitalised text counts while texts never age",
       {Row{"caps", 5, "TEXT/PLAIN"}, text("plain", 4)},
       {0, 0, 0, 0, 0, kNow},
       {"plain"}},
      {"a window beyond now cuts off at 0",
       {image("zero", 0), image("ten", 10)},
       {1000, 0, 1000, 0, 0, 500},
       {"ten", "zero"}},
      {"limit 0 removes every counted row", alternating, {0, 0, 0, 1, 0, kNow}, {}},
      {"all rules off",
       alternating,
       none,
       {"i0", "i1", "i2", "i3", "i4", "t0", "t1", "t2", "t3", "t4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(store_->clear());
    Names all;
    for (const auto& r : c.rows) {
      put(r);
      all.push_back(r.name);
    }
    std::sort(all.begin(), all.end());
    Names removed = prune(c.bounds);
    std::sort(removed.begin(), removed.end());
    Names want_removed;
    std::set_difference(all.begin(), all.end(), c.survivors.begin(), c.survivors.end(),
                        std::back_inserter(want_removed));
    EXPECT_EQ(stored(), c.survivors);
    EXPECT_EQ(removed, want_removed) << "the result names exactly the rows that are gone";
  }
}

TEST_F(HistoryPrune, EmptyTableAndRegistry) {
  registry_.add("bystander");
  EXPECT_TRUE(prune({0, 1, 1, 1, 1, kNow}).empty());
  EXPECT_TRUE(registry_.is_local_only("bystander"));

  ASSERT_TRUE(store_->insert_flagged({.name = "lo-old", .ts = 1, .raw = "xx", .local_only = true}));
  ASSERT_TRUE(store_->insert_flagged(
      {.name = "lo-new", .ts = static_cast<std::int64_t>(kNow), .raw = "yy", .local_only = true}));
  EXPECT_EQ(prune({1000, 0, 1000, 0, 0, kNow}), (Names{"lo-old"}));
  EXPECT_FALSE(registry_.is_local_only("lo-old"));
  EXPECT_TRUE(registry_.is_local_only("lo-new"));
  EXPECT_TRUE(registry_.is_local_only("bystander"));
}

// A row that cannot be deleted stays, and its name must not reach the recent list's removal;
// the pass still deletes the others and says that one failed.
TEST_F(HistoryPrune, FailedDeletionIsNotReported) {
  put(image("stuck", 1));
  put(image("old", 2));
  put(image("new", 3));
  ASSERT_TRUE(
      side_->exec("CREATE TRIGGER refuse BEFORE DELETE ON clips WHEN old.name = 'stuck' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto out = value_of(store_->prune_bounded({1, 0, 0, 0, 0, kNow}));
  EXPECT_EQ(out.deleted, (Names{"old"}));
  ASSERT_TRUE(out.delete_error);
  EXPECT_EQ(out.delete_error->sqlite_code(), SQLITE_CONSTRAINT_TRIGGER);
  EXPECT_EQ(out.delete_error->user_message(), "refused");
  EXPECT_EQ(stored(), (Names{"new", "stuck"}));
}

}  // namespace
}  // namespace tolvarine_desktop::history
