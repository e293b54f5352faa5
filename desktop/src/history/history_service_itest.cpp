// The history service over a real "history.db": the stores it opens and the stores a sync
// thread opens on the registry it handed out are one file to the search cache, and that
// registry stays usable once the service is gone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "history/history_service.hpp"
#include "support/history_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::history {
namespace {

namespace fs = std::filesystem;

SecretBytes text(std::string_view s) {
  return SecretBytes(s);
}

bool cache(HistoryService& service, std::string_view name) {
  auto& c = service.search_cache();
  return c.insert(name, text("opened text"), c.removals());
}

class HistoryServiceFile : public ::testing::Test {
 protected:
  fs::path db() const { return dir_ / "history.db"; }
  tolvarine_test::TempDir dir_;
};

TEST_F(HistoryServiceFile, EveryRemovalFromTheFileTakesTheCachedText) {
  struct Case {
    const char* what;
    bool through_loop_registry;                 // a store the sync thread opened, not the service
    std::function<bool(HistoryStore&)> remove;  // true when "a" went
  };
  const std::vector<Case> cases = {
      {"delete", false, [](HistoryStore& s) { return s.delete_clip("a").has_value(); }},
      {"delete by the loop", true, [](HistoryStore& s) { return s.delete_clip("a").has_value(); }},
      {"clear by the loop", true, [](HistoryStore& s) { return s.clear().has_value(); }},
      {"prune by the loop", true,
       [](HistoryStore& s) {
         auto out = s.prune_bounded({.history_limit = 1, .now_ms = 10});
         return out && out->deleted == std::vector<std::string>{"a"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(db(), ec);
    HistoryService service;
    auto mine = service.open(db());
    ASSERT_TRUE(mine) << mine.error().user_message();
    ASSERT_TRUE(mine->insert_flagged({.name = "a", .ts = 1, .raw = "x"}));
    ASSERT_TRUE(mine->insert_flagged({.name = "b", .ts = 2, .raw = "y"}));
    ASSERT_TRUE(cache(service, "a"));

    std::shared_ptr<LocalOnlyRegistry> loop = service.shared_registry();
    auto store = c.through_loop_registry ? HistoryStore::open(db(), *loop) : std::move(mine);
    ASSERT_TRUE(store) << store.error().user_message();
    ASSERT_TRUE(c.remove(*store));
    EXPECT_FALSE(service.search_cache().contains("a"));
  }
}

TEST_F(HistoryServiceFile, TheLoopsRegistryOutlivesTheService) {
  std::shared_ptr<LocalOnlyRegistry> loop;
  {
    HistoryService service;
    loop = service.shared_registry();
    auto store = service.open(db());
    ASSERT_TRUE(store) << store.error().user_message();
    ASSERT_TRUE(store->insert_flagged({.name = "lo", .ts = 1, .raw = "x", .local_only = true}));
    ASSERT_TRUE(cache(service, "lo"));
  }
  // The loop still refuses the local-only clip to peers, and its removals reach no cache that
  // is gone.
  EXPECT_TRUE(loop->is_local_only("lo"));
  auto store = HistoryStore::open(db(), *loop);
  ASSERT_TRUE(store) << store.error().user_message();
  EXPECT_TRUE(store->delete_clip("lo"));
  EXPECT_FALSE(loop->is_local_only("lo"));
}

// A store is one caller's at a time: callers at once get one each, and no more than a few stay
// open for the callers to come. Closing them waits for none that is lent out.
TEST_F(HistoryServiceFile, CallersAtOnceHaveAStoreEachAndAFewStayOpen) {
  HistoryService service;
  std::vector<HistoryService::Lease> lent;
  for (int i = 0; i < 3; ++i) {
    auto lease = service.store(db());
    ASSERT_TRUE(lease) << lease.error().user_message();
    lent.push_back(std::move(*lease));
  }
  EXPECT_NE(&*lent[0], &*lent[1]);
  EXPECT_NE(&*lent[1], &*lent[2]);
  ASSERT_TRUE(lent[0]->insert_flagged({.name = "a", .ts = 1, .raw = "x"}));
  auto seen = lent[2]->meta_by_name("a");
  ASSERT_TRUE(seen && *seen) << "another connection sees the committed row";
  EXPECT_EQ(tolvarine_test::handles_on(db()).open, 3);
  lent.clear();
  EXPECT_EQ(tolvarine_test::handles_on(db()).open, int(HistoryService::kIdleStores));

  auto kept = service.store(db());
  ASSERT_TRUE(kept);
  service.close_stores();
  EXPECT_EQ(tolvarine_test::handles_on(db()).open, 1) << "the lent store stays until it is back";
  { auto gone = std::move(*kept); }
  EXPECT_EQ(tolvarine_test::handles_on(db()).open, 0);
}

TEST(HistoryService, ForgettingSearchesDropsTextsAndIds) {
  HistoryService service;
  service.note_search_row(7, "clip-7", "text/plain");
  service.note_search_row(7, "clip-other", "image/png");
  EXPECT_EQ(service.search_row(7), (SearchIds::Row{"clip-7", "text/plain"}));
  ASSERT_TRUE(cache(service, "clip-7"));

  service.forget_searches();
  EXPECT_EQ(service.search_row(7), std::nullopt);
  EXPECT_EQ(service.search_row_count(), 0u);
  EXPECT_EQ(service.search_cache().used_bytes(), 0u);
}

}  // namespace
}  // namespace tolvarine_desktop::history
