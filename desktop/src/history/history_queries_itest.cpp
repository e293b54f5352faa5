// The row operations of the history: writes, the reads with and without the delete-marker
// filter, keyset paging, seeding, marker precedence and the local-only registry.
#include <gtest/gtest.h>

#include "history/history_store.hpp"
#include "support/history_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::history {
namespace {

using tolvarine_test::clip_bytes;

constexpr const char* kDev = "0a1b2c3d";

class HistoryQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    local_only_registry().clear();
    auto s = HistoryStore::open(dir_ / "history.db");
    ASSERT_TRUE(s) << s.error().message;
    store_.emplace(std::move(s).value());
  }

  void add(const std::string& name, std::int64_t ts, const std::string& type = "text/plain") {
    store_->insert_flagged(name, ts, clip_bytes(1, kDev, type), false, false);
  }

  static std::vector<std::string> names(const std::vector<ClipMeta>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
  }

  tolvarine_test::TempDir dir_;
  std::optional<HistoryStore> store_;
};

using Names = std::vector<std::string>;

TEST_F(HistoryQueries, InsertKeepsAnExistingRowUntouched) {
  store_->insert_flagged("a", 10, clip_bytes(1, kDev), false, false);
  store_->set_pinned("a", true);
  store_->set_saved_path("a", "/home/u/Downloads/a.txt");
  store_->insert_flagged("a", 99, clip_bytes(2, kDev, "image/png"), true, true);

  auto meta = store_->meta_by_name("a");
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, (ClipMeta{"a", 10, true, "/home/u/Downloads/a.txt", "text/plain"}));
  EXPECT_EQ(store_->raw_by_name("a").value(), clip_bytes(1, kDev));
  EXPECT_FALSE(is_local_only("a")) << "a refused insert must not register the name";

  store_->set_saved_path("missing", "/x");
  EXPECT_FALSE(store_->meta_by_name("missing"));
  EXPECT_EQ(store_->raw_by_name("missing").value(), std::nullopt);
}

// Names, paths and bytes from other devices reach SQL only as bound values.
TEST_F(HistoryQueries, HostileTextIsStoredVerbatim) {
  const Names hostile = {"it's", "a\"b", "x'); DROP TABLE clips; --", "%", "_", "\\'", "名前.tvr"};
  std::int64_t ts = 1;
  for (const auto& n : hostile) {
    store_->insert_flagged(n, ts++, "raw-" + n, false, true);
    store_->set_saved_path(n, "/tmp/'" + n);
  }
  Names got = names(store_->load_meta(100));
  EXPECT_EQ(got, hostile);
  for (const auto& n : hostile) {
    SCOPED_TRACE(n);
    EXPECT_EQ(store_->raw_by_name(n).value(), "raw-" + n);
    EXPECT_EQ(store_->meta_by_name(n)->saved_path, "/tmp/'" + n);
    EXPECT_TRUE(is_local_only(n));
  }
  EXPECT_FALSE(store_->meta_by_name("%")->mime) << "bytes without a header have no type";
}

TEST_F(HistoryQueries, RowValuesAreNormalised) {
  store_->insert_flagged("neg", -5, "no line feed at all", false, false);
  auto meta = store_->meta_by_name("neg");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->ts, 0u);
  EXPECT_EQ(meta->mime, std::nullopt);
  EXPECT_TRUE(store_->text_page(10, 0).empty()) << "a NULL type never matches text/%";
}

TEST_F(HistoryQueries, LoadMetaGivesTheNewestOldestFirst) {
  for (int ts = 1; ts <= 5; ++ts) add("r" + std::to_string(ts), ts);
  EXPECT_EQ(names(store_->load_meta(3)), (Names{"r3", "r4", "r5"}));
  EXPECT_EQ(names(store_->load_meta(UINT64_MAX)).size(), 5u) << "no wrap to a negative limit";
  EXPECT_TRUE(store_->load_meta(0).empty());
}

TEST_F(HistoryQueries, PagesFollowTheKeyset) {
  add("c", 10);
  add("b", 10);
  add("a", 10);
  add("z", 9);
  EXPECT_EQ(names(store_->page_before(PageCursor{10, "b"}, 10)), (Names{"a", "z"}));

  // Walking page by page visits every row once, in (ts, name) descending order.
  for (int i = 0; i < 7; ++i) add("m" + std::to_string(i), 5 + i % 3);
  Names walked;
  std::optional<PageCursor> cursor;
  while (true) {
    auto page = store_->page_before(cursor, 3);
    if (page.empty()) break;
    for (const auto& m : page) walked.push_back(m.name);
    cursor = PageCursor{static_cast<std::int64_t>(page.back().ts), page.back().name};
  }
  EXPECT_EQ(walked, (Names{"c", "b", "a", "z", "m5", "m2", "m4", "m1", "m6", "m3", "m0"}));
}

TEST_F(HistoryQueries, DeleteMarkerHidesRowsFromBrowserReadsOnly) {
  add("kept", 1);
  add("gone", 2);
  ASSERT_TRUE(store_->record_marker("gone", "del", 5));
  ASSERT_TRUE(store_->record_marker("kept", "pin", 5));

  EXPECT_FALSE(store_->meta_by_name("gone"));
  EXPECT_TRUE(store_->meta_by_name("kept"));
  EXPECT_EQ(names(store_->page_before(std::nullopt, 10)), (Names{"kept"}));
  EXPECT_EQ(names(store_->page_before(PageCursor{3, "x"}, 10)), (Names{"kept"}));
  EXPECT_TRUE(store_->raw_by_name("gone").value().has_value());
  EXPECT_EQ(names(store_->load_meta(10)), (Names{"kept", "gone"}));
  EXPECT_EQ(store_->text_page(10, 0).size(), 2u);
}

TEST_F(HistoryQueries, TextPageMatchesTextTypesAndPagesByOffset) {
  add("t1", 1);
  add("img", 2, "image/png");
  add("t3", 3, "TEXT/html");
  add("t4", 4, "text/plain");
  auto page = store_->text_page(2, 0);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].first.name, "t4");
  EXPECT_EQ(page[1].first.name, "t3") << "LIKE ignores ASCII case";
  EXPECT_EQ(page[0].second, clip_bytes(1, kDev, "text/plain"));
  auto rest = store_->text_page(2, 2);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].first.name, "t1");
}

TEST_F(HistoryQueries, TotalBytesSumsStoredLengths) {
  EXPECT_EQ(store_->total_bytes(), 0u);
  store_->insert_flagged("a", 1, std::string(1000, 'a'), false, false);
  store_->insert_flagged("b", 2, std::string(24, 'b'), false, false);
  EXPECT_EQ(store_->total_bytes(), 1024u);
  store_->clear();
  EXPECT_EQ(store_->total_bytes(), 0u);
}

TEST_F(HistoryQueries, SeedTakesNewestAndEveryPinnedButNoLocalOnly) {
  store_->insert_flagged("old-pinned-1", 1, "p1", false, false);
  store_->insert_flagged("old-pinned-2", 2, "p2", false, false);
  store_->insert_flagged("local-pinned", 3, "lp", false, true);
  store_->insert_flagged("local-newest", 9, "ln", false, true);
  store_->insert_flagged("newest", 8, "n", false, false);
  for (const char* n : {"old-pinned-1", "old-pinned-2", "local-pinned"})
    store_->set_pinned(n, true);

  auto seed = store_->load_for_seed(1);
  ASSERT_EQ(seed.size(), 3u);
  EXPECT_EQ(seed[0].name, "newest");
  EXPECT_EQ(seed[0].raw, "n");
  EXPECT_FALSE(seed[0].pinned);
  Names pinned = {seed[1].name, seed[2].name};
  std::sort(pinned.begin(), pinned.end());
  EXPECT_EQ(pinned, (Names{"old-pinned-1", "old-pinned-2"}));
  EXPECT_TRUE(seed[1].pinned && seed[2].pinned);

  // A pinned row among the newest is listed once.
  auto all = store_->load_for_seed(10);
  EXPECT_EQ(all.size(), 3u);
}

TEST_F(HistoryQueries, MarkerPrecedence) {
  struct Step {
    const char* kind;
    std::int64_t ts;
    bool news;
  };
  const struct {
    const char* label;
    std::vector<Step> steps;
    const char* final_kind;
    std::int64_t final_ts;
  } cases[] = {
      {"first marker is news", {{"pin", 100, true}}, "pin", 100},
      {"equal time is not newer", {{"pin", 100, true}, {"unpin", 100, false}}, "pin", 100},
      {"later time wins", {{"pin", 100, true}, {"unpin", 101, true}}, "unpin", 101},
      {"older time loses", {{"unpin", 100, true}, {"pin", 99, false}}, "unpin", 100},
      {"del beats an older time", {{"pin", 100, true}, {"del", 50, true}}, "del", 50},
      {"del is final", {{"del", 10, true}, {"pin", 500, false}, {"del", 600, false}}, "del", 10},
      {"negative times compare signed", {{"pin", -5, true}, {"unpin", -4, true}}, "unpin", -4},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "m" + std::to_string(n++);
    for (const auto& s : c.steps)
      EXPECT_EQ(store_->record_marker(name, s.kind, s.ts), s.news) << s.kind;
    bool found = false;
    for (const auto& m : store_->marker_window(0)) {
      if (m.name != name) continue;
      found = true;
      EXPECT_EQ(m.kind, c.final_kind);
      EXPECT_EQ(m.ts_ms, c.final_ts);
    }
    EXPECT_TRUE(found || c.final_ts < 0);
  }
}

TEST_F(HistoryQueries, MarkerWindowForgetsMarkersOlderThanThirtyDays) {
  const std::uint64_t now = 100 * kMarkerLifetimeMs;
  const auto cutoff = static_cast<std::int64_t>(now - kMarkerLifetimeMs);
  ASSERT_TRUE(store_->record_marker("old", "pin", cutoff - 1));
  ASSERT_TRUE(store_->record_marker("edge", "del", cutoff));
  ASSERT_TRUE(store_->record_marker("new", "unpin", cutoff + 1));
  add("old", 1);
  store_->delete_clip("old");  // deleting a clip keeps its markers

  // Early in the epoch the cut-off is 0: nothing with a non-negative time goes.
  EXPECT_EQ(store_->marker_window(kMarkerLifetimeMs - 1).size(), 3u);

  auto window = store_->marker_window(now);
  std::sort(window.begin(), window.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(window,
            (std::vector<MarkerRecord>{{"edge", "del", cutoff}, {"new", "unpin", cutoff + 1}}));
  // Forgotten means forgotten: the name takes a pin again.
  EXPECT_TRUE(store_->record_marker("old", "pin", 1));
}

TEST_F(HistoryQueries, RegistryFollowsInsertDeleteAndClear) {
  store_->insert_flagged("lo-a", 1, "a", false, true);
  store_->insert_flagged("lo-b", 2, "b", false, true);
  store_->insert_flagged("plain", 3, "c", false, false);
  EXPECT_EQ(retain_syncable({"lo-a", "plain", "lo-b", "unknown"}), (Names{"plain", "unknown"}));
  store_->delete_clip("lo-a");
  EXPECT_FALSE(is_local_only("lo-a"));
  EXPECT_TRUE(is_local_only("lo-b"));
  store_->clear();
  EXPECT_FALSE(is_local_only("lo-b"));
  EXPECT_TRUE(store_->load_meta(10).empty());
}

}  // namespace
}  // namespace tolvarine_desktop::history
