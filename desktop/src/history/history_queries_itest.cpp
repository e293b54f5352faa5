// The row operations of the history: writes, the reads with and without the delete-marker
// filter, keyset paging, seeding, marker precedence and the local-only registry.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "base/log.hpp"
#include "history/history_store.hpp"
#include "support/history_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::history {
namespace {

using tolvarine_test::clip_bytes;
using tolvarine_test::value_of;
namespace logc = tolvarine_core::base::log;

constexpr const char* kDev = "0a1b2c3d";

class HistoryQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = HistoryStore::open(dir_ / "history.db", registry_);
    ASSERT_TRUE(s) << s.error();
    store_.emplace(std::move(s).value());
  }

  void add(const std::string& name, std::int64_t ts, const std::string& type = "text/plain") {
    ASSERT_TRUE(store_->insert_flagged({.name = name, .ts = ts, .raw = clip_bytes(1, kDev, type)}));
  }
  void add_local(const std::string& name, std::int64_t ts, const std::string& raw) {
    ASSERT_TRUE(store_->insert_flagged({.name = name, .ts = ts, .raw = raw, .local_only = true}));
  }
  std::optional<ClipMeta> meta(const std::string& name) {
    return value_of(store_->meta_by_name(name));
  }
  std::vector<ClipMeta> page(const std::optional<PageCursor>& cursor, std::uint64_t limit) {
    return value_of(store_->page_before(cursor, limit));
  }
  std::vector<MarkerRecord> window(std::uint64_t now) {
    return value_of(store_->marker_window(now));
  }
  bool news(const std::string& name, const char* kind, std::int64_t ts) {
    auto out = store_->record_marker(name, kind, ts);
    EXPECT_FALSE(out.write_error) << *out.write_error;
    return out.news;
  }

  static std::vector<std::string> names(const std::vector<ClipMeta>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
  }

  // Makes every statement of `kinds` ("INSERT", "UPDATE", "DELETE") on `table` fail with
  // "refused", as a full disk or a lock would.
  void refuse(const std::string& table, std::initializer_list<const char*> kinds) {
    auto side = db::Database::open(dir_ / "history.db");
    ASSERT_TRUE(side) << side.error();
    for (const char* kind : kinds) {
      ASSERT_TRUE(side->exec("CREATE TRIGGER refuse_" + table + "_" + kind + " BEFORE " + kind +
                             " ON " + table + " BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }
  }

  tolvarine_test::TempDir dir_;
  LocalOnlyRegistry registry_;
  std::optional<HistoryStore> store_;
};

using Names = std::vector<std::string>;

TEST_F(HistoryQueries, InsertKeepsAnExistingRowUntouched) {
  add("a", 10);
  ASSERT_TRUE(store_->set_pinned("a", true));
  ASSERT_TRUE(store_->set_saved_path("a", "/home/u/Downloads/a.txt"));
  ASSERT_TRUE(store_->insert_flagged({.name = "a",
                                      .ts = 99,
                                      .raw = clip_bytes(2, kDev, "image/png"),
                                      .sensitive = true,
                                      .local_only = true}));

  auto a = meta("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (ClipMeta{"a", 10, true, "/home/u/Downloads/a.txt", "text/plain"}));
  EXPECT_EQ(value_of(store_->raw_by_name("a")), clip_bytes(1, kDev));
  EXPECT_FALSE(registry_.is_local_only("a")) << "a refused insert must not register the name";

  ASSERT_TRUE(store_->set_saved_path("missing", "/x"));
  EXPECT_FALSE(meta("missing"));
  EXPECT_EQ(value_of(store_->raw_by_name("missing")), std::nullopt);
}

// Names, paths and bytes from other devices reach SQL only as bound values.
TEST_F(HistoryQueries, HostileTextIsStoredVerbatim) {
  const Names hostile = {"it's", "a\"b", "x'); DROP TABLE clips; --", "%", "_", "\\'", "名前.tvr"};
  std::int64_t ts = 1;
  for (const auto& n : hostile) {
    add_local(n, ts++, "raw-" + n);
    ASSERT_TRUE(store_->set_saved_path(n, "/tmp/'" + n));
  }
  Names got = names(value_of(store_->load_meta(100)));
  EXPECT_EQ(got, hostile);
  for (const auto& n : hostile) {
    SCOPED_TRACE(n);
    EXPECT_EQ(value_of(store_->raw_by_name(n)), "raw-" + n);
    EXPECT_EQ(meta(n).value_or(ClipMeta{}).saved_path, "/tmp/'" + n);
    EXPECT_TRUE(registry_.is_local_only(n));
  }
  EXPECT_FALSE(meta("%").value_or(ClipMeta{}).mime) << "bytes without a header have no type";
}

TEST_F(HistoryQueries, RowValuesAreNormalised) {
  ASSERT_TRUE(store_->insert_flagged({.name = "neg", .ts = -5, .raw = "no line feed at all"}));
  auto neg = meta("neg");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->ts, 0u);
  EXPECT_EQ(neg->mime, std::nullopt);
  EXPECT_TRUE(value_of(store_->text_page(10, 0)).empty()) << "a NULL type never matches text/%";
}

TEST_F(HistoryQueries, LoadMetaGivesTheNewestOldestFirst) {
  for (int ts = 1; ts <= 5; ++ts) add("r" + std::to_string(ts), ts);
  EXPECT_EQ(names(value_of(store_->load_meta(3))), (Names{"r3", "r4", "r5"}));
  EXPECT_EQ(value_of(store_->load_meta(UINT64_MAX)).size(), 5u) << "no wrap to a negative limit";
  EXPECT_TRUE(value_of(store_->load_meta(0)).empty());
}

TEST_F(HistoryQueries, PagesFollowTheKeyset) {
  add("c", 10);
  add("b", 10);
  add("a", 10);
  add("z", 9);
  EXPECT_EQ(names(page(PageCursor{10, "b"}, 10)), (Names{"a", "z"}));

  // Walking page by page visits every row once, in (ts, name) descending order.
  for (int i = 0; i < 7; ++i) add("m" + std::to_string(i), 5 + i % 3);
  Names walked;
  std::optional<PageCursor> cursor;
  while (true) {
    auto rows = page(cursor, 3);
    if (rows.empty()) break;
    for (const auto& m : rows) walked.push_back(m.name);
    cursor = PageCursor{static_cast<std::int64_t>(rows.back().ts), rows.back().name};
  }
  EXPECT_EQ(walked, (Names{"c", "b", "a", "z", "m5", "m2", "m4", "m1", "m6", "m3", "m0"}));
}

TEST_F(HistoryQueries, DeleteMarkerHidesRowsFromBrowserReadsOnly) {
  add("kept", 1);
  add("gone", 2);
  ASSERT_TRUE(news("gone", "del", 5));
  ASSERT_TRUE(news("kept", "pin", 5));

  EXPECT_FALSE(meta("gone"));
  EXPECT_TRUE(meta("kept"));
  EXPECT_EQ(names(page(std::nullopt, 10)), (Names{"kept"}));
  EXPECT_EQ(names(page(PageCursor{3, "x"}, 10)), (Names{"kept"}));
  EXPECT_TRUE(value_of(store_->raw_by_name("gone")).has_value());
  EXPECT_EQ(names(value_of(store_->load_meta(10))), (Names{"kept", "gone"}));
  EXPECT_EQ(value_of(store_->text_page(10, 0)).size(), 2u);
}

TEST_F(HistoryQueries, TextPageMatchesTextTypesAndPagesByOffset) {
  add("t1", 1);
  add("img", 2, "image/png");
  add("t3", 3, "TEXT/html");
  add("t4", 4, "text/plain");
  auto first = value_of(store_->text_page(2, 0));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].first.name, "t4");
  EXPECT_EQ(first[1].first.name, "t3") << "LIKE ignores ASCII case";
  EXPECT_EQ(first[0].second, clip_bytes(1, kDev, "text/plain"));
  auto rest = value_of(store_->text_page(2, 2));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].first.name, "t1");
}

TEST_F(HistoryQueries, TotalBytesSumsStoredLengths) {
  EXPECT_EQ(value_of(store_->total_bytes()), 0u);
  ASSERT_TRUE(store_->insert_flagged({.name = "a", .ts = 1, .raw = std::string(1000, 'a')}));
  ASSERT_TRUE(store_->insert_flagged({.name = "b", .ts = 2, .raw = std::string(24, 'b')}));
  EXPECT_EQ(value_of(store_->total_bytes()), 1024u);
  ASSERT_TRUE(store_->clear());
  EXPECT_EQ(value_of(store_->total_bytes()), 0u);
}

TEST_F(HistoryQueries, SeedTakesNewestAndEveryPinnedButNoLocalOnly) {
  ASSERT_TRUE(store_->insert_flagged({.name = "old-pinned-1", .ts = 1, .raw = "p1"}));
  ASSERT_TRUE(store_->insert_flagged({.name = "old-pinned-2", .ts = 2, .raw = "p2"}));
  add_local("local-pinned", 3, "lp");
  add_local("local-newest", 9, "ln");
  ASSERT_TRUE(store_->insert_flagged({.name = "newest", .ts = 8, .raw = "n"}));
  for (const char* n : {"old-pinned-1", "old-pinned-2", "local-pinned"}) {
    ASSERT_TRUE(store_->set_pinned(n, true));
  }

  auto load = store_->load_for_seed(1);
  EXPECT_FALSE(load.error);
  const auto& seed = load.entries;
  ASSERT_EQ(seed.size(), 3u);
  EXPECT_EQ(seed[0].name, "newest");
  EXPECT_EQ(seed[0].raw, "n");
  EXPECT_FALSE(seed[0].pinned);
  Names pinned = {seed[1].name, seed[2].name};
  std::sort(pinned.begin(), pinned.end());
  EXPECT_EQ(pinned, (Names{"old-pinned-1", "old-pinned-2"}));
  EXPECT_TRUE(seed[1].pinned && seed[2].pinned);

  // A pinned row among the newest is listed once.
  EXPECT_EQ(store_->load_for_seed(10).entries.size(), 3u);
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
    for (const auto& s : c.steps) EXPECT_EQ(news(name, s.kind, s.ts), s.news) << s.kind;
    bool found = false;
    for (const auto& m : window(0)) {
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
  ASSERT_TRUE(news("old", "pin", cutoff - 1));
  ASSERT_TRUE(news("edge", "del", cutoff));
  ASSERT_TRUE(news("new", "unpin", cutoff + 1));
  add("old", 1);
  ASSERT_TRUE(store_->delete_clip("old"));  // deleting a clip keeps its markers

  // Early in the epoch the cut-off is 0: nothing with a non-negative time goes.
  EXPECT_EQ(window(kMarkerLifetimeMs - 1).size(), 3u);

  auto kept = window(now);
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(kept,
            (std::vector<MarkerRecord>{{"edge", "del", cutoff}, {"new", "unpin", cutoff + 1}}));
  // Forgotten means forgotten: the name takes a pin again.
  EXPECT_TRUE(news("old", "pin", 1));
}

TEST_F(HistoryQueries, RegistryFollowsInsertDeleteAndClear) {
  add_local("lo-a", 1, "a");
  add_local("lo-b", 2, "b");
  ASSERT_TRUE(store_->insert_flagged({.name = "plain", .ts = 3, .raw = "c"}));
  EXPECT_EQ(registry_.retain_syncable({"lo-a", "plain", "lo-b", "unknown"}),
            (Names{"plain", "unknown"}));
  ASSERT_TRUE(store_->delete_clip("lo-a"));
  EXPECT_FALSE(registry_.is_local_only("lo-a"));
  EXPECT_TRUE(registry_.is_local_only("lo-b"));
  ASSERT_TRUE(store_->clear());
  EXPECT_FALSE(registry_.is_local_only("lo-b"));
  EXPECT_TRUE(value_of(store_->load_meta(10)).empty());
}

// Every write says when its statement fails; the registry still follows a delete or a clear.
TEST_F(HistoryQueries, FailedWritesAreReported) {
  add_local("lo", 1, "a");
  add("plain", 2);
  refuse("clips", {"INSERT", "UPDATE", "DELETE"});
  const struct {
    const char* label;
    std::function<Result<void>()> write;
    bool lo_still_registered;
  } cases[] = {
      {"insert",
       [&] {
         return store_->insert_flagged({.name = "new", .ts = 3, .raw = "x", .local_only = true});
       },
       true},
      {"saved path", [&] { return store_->set_saved_path("plain", "/x"); }, true},
      {"pin", [&] { return store_->set_pinned("plain", true); }, true},
      {"delete", [&] { return store_->delete_clip("lo"); }, false},
      {"clear", [&] { return store_->clear(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = c.write();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), tolvarine_core::Case::Database);
    EXPECT_EQ(r.error().sqlite_code(), SQLITE_CONSTRAINT_TRIGGER);
    EXPECT_EQ(r.error().user_message(), "refused");
    EXPECT_EQ(registry_.is_local_only("lo"), c.lo_still_registered);
    EXPECT_FALSE(registry_.is_local_only("new")) << "a failed insert registers nothing";
  }
  EXPECT_EQ(names(value_of(store_->load_meta(10))), (Names{"lo", "plain"}));
  EXPECT_EQ(meta("plain"), (ClipMeta{"plain", 2, false, std::nullopt, "text/plain"}));
}

// A marker that is news stays news when it cannot be stored: a delete must still be passed on.
TEST_F(HistoryQueries, AMarkerThatCannotBeStoredIsStillNews) {
  logc::init(dir_ / "logs");
  ASSERT_TRUE(news("pinned", "pin", 5));
  refuse("marker_events", {"INSERT", "UPDATE"});
  const struct {
    const char* label;
    const char* name;
    const char* kind;
    std::int64_t ts;
  } cases[] = {
      {"a first marker", "fresh", "del", 7},
      {"a newer marker over a stored one", "pinned", "unpin", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = store_->record_marker(c.name, c.kind, c.ts);
    EXPECT_TRUE(out.news);
    ASSERT_TRUE(out.write_error);
    EXPECT_EQ(out.write_error->sqlite_code(), SQLITE_CONSTRAINT_TRIGGER);
    EXPECT_EQ(out.write_error->user_message(), "refused");
  }
  auto stale = store_->record_marker("pinned", "unpin", 4);
  EXPECT_FALSE(stale.news);
  EXPECT_FALSE(stale.write_error) << "nothing was written";
  EXPECT_EQ(window(0), (std::vector<MarkerRecord>{{"pinned", "pin", 5}}));
  const std::string log = logc::read_tail(dir_ / "logs", 1 << 20);
  logc::init(std::nullopt);
  EXPECT_NE(log.find("\"del\" marker of fresh not stored: refused"), std::string::npos) << log;
}

}  // namespace
}  // namespace tolvarine_desktop::history
