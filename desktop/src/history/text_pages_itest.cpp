// Keyset pages of text rows: the same rows in the same order as the offset pages, each once,
// ties on the time broken by name, and a stored time the reader normalises still positioned by
// its stored value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/database.hpp"
#include "history/history_store.hpp"
#include "support/history_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::history {
namespace {

using tolvarine_test::clip_bytes;
using tolvarine_test::value_of;
using Names = std::vector<std::string>;

class TextPages : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = HistoryStore::open(dir_ / "history.db", registry_);
    ASSERT_TRUE(opened) << opened.error();
    store_.emplace(std::move(*opened));
  }

  void add(const std::string& name, std::int64_t ts, const std::string& type = "text/plain") {
    ASSERT_TRUE(
        store_->insert_flagged({.name = name, .ts = ts, .raw = clip_bytes(1, "0a1b2c3d", type)}));
  }

  Names walk(std::uint64_t page_size) {
    Names out;
    std::optional<PageCursor> after;
    for (int guard = 0; guard < 100; ++guard) {
      auto page = value_of(store_->text_page_after(after, page_size));
      for (const auto& [meta, raw] : page.rows) out.push_back(meta.name);
      if (page.stepped < page_size || !page.end) break;
      after = page.end;
    }
    return out;
  }

  tolvarine_test::TempDir dir_;
  LocalOnlyRegistry registry_;
  std::optional<HistoryStore> store_;
};

TEST_F(TextPages, WalkTheOffsetPagesOrderEachRowOnce) {
  for (int i = 0; i < 9; ++i) add("t" + std::to_string(i), 10 + i % 3);
  add("img", 11, "image/png");
  add("neg", -5);  // read back as time 0, stored as -5
  add("zero", 0);

  Names by_offset;
  for (const auto& [meta, raw] : value_of(store_->text_page(100, 0))) {
    by_offset.push_back(meta.name);
  }
  ASSERT_EQ(by_offset,
            (Names{"t8", "t5", "t2", "t7", "t4", "t1", "t6", "t3", "t0", "zero", "neg"}));
  for (std::uint64_t size : {1u, 2u, 3u, 128u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(walk(size), by_offset);
  }
  auto first = value_of(store_->text_page_after(std::nullopt, 2));
  EXPECT_EQ(first.stepped, 2u);
  ASSERT_TRUE(first.end);
  EXPECT_EQ(first.end->ts, 12);
  EXPECT_EQ(first.end->name, "t5");
  EXPECT_EQ(first.rows[0].second, clip_bytes(1, "0a1b2c3d"));
}

TEST_F(TextPages, AnUnreadableRowIsSteppedOverButNotHandedOut) {
  add("a", 3);
  add("b", 2);
  add("c", 1);
  auto conn = value_of(db::Database::open(dir_ / "history.db"));
  ASSERT_TRUE(conn.exec("UPDATE clips SET pinned = 'yes' WHERE name = 'b'"));
  auto page = value_of(store_->text_page_after(std::nullopt, 2));
  EXPECT_EQ(page.stepped, 2u);
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.end->name, "b") << "the next page starts after the skipped row";
  EXPECT_EQ(walk(2), (Names{"a", "c"}));
}

}  // namespace
}  // namespace tolvarine_desktop::history
