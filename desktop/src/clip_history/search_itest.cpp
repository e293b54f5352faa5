// The history search over a real history file of sealed clips: the two phases and their order,
// paging over both, the row cap and the result cap, what the cache keeps (never a sensitive
// text, never a text over 1 MiB) and what it loses when rows leave the file; a decoder that
// may be shared opens rows on several threads with the same outcome as one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clip_history/history_itest_support.hpp"
#include "clip_history/search.hpp"
#include "support/temp_dir.hpp"
#include "sync_loop/recent.hpp"

namespace tolvarine_desktop::clip_history {
namespace {

using sync_loop::HistoryEntry;
using testing::Clip;
using testing::HistoryFile;
using Names = std::vector<std::string>;

Clip text(std::string t) {
  return Clip{std::move(t)};
}

HistoryEntry listed(std::uint64_t id, std::string name, std::string mime, std::string preview) {
  HistoryEntry e;
  e.id = id;
  e.name = std::move(name);
  e.mime = std::move(mime);
  e.preview = std::move(preview);
  return e;
}

Names names(const SearchOutcome& out) {
  Names n;
  for (const auto& e : out.entries) n.push_back(e.name);
  return n;
}

class Search : public ::testing::Test {
 protected:
  SearchOutcome run(const std::string& query, std::uint64_t limit = 50, std::uint64_t offset = 0) {
    return run_with(decode_, query, limit, offset);
  }
  SearchOutcome run_with(const TextDecoder& decode, const std::string& query,
                         std::uint64_t limit = 50, std::uint64_t offset = 0) {
    return search(
        file_.store(), recent_, decode, cache_, [this] { return next_id_++; },
        SearchQuery{query, limit, offset});
  }
  // A sealed row as stored, but for what `mend` does to its bytes.
  std::string add_raw(const Clip& clip, std::uint64_t ts,
                      const std::function<void(std::string&)>& mend = {},
                      const tolvarine_core::crypto::VaultKeys* keys = nullptr) {
    testing::SealedClip s = testing::seal(keys ? *keys : keys_, ts, clip);
    if (mend) mend(s.raw);
    EXPECT_TRUE(file_.store().insert_flagged(
        {.name = s.name, .ts = static_cast<std::int64_t>(s.ts), .raw = s.raw}));
    return s.name;
  }

  tolvarine_test::TempDir dir_;
  history::LocalOnlyRegistry registry_;
  tolvarine_core::crypto::VaultKeys keys_ = testing::test_keys();
  HistoryFile file_{dir_.path() / "history.db", registry_, keys_};
  history::DecryptCache cache_{registry_};
  TextDecoder decode_ = vault_text_decoder(keys_);
  std::deque<HistoryEntry> recent_;
  std::uint64_t next_id_ = 1000;
};

TEST_F(Search, DatabaseRowsBecomeEntriesOfTheirOwn) {
  const std::string abc = file_.add(text("the alphabet song: XYZABCDEF"));
  const std::string ete = file_.add(text("un été chaud"));
  ASSERT_TRUE(file_.store().set_pinned(ete, true));
  ASSERT_TRUE(file_.store().set_saved_path(ete, "/home/u/ete.txt"));
  file_.add(text("nothing to see"));

  struct Case {
    const char* query;
    Names found;
  };
  const Case cases[] = {
      {"abc", {abc}}, {"  ÉTÉ ", {ete}}, {"ete", {}}, {"zzz", {}}, {"\u3000", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(names(run(c.query)), c.found);
  }

  const SearchOutcome out = run("été");
  ASSERT_EQ(out.entries.size(), 1u);
  const HistoryEntry& e = out.entries[0];
  EXPECT_GE(e.id, 1000u);
  EXPECT_EQ(e.ts, testing::kBaseTs + 1);
  EXPECT_EQ(e.device, testing::kDevice);
  EXPECT_EQ(e.mime, "text/plain");
  EXPECT_EQ(e.preview, "un été chaud");
  EXPECT_TRUE(e.saved);
  EXPECT_TRUE(e.pinned);
  EXPECT_EQ(e.saved_path, "/home/u/ete.txt");
  EXPECT_FALSE(e.thumb);
  EXPECT_EQ(e.payload_hash, sync_loop::PayloadHash{});
  EXPECT_EQ(out.scanned, 3u);
  EXPECT_EQ(out.matched, 1u);
  EXPECT_FALSE(out.truncated);

  // A long text's preview is cut like the recent list's.
  const std::string long_text = std::string(100, 'p') + " needle";
  file_.add(text(long_text));
  const SearchOutcome cut = run("needle");
  ASSERT_EQ(cut.entries.size(), 1u);
  EXPECT_EQ(
      cut.entries[0].preview,
      sync_loop::preview_of("text/plain", {reinterpret_cast<const std::uint8_t*>(long_text.data()),
                                           long_text.size()}));
}

TEST_F(Search, TheRecentListComesFirstAndKeepsItsIds) {
  // Older than anything in the list: the database phase finds it after the list.
  const std::string old = file_.add(text("old word"));
  // In the list and in the database: found once, with the list's id, by its whole text
  // although its preview stops before the word.
  const std::string both = file_.add(text(std::string(200, 'x') + " word"));
  recent_ = {
      listed(7, both, "text/plain", std::string(80, 'x') + "..."),
      listed(8, "", "image/png", "640 x 480 - 2 KB"),
      listed(9, "1-gone-0000.tvr", "text/plain", "a word kept only in its preview"),
      listed(10, "", "text/html", "[text/html - 10 bytes]"),
  };

  struct Case {
    const char* query;
    std::vector<std::uint64_t> ids;  // the list's ids; 0 for a database row
  };
  const Case cases[] = {
      {"word", {7, 9, 0}},
      {"640", {8}},      // an image matches its preview only
      {"PREVIEW", {9}},  // a clip that is gone falls back to its preview
      {"html", {10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const SearchOutcome out = run(c.query);
    std::vector<std::uint64_t> ids;
    for (const auto& e : out.entries) ids.push_back(e.id >= 1000 ? 0 : e.id);
    EXPECT_EQ(ids, c.ids);
  }
  const SearchOutcome out = run("word");
  ASSERT_EQ(out.entries.size(), 3u);
  EXPECT_EQ(out.entries[2].name, old);
  EXPECT_EQ(out.entries[0], recent_[0]) << "a list entry is returned unchanged";
  EXPECT_EQ(out.scanned, 4u + 2u);
}

TEST_F(Search, OffsetAndLimitCountMatchesOverBothPhases) {
  for (int i = 0; i < 10; ++i) {
    recent_.push_back(listed(i + 1, "", "text/plain", "match " + std::to_string(i)));
  }
  SearchOutcome out = run("match", 5, 3);
  std::vector<std::uint64_t> ids;
  for (const auto& e : out.entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{4, 5, 6, 7, 8}));
  EXPECT_EQ(out.matched, 10u);
  EXPECT_EQ(out.scanned, 10u) << "a full page from the list never reads the database";

  recent_.resize(3);
  const Names rows =
      file_.add_many(5, [](std::size_t i) { return text("match row " + std::to_string(i)); });
  out = run("match", 3, 2);
  ASSERT_EQ(out.entries.size(), 3u);
  EXPECT_EQ(out.entries[0].id, 3u);
  EXPECT_EQ(out.entries[1].name, rows[4]) << "newest row first";
  EXPECT_EQ(out.entries[2].name, rows[3]);
  EXPECT_EQ(out.matched, 8u);
  EXPECT_EQ(run("match", 50, 8).entries.size(), 0u) << "the page after the last";
}

TEST_F(Search, NothingToLookForCountsNothing) {
  file_.add(text("some text"));
  recent_.push_back(listed(1, "", "text/plain", "some text"));
  for (const auto& [query, limit] :
       {std::pair<std::string, std::uint64_t>{"   ", 10}, {"", 10}, {"some", 0}}) {
    SCOPED_TRACE(query + "/" + std::to_string(limit));
    const SearchOutcome out = run(query, limit);
    EXPECT_TRUE(out.entries.empty());
    EXPECT_EQ(out.scanned + out.decrypted + out.matched, 0u);
    EXPECT_FALSE(out.truncated);
  }
}

TEST_F(Search, TheDatabaseScanStopsAtItsRowCap) {
  recent_.push_back(listed(1, "", "text/plain", "in the list"));
  struct Case {
    std::size_t more;  // rows added before this case
    std::uint64_t scanned_rows;
    bool truncated;
  };
  const Case cases[] = {{4'999, 4'999, false}, {1, 5'000, true}, {1'000, 5'000, true}};
  for (const auto& c : cases) {
    file_.add_many(c.more, [](std::size_t i) { return text("row " + std::to_string(i)); });
    SCOPED_TRACE(c.scanned_rows);
    const SearchOutcome out = run("no such words");
    EXPECT_TRUE(out.entries.empty());
    EXPECT_EQ(out.scanned, 1 + c.scanned_rows);
    EXPECT_EQ(out.truncated, c.truncated);
    EXPECT_LE(cache_.used_bytes(), history::kDecryptCacheBudget);
  }
}

TEST_F(Search, AtMostTwoHundredResults) {
  file_.add_many(250, [](std::size_t i) { return text("hit " + std::to_string(i)); });
  const SearchOutcome out = run("HIT", 500);
  EXPECT_EQ(out.entries.size(), kMaxSearchResults);
  EXPECT_LE(out.scanned, 256u) << "no page once the results are full";
  EXPECT_EQ(run("hit", 500, 200).entries.size(), 50u);
}

TEST_F(Search, ARepeatedSearchOpensNothingButWhatItMayNotKeep) {
  const std::string plain = file_.add(text("plain needle"));
  const std::string secret = file_.add(Clip{"secret needle", "text/plain", true});
  const std::string big = file_.add(text(std::string(2 << 20, 'b') + " needle"));

  SearchOutcome first = run("needle");
  EXPECT_EQ(first.entries.size(), 3u);
  EXPECT_EQ(first.decrypted, 3u);
  EXPECT_TRUE(cache_.contains(plain));
  EXPECT_FALSE(cache_.contains(secret)) << "a sensitive text is never cached";
  EXPECT_FALSE(cache_.contains(big)) << "a text over 1 MiB is never cached";
  EXPECT_TRUE(first.entries[1].sensitive);

  SearchOutcome again = run("needle");
  EXPECT_EQ(again.entries.size(), 3u);
  EXPECT_EQ(again.decrypted, 2u) << "only what the cache refused is opened again";
  EXPECT_EQ(cache_.used_bytes(), std::string("plain needle").size());
}

// The sync loop removes rows through a store of its own on the same file.
TEST_F(Search, RowsThatLeaveTheFileLeaveTheCache) {
  struct Case {
    const char* label;
    std::function<void(history::HistoryStore&, const Names&)> remove;
    Names kept;  // indexes into the rows, as names
  };
  const Case cases[] = {
      {"delete",
       [](history::HistoryStore& s, const Names& n) { ASSERT_TRUE(s.delete_clip(n[0])); },
       {"1", "2"}},
      {"prune",
       [](history::HistoryStore& s, const Names& n) {
         ASSERT_TRUE(s.set_pinned(n[2], true));
         history::PruneBounds b;
         b.history_limit = 100;
         b.text_max_age_ms = 1;
         b.now_ms = testing::kBaseTs + 1'000'000;
         auto pruned = s.prune_bounded(b);
         ASSERT_TRUE(pruned);
         EXPECT_EQ(pruned->deleted.size(), 2u);
       },
       {"2"}},
      {"clear", [](history::HistoryStore& s, const Names&) { ASSERT_TRUE(s.clear()); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(file_.store().clear());
    const Names rows =
        file_.add_many(3, [](std::size_t i) { return text("t" + std::to_string(i)); });
    ASSERT_EQ(run("t").entries.size(), 3u);
    ASSERT_EQ(cache_.size(), 3u);

    auto loop_store = history::HistoryStore::open(file_.path(), registry_);
    ASSERT_TRUE(loop_store);
    c.remove(*loop_store, rows);
    Names kept;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (cache_.contains(rows[i])) kept.push_back(std::to_string(i));
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(cache_.used_bytes(), 2 * c.kept.size());
  }
}

// A row read before a removal may be the removed one: its text is handed out, not kept.
TEST_F(Search, ATextReadBeforeARemovalIsNotCached) {
  const std::string a = file_.add(text("alpha"));
  const std::string b = file_.add(text("beta"));
  const std::uint64_t before = cache_.removals();
  auto raw = file_.store().raw_by_name(a);
  ASSERT_TRUE(raw && *raw);
  ASSERT_TRUE(file_.store().delete_clip(b));

  SearchOutcome counters;
  auto got = text_for(file_.store(), cache_, decode_, a, SealedRow{**raw, before}, counters);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text.view(), "alpha");
  EXPECT_EQ(counters.decrypted, 1u);
  EXPECT_FALSE(cache_.contains(a));

  // Read by name, the removal count is the current one.
  got = text_for(file_.store(), cache_, decode_, a, std::nullopt, counters);
  ASSERT_TRUE(got);
  EXPECT_TRUE(cache_.contains(a));
  EXPECT_FALSE(text_for(file_.store(), cache_, decode_, b, std::nullopt, counters));
  EXPECT_FALSE(text_for(file_.store(), cache_, decode_, "", std::nullopt, counters));
  EXPECT_EQ(counters.decrypted, 2u);
}

TEST_F(Search, ClipsThatDoNotOpenAreNoCandidates) {
  const auto stranger = testing::test_keys(0x11);
  const testing::SealedClip foreign =
      testing::seal(stranger, testing::kBaseTs + 50, text("needle"));
  ASSERT_TRUE(file_.store().insert_flagged(
      {.name = foreign.name, .ts = static_cast<std::int64_t>(foreign.ts), .raw = foreign.raw}));
  const std::string bad_utf8 = file_.add(text("needle \xff\xfe end"));
  recent_.push_back(listed(1, foreign.name, "text/plain", "preview needle"));

  const SearchOutcome out = run("needle");
  ASSERT_EQ(out.entries.size(), 2u);
  EXPECT_EQ(out.entries[0].id, 1u) << "the list entry falls back to its preview";
  EXPECT_EQ(out.entries[1].name, bad_utf8);
  EXPECT_EQ(out.entries[1].preview, "needle \uFFFD\uFFFD end");
  EXPECT_EQ(out.decrypted, 1u);
  EXPECT_EQ(run("\uFFFD").entries.size(), 1u) << "the replaced text is what is searched";
}

// The pages hold texts that match and texts that do not, sensitive ones, one over 1 MiB, ill-
// formed UTF-8, rows sealed with other keys and rows whose seal was tampered with; part of them
// is cached already in the second round. Whether opened on one thread or several, a search
// gives the same entries (ids too), counts and cache.
TEST_F(Search, SharedOpeningGivesWhatOneThreadGives) {
  const auto stranger = testing::test_keys(0x11);
  file_.add_many(700, [](std::size_t i) {
    const std::string n = std::to_string(i);
    if (i % 97 == 5) return Clip{"secret needle " + n, "text/plain", true};
    if (i % 89 == 7) return Clip{"needle \xff " + n};
    if (i == 333) return Clip{std::string(1 << 20, 'w') + " needle big"};
    return Clip{(i % 3 == 0 ? "needle " : "hay ") + n};
  });
  for (std::uint64_t k = 0; k < 6; ++k) {
    const std::uint64_t ts = testing::kBaseTs + 10'000 + 40 * k;
    add_raw(Clip{"needle foreign"}, ts, {}, &stranger);
    add_raw(Clip{"needle tampered"}, ts + 1, [](std::string& raw) { raw.back() ^= 0x01; });
  }
  recent_ = {listed(1, "", "text/plain", "needle in the list")};

  std::mutex mu;
  int in_flight = 0;
  int most_in_flight = 0;
  std::set<std::thread::id> callers;
  const TextDecoder plain = [&](std::string_view sealed) {
    {
      std::lock_guard lock(mu);
      most_in_flight = std::max(most_in_flight, ++in_flight);
      callers.insert(std::this_thread::get_id());
    }
    auto out = decode_(sealed);
    std::lock_guard lock(mu);
    --in_flight;
    return out;
  };
  ASSERT_FALSE(plain.is_shareable());
  ASSERT_TRUE(decode_.is_shareable());

  struct Case {
    const char* query;
    std::uint64_t limit;
    std::uint64_t offset;
  };
  const Case cases[] = {
      {"needle", 50, 0},    {"needle", 7, 3},           {"NEEDLE", 200, 150},
      {"needle 6", 500, 0}, {"no such words", 50, 0},   {"\uFFFD", 50, 0},
      {"hay 1", 3, 0},      {"needle big", 50, 0},
  };
  for (const bool part_cached : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.query) + " limit " + std::to_string(c.limit) + " offset " +
                   std::to_string(c.offset) + (part_cached ? " part cached" : " cold"));
      SearchOutcome outcomes[2];
      std::uint64_t used[2];
      std::size_t size[2];
      for (int shared = 0; shared < 2; ++shared) {
        cache_.clear();
        if (part_cached) run_with(plain, "hay", 200);
        next_id_ = 1000;
        outcomes[shared] = run_with(shared ? decode_ : plain, c.query, c.limit, c.offset);
        used[shared] = cache_.used_bytes();
        size[shared] = cache_.size();
      }
      EXPECT_EQ(outcomes[1].entries, outcomes[0].entries);
      EXPECT_EQ(outcomes[1].scanned, outcomes[0].scanned);
      EXPECT_EQ(outcomes[1].decrypted, outcomes[0].decrypted);
      EXPECT_EQ(outcomes[1].matched, outcomes[0].matched);
      EXPECT_EQ(outcomes[1].truncated, outcomes[0].truncated);
      EXPECT_EQ(used[1], used[0]);
      EXPECT_EQ(size[1], size[0]);
    }
  }
  // The fixture does what it claims: rows that do not open, and a result list that is cut.
  cache_.clear();
  const SearchOutcome all = run_with(plain, "no such words");
  EXPECT_EQ(all.scanned, 1u + 700u + 12u);
  EXPECT_EQ(all.decrypted, 700u) << "the rows of other keys and the tampered ones never open";
  EXPECT_GT(run_with(plain, "needle", 7, 3).matched, 7u + 3u);
  EXPECT_EQ(most_in_flight, 1) << "a plain decoder was called from two threads at once";
  EXPECT_EQ(callers, std::set<std::thread::id>{std::this_thread::get_id()});
}

// The proof that opening is shared: a decoder that holds its first call until a second one is
// under way. A decoder's exception still reaches the caller, from whichever thread it came.
TEST_F(Search, ASharedDecoderIsCalledFromSeveralThreads) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: nothing is shared";
  file_.add_many(300, [](std::size_t i) { return text("row " + std::to_string(i)); });

  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  bool overlapped = false;
  bool first = true;
  std::set<std::thread::id> callers;
  const TextDecoder held = TextDecoder::shareable([&](std::string_view sealed) {
    std::unique_lock lock(mu);
    callers.insert(std::this_thread::get_id());
    if (++in_flight > 1) overlapped = true;
    cv.notify_all();
    if (std::exchange(first, false)) {
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return overlapped; });
    }
    --in_flight;
    lock.unlock();
    return decode_(sealed);
  });
  const SearchOutcome out = run_with(held, "row 1", 500);
  EXPECT_TRUE(overlapped) << "no second call while the first was held";
  EXPECT_GT(callers.size(), 1u);
  EXPECT_EQ(out.decrypted, 300u);
  EXPECT_EQ(out.matched, 111u);  // "row 1", "row 1x" and "row 1xx"

  for (const bool shareable : {false, true}) {
    SCOPED_TRACE(shareable ? "shared" : "plain");
    cache_.clear();
    std::atomic<int> calls{0};
    TextDecoder::Fn throws = [&](std::string_view sealed) {
      if (++calls == 100) throw std::runtime_error("decoder failed");
      return decode_(sealed);
    };
    const TextDecoder d = shareable ? TextDecoder::shareable(throws) : TextDecoder(throws);
    EXPECT_THROW(run_with(d, "row"), std::runtime_error);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::clip_history
