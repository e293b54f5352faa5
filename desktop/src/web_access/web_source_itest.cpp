// The desktop's clip source over a real history file in a temporary home: clips sealed with a
// vault key and written through the history store as the sync loop writes them, the loop's
// recent list beside them, and clips added through a running sync loop.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/clip_name.hpp"
#include "foundation/crypto.hpp"
#include "foundation/file_payload.hpp"
#include "foundation/format.hpp"
#include "foundation/vault_keys.hpp"
#include "history/history_store.hpp"
#include "imaging/imaging.hpp"
#include "settings/app_config.hpp"
#include "settings/app_paths.hpp"
#include "support/temp_dir.hpp"
#include "sync_loop/loop_itest_support.hpp"
#include "sync_loop/shared.hpp"
#include "web_access/web_source.hpp"

namespace tolvarine_desktop::web_source {
namespace {

namespace fs = std::filesystem;
namespace fmtc = tolvarine_core::format;
namespace imaging = tolvarine_core::imaging;
namespace crypto = tolvarine_core::crypto;
using source::ClipContent;
using source::ClipKind;
using source::Position;

// Device ids as they stand in clip names and rows. kHere is the default author of a `Clip` and the
// id of the running loop in WebSourceCreate; no display name is registered for it, so the tests
// expect the bare id back.
constexpr const char* kHere = "0a0a0a0a";
constexpr const char* kLaptop = "0b0b0b0b";  // trusted, with a name
// Left out of the name map that `source()` passes, so its clips must show this id where a laptop
// clip shows "Laptop".
constexpr const char* kStranger = "0c0c0c0c";
// Base of all clip times, in milliseconds: the n-th clip added gets kT0 + 1000 * n, so later clips
// are newer and no two share a time.
constexpr std::uint64_t kT0 = 1'700'000'000'000;

// Views the bytes without copying them, so the string must outlive the span.
std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Throws instead of asserting: gtest's ASSERT macros need a void function, and this one returns a
// value and also runs while the fixture's members are built.
crypto::Key fresh_key() {
  auto key = crypto::random_key(tolvarine_core::base::system_random());
  if (!key) throw std::runtime_error(key.error().user_message());
  return std::move(*key);
}

// The vault was re-keyed once: clips of epoch 0 open with the earlier key.
crypto::VaultKeys fresh_keys() {
  // The current key has epoch 1 and the only earlier one epoch 0. `add` relies on this when it
  // takes history.front() as the key of epoch 0.
  crypto::VaultKeys keys{fresh_key(), 1, {}};
  keys.history.emplace_back(0, fresh_key());
  return keys;
}

// The name and MIME type given here go inside the payload; the clip itself is stored as
// application/x-tolvarine-file. The inner pair is what `open` must report.
std::string one_file(std::string_view name, std::string_view mime, std::string_view bytes) {
  auto p = fmtc::encode_file_payload(name, mime, span_of(bytes));
  if (!p) throw std::runtime_error(p.error().user_message());
  return std::string(p->begin(), p->end());
}

// Builds the payload of an application/x-tolvarine-files clip; the order of `named` gives the
// member indexes that `open_file` takes, from 0.
std::string file_set(const std::vector<std::pair<std::string, std::string>>& named) {
  std::vector<std::pair<fmtc::FileEntry, std::span<const std::uint8_t>>> files;
  // Bound by reference on purpose: the spans collected here point into the strings of `named`, and
  // a copy per round would leave them dangling before the encoding below.
  for (const auto& [name, bytes] : named) {
    files.push_back({{name, "text/plain", bytes.size()}, span_of(bytes)});
  }
  auto p = fmtc::encode_files_payload(files);
  if (!p) throw std::runtime_error(p.error().user_message());
  return std::string(p->begin(), p->end());
}

// Four bytes per pixel. The width is widened to size_t first, so the product is not computed in 32
// bits.
std::string png_of(std::uint32_t w, std::uint32_t h) {
  std::string px(std::size_t{w} * h * 4, '\0');
  // A repeating pattern in place of a flat colour: byte 36 is 252, byte 37 wraps to 259 & 0xff =
  // 3.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<char>((i * 7) & 0xff);
  auto png = tolvarine_core::imaging::rgba_to_png(w, h, px);
  if (!png) throw std::runtime_error(png.error().user_message());
  return std::move(*png);
}

// Drains the reader in pieces of up to 4096 bytes until a read of 0 marks the end. A failed read
// is recorded as a test failure and what came so far is returned, so the caller's comparison still
// runs.
std::string read_all(ClipContent& c) {
  std::string out;
  std::uint8_t buf[4096];
  while (true) {
    auto n = c.reader->read(buf);
    if (!n) {
      ADD_FAILURE() << n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Keeps the order of the items, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> ids_of(const std::vector<ClipMeta>& items) {
  std::vector<std::string> out;
  for (const auto& m : items) out.push_back(m.id);
  return out;
}

// What one test clip looks like and in which places its flags are recorded. Tests fill it with
// designated initializers, which must follow the declaration order, so moving a field breaks the
// calls that name it.
struct Clip {
  std::string payload;
  std::string mime = "text/plain";
  std::string device = kHere;
  bool sensitive = false;  // in the sealed header, the row and the list
  // Recorded in the row and the recent list entry only; the sealed header does not carry it.
  bool local_only = false;
  bool in_recent = false;  // also in the sync loop's recent list
  // Sealed with the key of epoch 0 and marked with that epoch.
  bool earlier_key = false;
  bool foreign_key = false;  // sealed in another vault: this device cannot open it
  // A header marked sensitive under a row and list entry that are not (an older writer's).
  bool sensitive_header_only = false;
};

// Plays the sync loop's part by hand: `add` writes rows through `store_` and entries into
// `shared_`, and the source under test reads the same file, list, keys and registry.
class WebSource : public ::testing::Test {
 protected:
  WebSource() {
    db_path_ = *history::history_db_path(settings::AppPaths::below_home(home_.path()));
    auto store = history::HistoryStore::open(db_path_, *registry_);
    if (!store) throw std::runtime_error(store.error().user_message());
    store_.emplace(std::move(*store));
  }

  // Sealed and stored as the sync loop records a clip; newer clips come later.
  std::string add(const Clip& c) {
    // Raised before use, so the first clip is number 1. The same number then serves as sequence
    // and name suffix: the tenth clip has time kT0 + 10000, sequence 10 and suffix 000a.
    const std::uint64_t ts = kT0 + 1000 * ++added_;
    // Made on each call, needed or not, so that the reference `key` below has an object to bind to
    // that lasts until the clip is sealed.
    const crypto::Key foreign = fresh_key();
    const auto& key = c.foreign_key   ? foreign
                      : c.earlier_key ? keys_.history.front().second
                                      : keys_.current;
    // A foreign clip still claims the current epoch, so its epoch does not set it apart from this
    // vault's clips; only its key is wrong.
    const std::uint32_t epoch = c.earlier_key ? 0 : keys_.epoch;
    // The header's sensitive flag is set for either field, while the row and the list entry below
    // take `sensitive` alone. That difference is what `sensitive_header_only` tests.
    auto raw = fmtc::encode_clip_with_seq_at_epoch(
        key, c.device, ts, added_, c.mime, span_of(c.payload),
        c.sensitive || c.sensitive_header_only, epoch, tolvarine_core::base::system_random());
    if (!raw) throw std::runtime_error(raw.error().user_message());
    const std::string name =
        fmtc::ClipName{ts, c.device, fmt::format("{:04x}", added_)}.to_filename();
    store_raw(name, ts, std::string(raw->begin(), raw->end()), c.sensitive, c.local_only);
    // The entry repeats a clip that is in the database too, so the source meets it twice and has
    // to show it once. It goes to the front because the recent list runs newest first.
    if (c.in_recent) {
      sync_loop::HistoryEntry e;
      e.name = name;
      e.ts = ts;
      e.device = c.device;
      e.mime = c.mime;
      e.sensitive = c.sensitive;
      e.local_only = c.local_only;
      shared_->history.with([&](std::deque<sync_loop::HistoryEntry>& l) { l.push_front(e); });
    }
    return name;
  }
  // Takes the bytes as they are, so a test can also store a row that holds no sealed clip.
  void store_raw(const std::string& name, std::uint64_t ts, const std::string& raw,
                 bool sensitive = false, bool local_only = false) {
    auto put =
        store_->insert_flagged({name, static_cast<std::int64_t>(ts), raw, sensitive, local_only});
    ASSERT_TRUE(put) << put.error();
  }
  // Takes the row away behind the source's back; a thumbnail still served afterwards can only come
  // from the cache.
  void remove(const std::string& name) { ASSERT_TRUE(store_->delete_clip(name)); }

  // Built on the first call and kept for the whole test, so its caches carry over between calls.
  // The arguments count on that first call only; by default there is no loop to add clips through.
  DesktopClipSource& source(std::optional<sync_loop::ControlSender> control = std::nullopt,
                            std::chrono::milliseconds wait = kCaptureWait) {
    if (!source_) {
      source_.emplace(shared_, keys_, db_path_, registry_, "Kitchen PC",
                      device_names_of({{kLaptop, "Laptop"}}), std::move(control), wait);
    }
    return *source_;
  }

  // Every page of the list, walked by its cursors; each full page must carry one.
  std::vector<std::string> walk(std::size_t limit) {
    std::vector<std::string> all;
    // No cursor asks for the newest page.
    std::optional<Position> cursor;
    // The cap ends the test if the cursors never run out. The longest walk here, eight clips one
    // at a time, needs nine pages at most.
    for (int pages = 0; pages < 100; ++pages) {
      auto page = source().list(cursor, limit);
      EXPECT_TRUE(page) << page.error();
      if (!page) break;
      for (const auto& m : page->items) all.push_back(m.id);
      if (!page->next) break;
      // A cursor may come only with a full page: entries that are skipped, such as private clips
      // or repeats, must be made up for with older ones.
      EXPECT_EQ(page->items.size(), limit);
      // The cursor is the time and id of the last clip shown, and the next page starts after it.
      EXPECT_EQ(*page->next, (Position{page->items.back().ts, page->items.back().id}));
      cursor = page->next;
    }
    return all;
  }

  // Declared first so that it is destroyed last, after `source_` and `store_` have let go of the
  // database file inside it.
  tolvarine_test::TempDir home_;
  fs::path db_path_;
  // One registry for both the test's store and the source, since every store of a history file has
  // to share it.
  std::shared_ptr<history::LocalOnlyRegistry> registry_ =
      std::make_shared<history::LocalOnlyRegistry>();
  // `add` seals with these keys and the source opens with them.
  crypto::VaultKeys keys_ = fresh_keys();
  std::shared_ptr<sync_loop::Shared> shared_ = std::make_shared<sync_loop::Shared>();
  std::optional<history::HistoryStore> store_;
  std::optional<DesktopClipSource> source_;
  std::uint64_t added_ = 0;
};

// Eight clips, of which the newest three are also in the recent list. A page of 2 therefore holds
// clips 7 and 6, and the next one crosses over with clip 5 from the list and clip 4 from the
// database.
TEST_F(WebSource, ListPagesRunFromTheRecentListIntoTheDatabase) {
  std::vector<std::string> newest_first;
  for (int i = 0; i < 8; ++i) {
    newest_first.insert(newest_first.begin(),
                        add({.payload = fmt::format("clip {}", i), .in_recent = i >= 5}));
  }
  // An entry without a stored clip is never listed.
  shared_->history.with([](std::deque<sync_loop::HistoryEntry>& l) {
    // Put second, between clips 7 and 6, so that skipping it falls inside the first page for each
    // limit above 1.
    l.insert(l.begin() + 1, sync_loop::HistoryEntry{});
  });
  // 3 ends a page exactly where the recent list ends, 8 takes all clips in one full page, and 9
  // asks for more than there are.
  for (const std::size_t limit : {1u, 2u, 3u, 4u, 5u, 8u, 9u}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(walk(limit), newest_first);
  }

  // Nothing asked for gives an empty page without a cursor, so a caller that follows cursors stops
  // at once.
  auto empty = source().list(std::nullopt, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_FALSE(empty->next);

  auto first = source().list(std::nullopt, 1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->items.size(), 1u);
  const ClipMeta& m = first->items[0];
  EXPECT_EQ(m.kind, ClipKind::kText);
  EXPECT_EQ(m.preview, "clip 7");
  EXPECT_EQ(m.text, "clip 7");
  EXPECT_EQ(m.device, kHere);
  // Clip 7 is the eighth one added, hence kT0 + 8000; its size is the six bytes of "clip 7".
  EXPECT_EQ(m.ts, kT0 + 8000);
  EXPECT_EQ(m.size, 6u);
}

// A clip that came back to the front of the recent list (applied again from another device)
// repeats a database row of the first page; the page reads on instead of ending the list.
TEST_F(WebSource, AFirstPageShortenedByARepeatReadsOnToOlderRows) {
  std::vector<std::string> c;
  for (int i = 0; i < 6; ++i) c.push_back(add({.payload = fmt::format("clip {}", i)}));
  shared_->history.with([&](std::deque<sync_loop::HistoryEntry>& l) {
    // Pushed to the front in turn, so the list reads c[1], c[5]: the older clip leads although its
    // time is earlier.
    for (const int i : {5, 1}) {
      sync_loop::HistoryEntry e;
      e.name = c[static_cast<std::size_t>(i)];
      // The clip at index i was number i + 1, so this is its row's time: index 5 gives kT0 + 6000,
      // index 1 gives kT0 + 2000.
      e.ts = kT0 + 1000 * static_cast<std::uint64_t>(i + 1);
      e.mime = "text/plain";
      l.push_front(e);
    }
  });
  auto page = source().list(std::nullopt, 6);
  ASSERT_TRUE(page) << page.error();
  // The database gives c[5] down to c[0], and c[5] and c[1] are already on the page. Only by
  // reading past both repeats does c[0] become the sixth item.
  EXPECT_EQ(ids_of(page->items), (std::vector<std::string>{c[1], c[5], c[4], c[3], c[2], c[0]}));
  // The page is full, so it carries a cursor even though nothing older is left; the next page is
  // then empty and ends the walk.
  ASSERT_TRUE(page->next);
  auto rest = source().list(page->next, 6);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->items.empty());
  EXPECT_FALSE(rest->next);
}

// `older` is the newest clip by time, yet `link` must come first, because matches from the recent
// list precede those from the database. Within the database the newer match leads.
TEST_F(WebSource, SearchLooksAtTheRecentListThenTheDatabase) {
  const std::string notes = add({.payload = "Meeting notes for Tuesday", .device = kLaptop});
  add({.payload = "lunch order"});
  const std::string link = add({.payload = "https://example.com/meeting", .in_recent = true});
  const std::string older = add({.payload = "the meeting moved", .device = kStranger});
  struct Case {
    const char* query;
    std::size_t limit;
    std::vector<std::string> want;
  };
  // The query is trimmed and compared without regard to case. A blank one finds nothing rather
  // than everything, and a limit of 2 drops `notes`, the last match.
  const Case cases[] = {
      {"  MEETING ", 10, {link, older, notes}},
      {"meeting", 2, {link, older}},
      {"lunch", 0, {}},
      {"   ", 10, {}},
      {"nothing like it", 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = source().search(c.query, c.limit);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(ids_of(*found), c.want);
  }
  auto found = source().search("meeting", 10);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].kind, ClipKind::kUrl);
  EXPECT_EQ((*found)[0].preview, "https://example.com/meeting");
  EXPECT_EQ((*found)[1].device, kStranger);
  EXPECT_EQ((*found)[2].device, "Laptop");
  EXPECT_EQ((*found)[2].preview, "Meeting notes for Tuesday");
}

// A clip that is not there is a success holding no value, not an error, so each case checks the
// outer result before the inner one.
TEST_F(WebSource, GetDescribesOneClipFromItsRowAndContent) {
  const std::string laptop = add({.payload = "from the laptop", .device = kLaptop});
  const std::string stranger = add({.payload = "from elsewhere", .device = kStranger});
  const std::string deleted = add({.payload = "gone"});
  // Marked as deleted, not merely removed: `get` must then answer as for a name that was never
  // stored.
  ASSERT_TRUE(store_->record_marker(deleted, "del", 1).news);
  // Bytes that are no sealed clip: the row has no type and cannot be opened.
  store_raw("notes.tvr", kT0, "not a clip");
  const std::string png = add({.payload = png_of(40, 30), .mime = "image/png"});

  struct Case {
    std::string name;
    bool found;
    ClipKind kind;
    std::string mime, device, preview;
    std::uint64_t size;
  };
  // The unreadable row falls back to a text of size 0 with no device or preview. The last name is
  // well formed but belongs to no clip.
  const Case cases[] = {
      {laptop, true, ClipKind::kText, "text/plain", "Laptop", "from the laptop", 15},
      {stranger, true, ClipKind::kText, "text/plain", kStranger, "from elsewhere", 14},
      {"notes.tvr", true, ClipKind::kText, "text/plain", "", "", 0},
      {png, true, ClipKind::kImage, "image/png", kHere, "40x30", 0},
      {deleted, false, {}, {}, {}, {}, 0},
      {"1700000000000-0a0a0a0a-ffff.tvr", false, {}, {}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = source().get(c.name);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->has_value(), c.found);
    if (!c.found) continue;
    const ClipMeta& m = **got;
    EXPECT_EQ(m.id, c.name);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.mime, c.mime);
    EXPECT_EQ(m.device, c.device);
    EXPECT_EQ(m.preview, c.preview);
    // A picture's size depends on how the PNG was compressed, so the table's 0 for it is a filler
    // and is not compared.
    if (c.kind != ClipKind::kImage) {
      EXPECT_EQ(m.size, c.size);
    }
  }
}

// `open` unwraps a file payload: type, name, size and bytes are those of the file inside, not of
// the container. For a file set it gives the first member; `open_file` reaches the others by
// index.
TEST_F(WebSource, OpenGivesTextsFilesAndFileSetMembers) {
  const std::string text = add({.payload = "plain words"});
  const std::string pdf =
      add({.payload = one_file("report.pdf", "application/pdf", "%PDF-1.7 body"),
           .mime = "application/x-tolvarine-file"});
  const std::string set = add({.payload = file_set({{"a.txt", "alpha"}, {"b.txt", "beta"}}),
                               .mime = "application/x-tolvarine-files"});
  const std::string old = add({.payload = "sealed before the re-key", .earlier_key = true});
  const std::string other_vault = add({.payload = "not ours", .foreign_key = true});

  struct Case {
    const char* what;
    std::string name;
    // Also tells apart "no index" from index 0, which is a valid member.
    std::optional<std::size_t> file;  // none: `open`
    bool found;
    std::string mime;
    std::optional<std::string> filename;
    std::string bytes;
  };
  // For the set of two, index 1 is b.txt and index 2 is past the end. `open_file` serves file sets
  // only, so index 0 of a text or a single file finds nothing.
  const Case cases[] = {
      {"text", text, {}, true, "text/plain", {}, "plain words"},
      {"single file", pdf, {}, true, "application/pdf", "report.pdf", "%PDF-1.7 body"},
      {"file set: its first member", set, {}, true, "text/plain", "a.txt", "alpha"},
      {"file set member 1", set, 1, true, "text/plain", "b.txt", "beta"},
      {"file set member past the end", set, 2, false, {}, {}, {}},
      {"a text is no file set", text, 0, false, {}, {}, {}},
      {"a single file is no file set", pdf, 0, false, {}, {}, {}},
      {"earlier key", old, {}, true, "text/plain", {}, "sealed before the re-key"},
      {"another vault's clip", other_vault, {}, false, {}, {}, {}},
      {"no such clip", "1-0a0a0a0a-0000.tvr", {}, false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = c.file ? source().open_file(c.name, *c.file) : source().open(c.name);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->has_value(), c.found);
    if (!c.found) continue;
    ClipContent& content = **got;
    EXPECT_EQ(content.mime, c.mime);
    EXPECT_EQ(content.filename, c.filename);
    // The size is known before a byte is read and must match what the reader then delivers.
    EXPECT_EQ(content.size, c.bytes.size());
    EXPECT_EQ(read_all(content), c.bytes);
  }

  // A clip that does not open is still listed, as far as its row tells.
  auto page = source().list(std::nullopt, 10);
  ASSERT_TRUE(page);
  // All five clips, newest first, so the indexes run against the order of adding: 0 is the foreign
  // clip, 1 the one with the earlier key, 2 the file set, 3 the PDF and 4 the text.
  ASSERT_EQ(page->items.size(), 5u);
  const ClipMeta& unopened = page->items.front();
  EXPECT_EQ(unopened.id, other_vault);
  EXPECT_EQ(unopened.kind, ClipKind::kText);
  EXPECT_EQ(unopened.size, 0u);
  EXPECT_EQ(page->items[1].kind, ClipKind::kText);
  EXPECT_EQ(page->items[2].kind, ClipKind::kFiles);
  EXPECT_EQ(page->items[2].preview, "2 files");
  // The row's type only says that this is a file; the PDF kind comes from the opened content.
  EXPECT_EQ(page->items[3].kind, ClipKind::kPdf);
}

TEST_F(WebSource, ThumbnailsAreSmallAndTheLast64AreKept) {
  const std::string photo = png_of(1920, 1080);
  const std::string big = add({.payload = photo, .mime = "image/png"});
  const std::string words = add({.payload = "no picture"});
  auto thumb = source().thumbnail(big);
  ASSERT_TRUE(thumb) << thumb.error();
  ASSERT_TRUE(*thumb);
  auto decoded = tolvarine_core::imaging::png_to_rgba(**thumb);
  ASSERT_TRUE(decoded) << decoded.error();
  // The longer side is cut to 256 and the other follows in proportion: 1080 * 256 / 1920 = 144.
  EXPECT_EQ(decoded->width, 256u);
  EXPECT_EQ(decoded->height, 144u);
  auto none = source().thumbnail(words);
  ASSERT_TRUE(none);
  // A clip without a picture is a success with no thumbnail, and that answer is cached under its
  // name like a real one.
  EXPECT_FALSE(*none);

  // Kept: the clip is not read again while its name is cached.
  remove(big);
  auto again = source().thumbnail(big);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *thumb);
  // 62 more names fill the cache (the text counts too); the next one pushes `big` out.
  for (int i = 0; i < 62; ++i) {
    ASSERT_TRUE(source().thumbnail(add({.payload = fmt::format("filler {}", i)})));
  }
  // Cache hits do not renew a name's place. `big` is asked for here, right before the 65th name
  // arrives, and is still the one dropped because it went in first.
  again = source().thumbnail(big);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *thumb);
  ASSERT_TRUE(source().thumbnail(add({.payload = "the 65th"})));
  again = source().thumbnail(big);
  ASSERT_TRUE(again);
  // With its row removed and its cache entry gone, the thumbnail cannot be made again.
  EXPECT_FALSE(*again);
}

// Sensitive and local-only clips stay on this device, however the source is asked for them.
TEST_F(WebSource, PrivateClipsNeverReachABrowser) {
  // Older than all the hidden clips, so a listing has to get past the seven of them to reach it.
  const std::string older = add({.payload = "secret recipe: less sugar"});
  const std::vector<std::string> hidden = {
      add({.payload = "secret password 1", .sensitive = true, .in_recent = true}),
      add({.payload = png_of(8, 8),
           .mime = "image/png",
           .sensitive = true,
           .local_only = true,
           .in_recent = true}),
      add({.payload = "secret kept local", .local_only = true}),
      add({.payload = "secret header", .in_recent = true, .sensitive_header_only = true}),
      add({.payload = one_file("secret.pdf", "application/pdf", "%PDF"),
           .mime = "application/x-tolvarine-file",
           .sensitive = true}),
      add({.payload = file_set({{"secret.txt", "s"}}),
           .mime = "application/x-tolvarine-files",
           .local_only = true}),
      // Only its row tells: not even its existence may show.
      add({.payload = "secret of another vault", .sensitive = true, .foreign_key = true}),
  };
  const std::string shown = add({.payload = "secret recipe: more butter", .in_recent = true});
  // With a limit of 1, the second page must skip every hidden clip and still come back full, as
  // `walk` checks for pages with a cursor.
  for (const std::size_t limit : {1u, 3u, 50u}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(walk(limit), (std::vector<std::string>{shown, older}));
  }
  // The hidden texts contain the word as well, so they would turn up here if the search did not
  // leave them out.
  auto found = source().search("secret", 50);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(ids_of(*found), (std::vector<std::string>{shown, older}));

  // The answers must equal those for a name that does not exist; an error would give away that the
  // clip is there.
  for (const auto& name : hidden) {
    SCOPED_TRACE(name);
    auto meta = source().get(name);
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_FALSE(*meta);
    auto content = source().open(name);
    ASSERT_TRUE(content) << content.error();
    EXPECT_FALSE(*content);
    // Index 0 exists in the hidden file set, so only its privacy keeps it from being served.
    auto member = source().open_file(name, 0);
    ASSERT_TRUE(member) << member.error();
    EXPECT_FALSE(*member);
    auto thumb = source().thumbnail(name);
    ASSERT_TRUE(thumb) << thumb.error();
    EXPECT_FALSE(*thumb);
  }
}

TEST_F(WebSource, ADatabaseThatCannotBeOpenedFailsEveryRead) {
  // Closes the test's own connection before the file is replaced. The source is first built by the
  // `list` call below, and building it does not fail: the error comes from the read.
  store_.reset();
  fs::remove(db_path_);
  fs::create_directory(db_path_);  // a folder where the file should be
  auto page = source().list(std::nullopt, 10);
  ASSERT_FALSE(page);
  EXPECT_FALSE(page.error().empty());
  // These must be failures, not empty results, or a broken database would look like an empty
  // history.
  EXPECT_FALSE(source().search("x", 10));
  EXPECT_FALSE(source().get("a.tvr"));
  EXPECT_FALSE(source().open("a.tvr"));
  EXPECT_FALSE(source().open_file("a.tvr", 0));
  EXPECT_FALSE(source().thumbnail("a.tvr"));
}

// Covers the ways a capture can go without an answer, and that texts and files report them alike.
TEST_F(WebSource, AddingClipsWithoutAnAnsweringLoopSaysWhy) {
  using tolvarine_core::base::Receiver;
  // What a case's make-believe loop needs to outlive the calls.
  struct Keep {
    std::vector<std::thread> threads;
    // Holding a receiver keeps its channel open without reading from it.
    std::vector<std::shared_ptr<Receiver<sync_loop::Control>>> receivers;
  };
  struct Case {
    const char* what;
    std::function<std::optional<sync_loop::ControlSender>(Keep&)> control;
    std::chrono::milliseconds wait;
    const char* error;
  };
  const Case cases[] = {
      {"sync was not running", [](Keep&) { return std::nullopt; }, kCaptureWait,
       "sync loop unavailable"},
      {"the loop has ended",
       [](Keep&) {
         // The receiver goes out of scope with `ch`, so the sender that is returned has nobody at
         // the other end.
         auto ch = tolvarine_core::base::channel<sync_loop::Control>();
         return std::optional(ch.sender);
       },
       kCaptureWait, "sync loop unavailable"},
      {"the loop lets requests go unanswered",
       [](Keep& keep) {
         auto ch = tolvarine_core::base::channel<sync_loop::Control>();
         // Takes each request and drops it unanswered. The loop ends when recv() finds the last
         // sender gone.
         keep.threads.emplace_back([rx = std::move(ch.receiver)]() mutable {
           while (rx.recv()) {
           }
         });
         return std::optional(ch.sender);
       },
       kCaptureWait, "timed out waiting for the sync loop"},
      // Nobody reads: the limit ends the wait (short here; 30 s in the application).
      {"the loop is stuck",
       [](Keep& keep) {
         auto ch = tolvarine_core::base::channel<sync_loop::Control>();
         keep.receivers.push_back(
             std::make_shared<Receiver<sync_loop::Control>>(std::move(ch.receiver)));
         return std::optional(ch.sender);
       },
       std::chrono::milliseconds(50), "timed out waiting for the sync loop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Keep keep;
    std::optional<DesktopClipSource> s;
    // Built anew for each case, since the fixture's `source()` would keep the control it was first
    // given.
    s.emplace(shared_, keys_, db_path_, registry_, "Kitchen PC", DeviceNames{}, c.control(keep),
              c.wait);
    auto text = s->create_text("hello");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), c.error);
    auto file = s->create_file("a.bin", "application/octet-stream", "bytes");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), c.error);
    // Has to come before the joins: while the source holds its sender, the thread stays in recv()
    // and join() would not return.
    s.reset();  // its sender gone, the make-believe loop ends
    for (auto& t : keep.threads) t.join();
  }
}

// Clips added through a running sync loop, as a browser adds them.
class WebSourceCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    tolvarine_test::LoopDeviceOptions o;
    o.device_id = kHere;
    o.home = home_.path();
    // A temporary folder stands in for the sync medium.
    o.open_medium = [this] { return sync_loop::itest::folder_at(root_.path()); };
    o.real_clipboard = false;
    // A scripted clipboard, so the test neither reads nor changes the one of the machine it runs
    // on.
    o.clipboard = clipboard_.clipboard();
    device_.emplace(std::move(o));
    device_->start();
    // Points at the device's object without owning it: the empty first argument means nothing is
    // deleted and nothing is kept alive. `device_` must therefore outlive these pointers and the
    // source. The registry below is held the same way.
    shared_ = std::shared_ptr<sync_loop::Shared>(std::shared_ptr<void>(), &device_->shared());
    registry_ = std::shared_ptr<history::LocalOnlyRegistry>(std::shared_ptr<void>(),
                                                            &device_->local_only());
    source_.emplace(shared_, device_->engine().keys(),
                    device_->data_dir() / "tolvarine" / "history.db", registry_, "Kitchen PC",
                    DeviceNames{}, device_->control());
  }

  tolvarine_test::TempDir root_;
  tolvarine_test::TempDir home_;
  sync_loop::itest::ClipboardScript clipboard_;
  // Its place in the order matters: after the folders and the clipboard it uses, before the
  // pointers and the source that refer to it, so it is destroyed between them.
  std::optional<tolvarine_test::LoopDevice> device_;
  std::shared_ptr<sync_loop::Shared> shared_;
  std::shared_ptr<history::LocalOnlyRegistry> registry_;
  std::optional<DesktopClipSource> source_;
};

TEST_F(WebSourceCreate, AddedClipsAreCapturedListedAndOpened) {
  const std::string photo = png_of(64, 48);
  struct Case {
    const char* what;
    std::function<SourceResult<source::CreateOutcome>()> add;
    ClipKind kind;
    std::string mime;
    std::optional<std::string> filename;
    std::string bytes;
  };
  // The clip is added only when the returned function is called. It keeps its own copy of the
  // arguments, so the same case can be added a second time further down.
  auto text = [this](std::string t) { return [this, t] { return source_->create_text(t); }; };
  auto file = [this](std::string n, std::string m, std::string b) {
    return [this, n, m, b] { return source_->create_file(n, m, b); };
  };
  // Pictures are judged by their bytes: a real PNG becomes an image and loses its file name, while
  // the fake one stays a file with the type it claimed. The PDF is known by its extension in
  // either case, and its given type is kept. Blanks around a web address stay in the content.
  const Case cases[] = {
      {"text",
       text("hello from the browser"),
       ClipKind::kText,
       "text/plain",
       {},
       "hello from the browser"},
      {"web address",
       text(" https://example.com/a "),
       ClipKind::kUrl,
       "text/plain",
       {},
       " https://example.com/a "},
      {"picture", file("photo.png", "image/png", photo), ClipKind::kImage, "image/png", {}, photo},
      {"bytes that only claim to be a picture", file("fake.png", "image/png", "not a png"),
       ClipKind::kFile, "image/png", "fake.png", "not a png"},
      {"a pdf by its name", file("Q3.PDF", "application/octet-stream", "%PDF"), ClipKind::kPdf,
       "application/octet-stream", "Q3.PDF", "%PDF"},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto added = c.add();
    ASSERT_TRUE(added) << added.error();
    EXPECT_FALSE(added->duplicate);
    EXPECT_EQ(added->kind, c.kind);
    // Put in front, to match the newest-first order of the list checked below.
    names.insert(names.begin(), added->name);
    // Opened at once, without waiting: when the add returns, the clip is already stored under the
    // name it gives.
    auto content = source_->open(added->name);
    ASSERT_TRUE(content) << content.error();
    ASSERT_TRUE(*content);
    EXPECT_EQ((*content)->mime, c.mime);
    EXPECT_EQ((*content)->filename, c.filename);
    EXPECT_EQ(read_all(**content), c.bytes);
  }
  auto page = source_->list(std::nullopt, 10);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(ids_of(page->items), names);

  // The engine's repeat rule: the last clip again names the clip that holds it.
  auto again = std::rbegin(cases)->add();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->duplicate);
  // The PDF was the last case, so its name is at the front. The repeat must add no clip and return
  // that name.
  EXPECT_EQ(again->name, names.front());
  EXPECT_EQ(again->kind, ClipKind::kPdf);

  // The loop's refusals pass through as it words them.
  device_->send(sync_loop::control::SetPaused{true});
  auto paused = source_->create_text("while paused");
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), "Paused");

  // The source still holds its sender after the stop, yet the answer is the same as when no loop
  // was ever there.
  device_->stop();
  auto stopped = source_->create_text("after the stop");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "sync loop unavailable");
}

}  // namespace
}  // namespace tolvarine_desktop::web_source
