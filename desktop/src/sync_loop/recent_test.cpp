/*
 * Checks the exact wording, list order and error timing of the recent-list functions with
 * GoogleTest. Most tests push small string payloads into a fresh `Shared` and read the list back
 * as a copy. A RecordingWeb placed in `shared.web` collects the names the browser would hear of,
 * and a FakeClock moves time by hand. The prune test alone opens a history database, inside a
 * temporary directory. No state is shared between tests, so they can run in any order.
 */
#include "sync_loop/recent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/strict_json.hpp"
#include "foundation/file_payload.hpp"
#include "imaging/imaging.hpp"
#include "support/fake_clock.hpp"
#include "support/history_fixture.hpp"
#include "support/recording_web.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::sync_loop {
namespace {

namespace imaging = tolvarine_core::imaging;
using tolvarine_test::FakeClock;

// Borrows the string's bytes. A literal passed here becomes a temporary that lives until the end
// of the full expression, which is long enough for the call it is an argument of, but not for a
// Payload kept in a variable.
Payload bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sets only the fields that most tests vary; the id and hash are filled in by push_history, and
// the rest keep their defaults.
HistoryEntry entry(std::string name, std::string mime = "text/plain", bool pinned = false) {
  HistoryEntry e;
  e.name = std::move(name);
  e.mime = std::move(mime);
  e.pinned = pinned;
  return e;
}

// Front to back, so the newest name comes first.
std::vector<std::string> names(const Shared& shared) {
  std::vector<std::string> out;
  for (const auto& e : shared.history.get()) out.push_back(e.name);
  return out;
}

using tolvarine_test::RecordingWeb;

TEST(HumanBytes, Boundaries) {
  // The values sit on both sides of each change of unit, where an off-by-one in a comparison or in
  // the rounding would show.
  const struct {
    std::uint64_t n;
    const char* text;
  } cases[] = {{0, "0 bytes"},          {1023, "1023 bytes"}, {1024, "1 KB"},
               {1025, "2 KB"},          {1048575, "1024 KB"}, {1048576, "1.0 MB"},
               {1572864, "1.5 MB"}};
  for (const auto& c : cases) {
    // Names the case in a failure message, since all cases fail on the same line.
    SCOPED_TRACE(c.n);
    EXPECT_EQ(human_bytes(c.n), c.text);
  }
}

// Builds only the 24 bytes that the preview reads: signature, chunk length, chunk type, width and
// height. It is not a picture that could be decoded.
std::string png_header(std::uint32_t w, std::uint32_t h) {
  std::string p = "\x89PNG\r\n\x1a\n";
  // The explicit length is needed because the chunk length begins with zero bytes, which would
  // otherwise end the string before its first character.
  p += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (std::uint32_t v : {w, h}) {
    // Shifts of 24, 16, 8 and 0 put the highest byte first: 640 is 0x280 and becomes 00 00 02 80.
    for (int s = 24; s >= 0; s -= 8) p += static_cast<char>((v >> s) & 0xff);
  }
  return p;
}

std::string files_payload(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::pair<tolvarine_core::format::FileEntry, std::span<const std::uint8_t>>> in;
  // Bound by reference on purpose: the spans put into `in` point into the caller's strings, and
  // copies made in the loop would be gone before the encoding below.
  for (const auto& [name, body] : files) {
    in.push_back({{name, "application/octet-stream", body.size()}, bytes_of(body)});
  }
  auto out = tolvarine_core::format::encode_files_payload(in);
  // An ASSERT would need a function returning void, so a failure is noted here and an empty string
  // is returned.
  EXPECT_TRUE(out.has_value());
  return out ? std::string(out->begin(), out->end()) : std::string();
}

std::string file_payload(const std::string& name, const std::string& body) {
  auto out = tolvarine_core::format::encode_file_payload(name, "text/plain", bytes_of(body));
  EXPECT_TRUE(out.has_value());
  return out ? std::string(out->begin(), out->end()) : std::string();
}

TEST(PreviewOf, EveryKind) {
  const std::string eighty(80, 'a');
  const std::string png = png_header(640, 480);
  // The table owns its payloads, so the spans made in the loop stay valid. Literals such as
  // "a\xff" "b" are split because a hex escape swallows each hex digit that follows, and b is one.
  // The PNG without IHDR keeps its 24 bytes, so only the chunk type can be what turns it down. The
  // three files add up to 1000 + 100 + 0 = 1100 bytes, hence "2 KB".
  const struct {
    const char* what;
    std::string mime;
    std::string payload;
    std::string preview;
  } cases[] = {
      {"80 chars", "text/plain", eighty, eighty},
      {"81 chars", "text/plain", eighty + "b", eighty + "..."},
      // Characters, not bytes: 81 two-byte letters still cut after 80 of them.
      {"81 umlauts", "text/plain", [] { std::string s; for (int i = 0; i < 81; ++i) s += "\xc3\xa4"; return s; }(),
       [] { std::string s; for (int i = 0; i < 80; ++i) s += "\xc3\xa4"; return s + "..."; }()},
      {"line breaks kept", "text/plain", "a\nb  c", "a\nb  c"},
      {"invalid utf-8", "text/plain", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"png", "image/png", png, "640 x 480 - 24 bytes"},
      {"png of 23 bytes", "image/png", png.substr(0, 23), "[image/png - 23 bytes]"},
      {"png without IHDR", "image/png", png.substr(0, 12) + "IDAT" + png.substr(16),
       "[image/png - 24 bytes]"},
      {"file of 1 byte", "application/x-tolvarine-file", file_payload("a.txt", "x"),
       "[file] a.txt (1 KB)"},
      {"file of 0 bytes", "application/x-tolvarine-file", file_payload("e.txt", ""),
       "[file] e.txt (0 KB)"},
      {"broken file", "application/x-tolvarine-file", "garbage", "[file]"},
      {"one of a set", "application/x-tolvarine-files", files_payload({{"a.bin", "12"}}),
       "[file] a.bin (2 bytes)"},
      {"three of a set", "application/x-tolvarine-files",
       files_payload({{"a", std::string(1000, 'x')}, {"b", std::string(100, 'y')}, {"c", ""}}),
       "[3 files] 2 KB"},
      {"broken set", "application/x-tolvarine-files", "nope", "[files]"},
      {"other", "application/pdf", "12345", "[application/pdf - 5 bytes]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(preview_of(c.mime, bytes_of(c.payload)), c.preview);
  }
}

TEST(PushHistory, SamePayloadLeavesOneEntryInFrontKeepingPinAndName) {
  Shared shared;
  push_history(shared, entry("old", "text/plain", true), bytes_of("same"), 10);
  push_history(shared, entry("other"), bytes_of("different"), 10);
  // Neither named nor pinned, so the name and pin checked below can only have come from the entry
  // it replaces.
  auto fresh = entry("");
  fresh.ts = 42;
  push_history(shared, fresh, bytes_of("same"), 10);

  const auto list = shared.history.get();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "old");  // the unnamed newcomer takes the old name
  EXPECT_TRUE(list[0].pinned);
  // Ids count from 0, and the third push takes a new one instead of inheriting the 0 of the entry
  // it replaces.
  EXPECT_EQ(list[0].id, 2u);
  EXPECT_EQ(list[0].ts, 42u);
  EXPECT_EQ(list[0].payload_hash, payload_hash_of(bytes_of("same")));
  // One step for each push, including the one that replaced an entry and left the list no longer.
  EXPECT_EQ(shared.history_changes.load(), 3u);

  // The same bytes under another type are another clip.
  push_history(shared, entry("as-pdf", "application/pdf"), bytes_of("same"), 10);
  EXPECT_EQ(shared.history.get().size(), 3u);
}

TEST(PushHistory, TrimKeepsPinnedBeyondTheLimit) {
  Shared shared;
  push_history(shared, entry("p1", "text/plain", true), bytes_of("p1"), 3);
  // u3 and u4 each bring the unpinned count to four, so u0 and then u1 are dropped, although the
  // pinned p1 is older than both.
  for (int i = 0; i < 5; ++i) {
    const std::string n = "u" + std::to_string(i);
    push_history(shared, entry(n), bytes_of(n), 3);
  }
  // A pinned newcomer leaves the unpinned count at three, so nothing is trimmed and five entries
  // stand under a limit of 3.
  push_history(shared, entry("p2", "text/plain", true), bytes_of("p2"), 3);
  EXPECT_EQ(names(shared), (std::vector<std::string>{"p2", "u4", "u3", "u2", "p1"}));
}

TEST(PushHistory, BrowserHearsOfNamedEntriesButNeverSensitiveOrLocalOnly) {
  Shared shared;
  auto web = std::make_shared<RecordingWeb>();
  // The test keeps its own pointer to the recorder, so it can read the names after the pushes.
  shared.web = web;
  auto secret = entry("secret");
  secret.sensitive = true;
  auto mine = entry("mine");
  mine.local_only = true;
  // The four payloads differ, so no push replaces another and each entry is judged by its own name
  // and flags.
  push_history(shared, entry("plain"), bytes_of("a"), 10);
  push_history(shared, secret, bytes_of("b"), 10);
  push_history(shared, mine, bytes_of("c"), 10);
  push_history(shared, entry(""), bytes_of("d"), 10);
  EXPECT_EQ(web->added, (std::vector<std::string>{"plain"}));
}

TEST(PushHistory, PngGetsAThumbnail) {
  Shared shared;
  // Four bytes for each pixel, and both sides exceed the thumbnail side of 128.
  auto png = imaging::rgba_to_png(300, 150, std::string(300 * 150 * 4, '\x7f'));
  ASSERT_TRUE(png.has_value());
  push_history(shared, entry("img", "image/png"), bytes_of(*png), 10);
  push_history(shared, entry("bad", "image/png"), bytes_of("not a png"), 10);
  const auto list = shared.history.get();
  ASSERT_EQ(list.size(), 2u);
  // The broken picture was pushed last and is therefore in front; it is listed all the same.
  EXPECT_FALSE(list[0].thumb.has_value());
  ASSERT_TRUE(list[1].thumb.has_value());
  EXPECT_EQ(to_json(list[1])["thumb"], *list[1].thumb);
}

TEST(ExistingNameFor, FirstNamedMatchFromTheFront) {
  Shared shared;
  push_history(shared, entry("named"), bytes_of("x"), 10);
  EXPECT_EQ(existing_name_for(shared, "text/plain", bytes_of("x")), "named");
  // The same bytes under another type, then other bytes under the same type: both halves of the
  // match have to agree.
  EXPECT_EQ(existing_name_for(shared, "image/png", bytes_of("x")), std::nullopt);
  EXPECT_EQ(existing_name_for(shared, "text/plain", bytes_of("y")), std::nullopt);
}

TEST(HistoryEntryJson, KeysInOrderAndHiddenFlagsLeftOut) {
  auto e = entry("n");
  e.id = 7;
  e.ts = 1;
  e.device = "d";
  e.preview = "p";
  // Set so that the flag would have something to show if it reached the output.
  e.sensitive = true;
  // Comparing the whole text catches an extra key or a changed order, which looking up single keys
  // would not. `saved` is not set by the test, so the true is the default of a new entry.
  EXPECT_EQ(to_json(e).dump(),
            R"({"id":7,"name":"n","ts":1,"device":"d","mime":"text/plain","preview":"p",)"
            R"("saved":true,"saved_path":null,"pinned":false,"thumb":null})");
  EXPECT_EQ(to_json(ArrivalEntry{"a", "/b"}).dump(), R"({"name":"a","path":"/b"})");
}

TEST(PruneHistory, DropsPrunedNamesFromTheListAndTellsTheBrowserOnlyOfAChange) {
  tolvarine_test::TempDir dir;
  history::LocalOnlyRegistry registry;
  // The directory and the registry are declared before the store, so they are destroyed after it.
  auto store = history::HistoryStore::open(dir.path() / "history.db", registry);
  ASSERT_TRUE(store.has_value()) << store.error();
  Shared shared;
  auto web = std::make_shared<RecordingWeb>();
  shared.web = web;

  std::vector<std::string> rows;
  for (std::uint64_t i = 0; i < 4; ++i) {
    // One millisecond apart, so the rows have a clear order of age, with rows[0] the oldest.
    const std::uint64_t ts = FakeClock::kStartMs + i;
    rows.push_back(tolvarine_test::clip_name(ts, "0a0a0a0a"));
    // Count bounds prune media; texts go by age only.
    const std::string raw = tolvarine_test::clip_bytes(ts, "0a0a0a0a", "image/png");
    ASSERT_TRUE(store->insert_flagged({rows.back(), static_cast<std::int64_t>(ts), raw}));
  }
  // The oldest row is listed; an unnamed entry is never pruned from the list.
  push_history(shared, entry(rows[0]), bytes_of("r0"), 10);
  push_history(shared, entry(""), bytes_of("unnamed"), 10);
  push_history(shared, entry(rows[3]), bytes_of("r3"), 10);
  // The three pushes have already moved the counter, so later checks compare with this value.
  const auto changes = shared.history_changes.load();

  // Two rows go; only one of them was listed.
  ASSERT_TRUE(prune_history(*store, shared, PruneBounds{.history_limit = 2}).has_value());
  // A limit of 2 keeps rows 2 and 3 in the database. Row 0 leaves the list with its row, while the
  // unnamed entry stays.
  EXPECT_EQ(names(shared), (std::vector<std::string>{rows[3], ""}));
  EXPECT_EQ(shared.history_changes.load(), changes + 1);
  auto removed = web->removed;  // in the database's order
  std::sort(removed.begin(), removed.end());
  // Row 1 is reported as well although it was never in the list, because one listed name among the
  // deleted is enough to send them all.
  EXPECT_EQ(removed, (std::vector<std::string>{rows[0], rows[1]}));

  // A row that was never listed changes nothing the browser needs to hear of.
  ASSERT_TRUE(prune_history(*store, shared, PruneBounds{.history_limit = 1}).has_value());
  // This time row 2 is deleted, so the two names recorded are still those of the first prune.
  EXPECT_EQ(web->removed.size(), 2u);
  EXPECT_EQ(shared.history_changes.load(), changes + 1);
}

TEST(PushArrival, TwentyFirstPushesOutTheOldest) {
  Locked<std::deque<ArrivalEntry>> arrivals;
  for (int i = 0; i < 21; ++i) push_arrival(arrivals, {std::to_string(i), "/p"});
  const auto q = arrivals.get();
  ASSERT_EQ(q.size(), 20u);
  // Names "0" to "20" went in, and the twenty-first push dropped "0".
  EXPECT_EQ(q.front().name, "1");
  EXPECT_EQ(q.back().name, "20");
}

TEST(ErrorState, FreshErrorOutlivesAQuickSuccess) {
  FakeClock clock;
  Shared shared;
  record_error(shared, "poll", "boom", clock);
  EXPECT_EQ(shared.last_error.get(), "Sync problem while poll: boom");
  EXPECT_EQ(shared.last_error_kind.get(), tolvarine_core::ErrorKind::Internal);
  EXPECT_EQ(shared.last_error_at_ms.load(), FakeClock::kStartMs);

  // An age of 2,000 ms is below the hold of 6,000, so the success changes nothing.
  clock.advance(std::chrono::seconds(2));
  clear_error(shared, clock);
  EXPECT_TRUE(shared.last_error.get().has_value());

  // Now 2,000 + 5,000 = 7,000 ms old, which is past the hold, so message, kind and time are all
  // reset.
  clock.advance(std::chrono::seconds(5));
  clear_error(shared, clock);
  EXPECT_FALSE(shared.last_error.get().has_value());
  EXPECT_FALSE(shared.last_error_kind.get().has_value());
  EXPECT_EQ(shared.last_error_at_ms.load(), 0u);
}

TEST(ErrorState, CoreErrorKeepsItsKindAndAnEpochClockStoresOne) {
  // The clock reads 0, the very value that means "no error", so the stored time has to differ from
  // it.
  FakeClock clock(0);
  Shared shared;
  record_core_error(shared, "write clip",
                    tolvarine_core::Error::io_errno(13, "open /sync/clips"), clock);
  EXPECT_EQ(shared.last_error_at_ms.load(), 1u);
  EXPECT_EQ(shared.last_error_kind.get(), tolvarine_core::ErrorKind::Permission);
  // Looks for a part of the sentence only, which leaves the rest of the wording free to change.
  EXPECT_NE(shared.last_error.get()->find("permission was denied"), std::string::npos);
}

TEST(HumanizeSyncError, RulesInOrderWholeErrorNumbers) {
  // Error numbers 28 and 130 begin with the known numbers 2 and 13 and must fall through to the
  // general message. The number 2 appears once before a bracket and once at the very end of the
  // text, the two ways in which a whole number can end.
  const struct {
    const char* detail;
    const char* starts;
  } cases[] = {
      {"Operation failed (os error 81)", "Can't read your sync folder: your cloud app's sign-in"},
      {"NEED AUTHENTICATOR", "Can't read your sync folder: your cloud app's sign-in"},
      {"Permission Denied (os error 13)", "Can't read your sync folder: permission was denied."},
      {"No such file or directory (os error 2)", "Your sync folder is missing"},
      {"code os error 2", "Your sync folder is missing"},
      {"Stale file handle (os error 116)", "Your sync folder is missing"},
      {"No space left on device (os error 28)", "Sync problem while polling: No space left"},
      {"os error 130", "Sync problem while polling: os error 130"},
      {"The clipboard is held by another party", "Another app is holding the clipboard"},
      {"Weird Thing", "Sync problem while polling: Weird Thing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    // rfind with position 0 can match only at the beginning, so this is a starts-with test that
    // does not search the rest of the message.
    EXPECT_EQ(humanize_sync_error("polling", c.detail).rfind(c.starts, 0), 0u)
        << humanize_sync_error("polling", c.detail);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::sync_loop
