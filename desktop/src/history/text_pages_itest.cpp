// Keyset pages of text rows: the same rows in the same order as the offset pages, each once,
// ties on the time broken by name, and a stored time the reader normalises still positioned by
// its stored value.
#include <gtest/gtest.h>

#include <span>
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

  // Both readers page by page from the same cursors: the same rows, steps and ends.
  void expect_same_pages(std::uint64_t page_size) {
    SCOPED_TRACE("page size " + std::to_string(page_size));
    TextRowReader reader = store_->text_rows();
    std::optional<PageCursor> after;
    for (int guard = 0; guard < 100; ++guard) {
      auto want = value_of(store_->text_page_after(after, page_size));
      auto got = value_of(reader.page_after(after, page_size));
      Names want_names, got_names;
      for (const auto& [meta, raw] : want.rows) want_names.push_back(meta.name);
      for (const auto& row : got.rows) got_names.push_back(row.meta.name);
      EXPECT_EQ(got_names, want_names);
      for (std::size_t i = 0; i < got.rows.size() && i < want.rows.size(); ++i) {
        EXPECT_EQ(got.rows[i].meta, want.rows[i].first);
      }
      EXPECT_EQ(got.stepped, want.stepped);
      ASSERT_EQ(got.end.has_value(), want.end.has_value());
      if (!want.end) return;
      EXPECT_EQ(got.end->ts, want.end->ts);
      EXPECT_EQ(got.end->name, want.end->name);
      if (want.stepped < page_size) return;
      after = want.end;
    }
  }

  std::int64_t rowid_of(db::Database& conn, const std::string& name) {
    auto st = value_of(conn.prepare("SELECT rowid FROM clips WHERE name = ?1"));
    EXPECT_TRUE(st.bind_text(1, name));
    EXPECT_TRUE(value_of(st.step()));
    return value_of(st.column_int(0));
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

// The reader for searches orders each time's rows itself: long runs of one time across page
// ends, and rows whose name or time is of another type, must page as SQLite's order does.
TEST_F(TextPages, TheRowReaderPagesAsTheKeysetPages) {
  for (int i = 0; i < 9; ++i) add("t" + std::to_string(i), 10 + i % 3);
  for (int i = 0; i < 12; ++i) add("same" + std::to_string((i * 7) % 12), 8);
  add("img", 11, "image/png");
  add("neg", -5);
  add("zero", 0);
  add("pin", 9);
  add("raw", 9);
  add("late", 100);
  auto conn = value_of(db::Database::open(dir_ / "history.db"));
  ASSERT_TRUE(conn.exec("UPDATE clips SET pinned = 'yes' WHERE name = 'pin'"));
  ASSERT_TRUE(conn.exec("UPDATE clips SET raw = 5 WHERE name = 'raw'"));
  for (std::uint64_t size : {1u, 2u, 3u, 5u, 7u, 12u, 128u}) expect_same_pages(size);

  // Names and times of another type: SQLite knows where they go.
  ASSERT_TRUE(conn.exec("UPDATE clips SET name = 42 WHERE name = 'same3'"));
  ASSERT_TRUE(conn.exec("UPDATE clips SET ts = 'soon' WHERE name = 't4'"));
  ASSERT_TRUE(conn.exec("UPDATE clips SET name = NULL WHERE name = 't1'"));
  for (std::uint64_t size : {1u, 3u, 5u, 128u}) expect_same_pages(size);
}

TEST_F(TextPages, SealedBytesAreReadOnlyForTheRowThatWasListed) {
  for (int i = 0; i < 5; ++i) add("r" + std::to_string(i), 10 + i);
  TextRowReader reader = store_->text_rows();
  auto page = value_of(reader.page_after(std::nullopt, 10));
  ASSERT_EQ(page.rows.size(), 5u);  // r4 .. r0
  auto conn = value_of(db::Database::open(dir_ / "history.db"));
  // r4, the last row inserted, goes; a new row takes its row id.
  const std::int64_t r4_id = rowid_of(conn, "r4");
  ASSERT_TRUE(store_->delete_clip("r4"));
  add("other", 50);
  ASSERT_EQ(rowid_of(conn, "other"), r4_id) << "the fixture needs the row id reused";
  ASSERT_TRUE(store_->delete_clip("r2"));
  ASSERT_TRUE(conn.exec("UPDATE clips SET raw = 5 WHERE name = 'r1'"));

  const std::vector<std::size_t> all = {0, 1, 2, 3, 4};
  ASSERT_TRUE(reader.read_sealed(page.rows, std::span<const std::size_t>(all).first(4)));
  EXPECT_FALSE(page.rows[0].sealed) << "the bytes of the row that took r4's id";
  EXPECT_EQ(page.rows[1].sealed, clip_bytes(1, "0a1b2c3d"));  // r3
  EXPECT_FALSE(page.rows[2].sealed) << "r2 is gone";
  EXPECT_FALSE(page.rows[3].sealed) << "r1's bytes are of another type";
  EXPECT_FALSE(page.rows[4].sealed) << "r0 was not asked for";

  // More rows than one statement binds.
  for (int i = 0; i < 300; ++i) add("m" + std::to_string(i), 1000 + i);
  auto big = value_of(reader.page_after(std::nullopt, 300));
  ASSERT_EQ(big.rows.size(), 300u);
  std::vector<std::size_t> every(big.rows.size());
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
  ASSERT_TRUE(reader.read_sealed(big.rows, every));
  for (const auto& row : big.rows) EXPECT_EQ(row.sealed, clip_bytes(1, "0a1b2c3d")) << row.meta.name;
}

}  // namespace
}  // namespace tolvarine_desktop::history
