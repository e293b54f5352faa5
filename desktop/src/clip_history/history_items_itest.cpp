// The history commands on a real device (keychain, settings file, vault folder, Xvfb display,
// a running sync loop): copying items back onto the X clipboard, previews, deleting and pinning
// through the loop, search results that are only in the database, ids that mean nothing, and a
// search over thousands of sealed texts while the loop goes on answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "base/base64.hpp"
#include "base/strict_json.hpp"
#include "clip_history/history_items.hpp"
#include "clip_history/history_itest_support.hpp"
#include "clip_history/search.hpp"
#include "history/history_store.hpp"
#include "imaging/imaging.hpp"
#include "support/desktop/app_device.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "sync_loop/loop.hpp"

namespace tolvarine_desktop::clip_history {
namespace {

namespace imaging = tolvarine_core::imaging;
using namespace std::chrono_literals;
using sync_control::itest::Device;
using sync_loop::HistoryEntry;
using testing::Clip;
using testing::HistoryFile;

template <class T>
std::string failure_of(const command::CmdResult<T>& r) {
  return r ? std::string("(success)") : r.error().message;
}

class HistoryItems : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = tolvarine_test::x11_tools_missing()) GTEST_SKIP() << *why;
    device_ = std::make_unique<Device>(root_.path());
  }
  void TearDown() override {
    file_.reset();
    engine_.reset();
    if (device_) state().sync.stop();
  }

  app::AppState& state() { return device_->state(); }

  // The commands with the services the device provides them.
  auto find_text(const SearchHistoryArgs& args) {
    return search_history(state().paths(), state().history, state().sync, *state().shared, args);
  }
  auto copy_back(std::uint64_t id) {
    return copy_history_item(state().paths(), state().history, state().sync, *state().shared, id);
  }
  auto preview_of(std::uint64_t id) {
    return preview_history_item(state().paths(), state().history, state().sync, *state().shared,
                                id);
  }
  auto delete_item(std::uint64_t id) {
    return delete_history_item(state().history, state().sync, *state().shared, id);
  }
  auto pin_item(std::uint64_t id, bool pinned) {
    return set_clip_pinned(state().history, state().sync, *state().shared, id, pinned);
  }

  void start() {
    auto started = state().sync.start(sync_control::sync_inputs(state()));
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(*started);
    engine_ = state().sync.engine();
  }

  // Rows written behind the loop's back: in the database, never in its recent list.
  HistoryFile& file() {
    if (!file_) {
      file_ = std::make_unique<HistoryFile>(*history::history_db_path(state().paths()),
                                            state().history.local_only(), engine_->keys());
    }
    return *file_;
  }

  // Another program copies on the device's display; the loop's entry for it.
  HistoryEntry copied(const std::string& target, const std::string& bytes) {
    auto before = state().shared->history.get().size();
    auto run = tolvarine_test::run_program(
        {"sh", "-c",
         "xclip -display " + device_->display() + " -selection clipboard -t " + target +
             " -i >/dev/null 2>&1"},
        bytes);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    HistoryEntry entry;
    // The bound only turns a hang into a failure: a picture is decoded and encoded again before
    // it is listed, which takes seconds in a sanitizer build on a busy machine.
    EXPECT_TRUE(tolvarine_test::wait_until(
        [&] {
          auto list = state().shared->history.get();
          if (list.size() <= before) return false;
          entry = list.front();
          return entry.mime == (target == "UTF8_STRING" ? "text/plain" : target);
        },
        std::chrono::seconds(90)))
        << "the loop did not capture the copy";
    return entry;
  }
  HistoryEntry copied_text(const std::string& text) { return copied("UTF8_STRING", text); }

  std::string clipboard_text() {
    return tolvarine_test::run_program(
               {"xclip", "-display", device_->display(), "-selection", "clipboard", "-o"})
        .out;
  }

  // An entry of the recent list as the loop would show it, for a row of the database.
  HistoryEntry listed(const std::string& name, const std::string& mime) {
    HistoryEntry e;
    e.id = state().shared->next_entry_id.fetch_add(1);
    e.name = name;
    e.mime = mime;
    e.preview = "listed";
    state().shared->history.with([&](std::deque<HistoryEntry>& list) { list.push_front(e); });
    return e;
  }

  std::optional<history::ClipMeta> row(const std::string& name) {
    auto store = state().history.open(*history::history_db_path(state().paths()));
    if (!store) return std::nullopt;
    auto meta = store->meta_by_name(name);
    return meta ? *meta : std::nullopt;
  }

  tolvarine_test::TempHome home_;
  tolvarine_test::TempDir root_;
  tolvarine_test::LogCapture log_;
  std::unique_ptr<Device> device_;
  std::shared_ptr<tolvarine_core::engine::SyncEngine> engine_;
  std::unique_ptr<HistoryFile> file_;
};

TEST_F(HistoryItems, CopyBackDeleteAndPinReachTheClipboardAndTheDatabase) {
  start();
  const HistoryEntry first = copied_text("first text");
  copied_text("second text");
  ASSERT_EQ(clipboard_text(), "second text");
  auto copy = copy_back(first.id);
  ASSERT_TRUE(copy) << failure_of(copy);
  EXPECT_EQ(clipboard_text(), "first text");

  // A search result for a row the list does not hold works like a list entry.
  const std::string name = file().add(Clip{"kept only in the database"});
  auto found = find_text({"ONLY IN THE", 10, 0});
  ASSERT_TRUE(found) << failure_of(found);
  ASSERT_EQ(found->size(), 1u);
  const std::uint64_t id = (*found)[0].id;
  EXPECT_EQ((*found)[0].name, name);
  copy = copy_back(id);
  ASSERT_TRUE(copy) << failure_of(copy);
  EXPECT_EQ(clipboard_text(), "kept only in the database");

  ASSERT_TRUE(pin_item(id, true));
  EXPECT_TRUE(tolvarine_test::wait_until([&] {
    auto r = row(name);
    return r && r->pinned;
  }));
  ASSERT_TRUE(state().history.search_cache().contains(name));
  ASSERT_TRUE(delete_item(id));
  // The loop deletes the row and then the store tells the cache.
  EXPECT_TRUE(tolvarine_test::wait_until([&] {
    return !state().history.search_cache().contains(name);
  })) << "a deleted clip's text stays in memory";
  EXPECT_FALSE(row(name));

  // The id still resolves, but its clip is gone.
  copy = copy_back(id);
  EXPECT_EQ(failure_of(copy), "Clip " + name + " is no longer available on this device.");
  EXPECT_EQ(clipboard_text(), "kept only in the database");
}

TEST_F(HistoryItems, PreviewsShowTheStartOfATextOrASmallPicture) {
  start();
  std::string long_text = "longword";
  for (int i = 0; i < 4992; ++i) long_text += "\u00fc";  // 5,000 characters in all
  std::string cut = "longword";
  for (int i = 0; i < 3992; ++i) cut += "\u00fc";
  file().add(Clip{long_text});
  file().add(Clip{"badword \xff\xfe end"});
  file().add(Clip{"<b>htmlword</b>", "text/html"});

  struct Case {
    const char* query;
    ClipPreview preview;
  };
  const Case cases[] = {
      {"longword", {"text", cut, ""}},
      {"badword", {"text", "badword \uFFFD\uFFFD end", ""}},
      {"htmlword", {"other", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = find_text({c.query, 10, 0});
    ASSERT_TRUE(found && found->size() == 1);
    auto preview = preview_of((*found)[0].id);
    ASSERT_TRUE(preview) << failure_of(preview);
    EXPECT_EQ(*preview, c.preview);
    EXPECT_EQ(preview->to_json().dump(),
              tolvarine_core::base::Json({{"kind", c.preview.kind},
                                          {"text", c.preview.text},
                                          {"image_b64", c.preview.image_b64}})
                  .dump());
  }

  // A wide picture from the clipboard comes back at most 512 px wide, in proportion.
  std::string rgba(std::size_t{1200} * 300 * 4, '\0');
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<char>((i * 7) & 0xff);
  const auto png = imaging::rgba_to_png(1200, 300, rgba);
  ASSERT_TRUE(png);
  const HistoryEntry image = copied("image/png", *png);
  auto preview = preview_of(image.id);
  ASSERT_TRUE(preview) << failure_of(preview);
  EXPECT_EQ(preview->kind, "image");
  EXPECT_EQ(preview->text, "");
  auto thumb = tolvarine_core::base::base64_decode(preview->image_b64);
  ASSERT_TRUE(thumb) << thumb.error();
  auto decoded = imaging::png_to_rgba(std::string(thumb->begin(), thumb->end()));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 512u);
  EXPECT_EQ(decoded->height, 128u);

  // Bytes that only claim to be a picture.
  const HistoryEntry fake = listed(file().add(Clip{"not a png at all", "image/png"}), "image/png");
  preview = preview_of(fake.id);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().context, "clip_preview");
  EXPECT_TRUE(preview.error().message.starts_with("Could not render this image: "))
      << preview.error().message;
}

TEST_F(HistoryItems, IdsThatMeanNothingAndQueriesThatAskNothing) {
  // Sync stopped: searching needs the engine; deleting and pinning cannot reach the loop and
  // say so, and the row stays as it was.
  const auto keys = testing::test_keys();
  std::string stored;
  {
    HistoryFile before(*history::history_db_path(state().paths()), state().history.local_only(),
                       keys, testing::kBaseTs + 500'000);
    stored = before.add(Clip{"stored while stopped"});
  }
  const HistoryEntry known = listed(stored, "text/plain");
  auto refused = find_text({"word", 10, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), command::cmd_text("Sync is not running."));
  EXPECT_EQ(failure_of(delete_item(known.id)), "Sync is not running.");
  EXPECT_EQ(failure_of(pin_item(known.id, true)), "Sync is not running.");
  EXPECT_EQ(failure_of(copy_back(known.id)), "Sync is not running.");
  auto untouched = row(stored);
  ASSERT_TRUE(untouched) << "a delete with sync stopped removed the row";
  EXPECT_FALSE(untouched->pinned);

  start();
  const std::uint64_t never = 1'000'000'000;
  struct Case {
    const char* command;
    std::function<std::string()> run;
  };
  const Case cases[] = {
      {"copy", [&] { return failure_of(copy_back(never)); }},
      {"preview", [&] { return failure_of(preview_of(never)); }},
      {"delete", [&] { return failure_of(delete_item(never)); }},
      {"pin", [&] { return failure_of(pin_item(never, false)); }},
      {"delete, no clip name",
       [&] { return failure_of(delete_item(listed("", "text/plain").id)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(c.run(), "No such history item.");
  }

  // A search result whose row was pruned since.
  const std::string name = file().add(Clip{"soon pruned"});
  auto found = find_text({"pruned", 10, 0});
  ASSERT_TRUE(found && found->size() == 1);
  history::PruneBounds bounds;
  bounds.history_limit = 1'000;
  bounds.text_max_age_ms = 1;
  bounds.now_ms = testing::kBaseTs + 10'000;
  auto pruned = file().store().prune_bounded(bounds);
  ASSERT_TRUE(pruned);
  ASSERT_EQ(pruned->deleted, std::vector<std::string>{name});
  EXPECT_FALSE(state().history.search_cache().contains(name));
  const std::string gone = "Clip " + name + " is no longer available on this device.";
  EXPECT_EQ(failure_of(copy_back((*found)[0].id)), gone);
  EXPECT_EQ(failure_of(preview_of((*found)[0].id)), gone);

  // Blank: nothing at all, not even a log line; a limit of 0 is a search of nothing.
  const std::size_t lines = log_.count("search: ");
  auto blank = find_text({" \u3000\t", 10, 0});
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  EXPECT_EQ(log_.count("search: "), lines);
  auto zero = find_text({"soon", 0, 0});
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
  EXPECT_EQ(log_.count("search: scanned 0 decrypted 0 matched 0 returned 0 truncated false"), 1u);
}

TEST_F(HistoryItems, TheListShowsPinsFirstAndTheRoomTheHistoryTakes) {
  state().config.update([](settings::AppConfig& c) {
    c.display_limit = 10;
    c.media_budget_bytes = 100u << 20;
    c.media_max_age_days = 12;
  });
  for (int i = 0; i < 23; ++i) {
    HistoryEntry e;
    e.id = 100 + i;
    e.pinned = i % 8 == 3;  // 3, 11, 19
    state().shared->history.with([&](std::deque<HistoryEntry>& list) { list.push_back(e); });
  }
  auto shown = get_history(state().config, *state().shared);
  ASSERT_TRUE(shown);
  std::vector<std::uint64_t> ids;
  for (const auto& e : *shown) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{103, 111, 119, 100, 101, 102, 104, 105, 106, 107, 108,
                                             109, 110}));
  EXPECT_EQ(entries_json(*shown).size(), 13u);

  auto usage = media_usage(state().paths(), state().config, state().history);
  ASSERT_TRUE(usage) << failure_of(usage);
  EXPECT_EQ(*usage, (MediaUsage{0, 210'763'776, 12}));
  EXPECT_EQ(usage->to_json().dump(),
            R"({"used_bytes":0,"budget_bytes":210763776,"max_age_days":12})");

  start();
  file().add(Clip{"some bytes"});
  auto store = state().history.open(*history::history_db_path(state().paths()));
  ASSERT_TRUE(store);
  const auto total = store->total_bytes();
  ASSERT_TRUE(total && *total > 0);
  EXPECT_EQ(media_usage(state().paths(), state().config, state().history)->used_bytes, *total);
  state().sync.stop();

  // The environment named no data folder.
  EXPECT_EQ(failure_of(media_usage(settings::AppPaths{}, state().config, state().history)),
            "No history database.");
}

// The commands keep the history open between calls, yet follow the file standing at its path:
// one put in its place, or a new one made where it was deleted.
TEST_F(HistoryItems, TheHistoryStaysOpenBetweenCallsAndFollowsItsFile) {
  const std::filesystem::path db = *history::history_db_path(state().paths());
  auto file_of = [&](std::size_t bytes) {
    std::error_code ec;
    std::filesystem::remove(db, ec);
    history::LocalOnlyRegistry elsewhere;
    auto store = history::HistoryStore::open(db, elsewhere);
    ASSERT_TRUE(store) << store.error().user_message();
    if (bytes) {
      ASSERT_TRUE(store->insert_flagged({"a", 1, std::string(bytes, 'x')}));
    }
  };
  auto used = [&] {
    auto usage = media_usage(state().paths(), state().config, state().history);
    EXPECT_TRUE(usage) << failure_of(usage);
    return usage ? usage->used_bytes : ~0ull;
  };

  file_of(100);
  EXPECT_EQ(used(), 100u);
  EXPECT_EQ(tolvarine_test::handles_on(db).open, 1) << "the history was closed after the call";
  EXPECT_EQ(used(), 100u);
  EXPECT_EQ(tolvarine_test::handles_on(db).open, 1)
      << "a second store was opened for the second call";

  file_of(30);
  EXPECT_EQ(used(), 30u) << "read the file that was replaced";
  EXPECT_EQ(tolvarine_test::handles_on(db).open, 1);
  EXPECT_EQ(tolvarine_test::handles_on(db).deleted, 0) << "the replaced file is still held";

  std::filesystem::remove(db);
  EXPECT_EQ(used(), 0u);
  EXPECT_TRUE(std::filesystem::exists(db)) << "made again, as the first call made it";
  EXPECT_EQ(tolvarine_test::handles_on(db).deleted, 0);
}

// The search opens thousands of clips; none of that may hold up the loop, which answers each
// message at the top of its next tick.
TEST_F(HistoryItems, SearchingThousandsOfSealedTextsLeavesTheLoopTicking) {
  start();
  const HistoryEntry probe = copied_text("probe text");
  // 5,000 of these hold about 10 MiB: more than the cache may keep.
  std::string filler;
  while (filler.size() < 2'000) filler += " lorem ipsum dolor sit amet, consectetur adipiscing";
  const auto rows = file().add_many(
      6'000, [&](std::size_t i) { return Clip{"row " + std::to_string(i) + filler}; });

  auto none = find_text({"no such words", 50, 0});
  ASSERT_TRUE(none && none->empty());
  EXPECT_EQ(log_.count("truncated true"), 1u);
  const auto& cache = state().history.search_cache();
  EXPECT_LE(cache.used_bytes(), history::kDecryptCacheBudget);
  EXPECT_GT(cache.used_bytes(), history::kDecryptCacheBudget - 4'096);
  // Scanned newest first: the newest rows were used longest ago and went first.
  EXPECT_FALSE(cache.contains(rows.back()));
  // The probe's row is the newest of all and counts towards the cap too.
  EXPECT_TRUE(cache.contains(rows[1'001])) << "the last row read";
  EXPECT_FALSE(cache.contains(rows[1'000])) << "beyond the row cap";
  auto many = find_text({"ROW", 500, 0});
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 200u);
  EXPECT_EQ((*many)[0].name, rows[5'999]);
  EXPECT_LE(cache.used_bytes(), history::kDecryptCacheBudget);

  // A search held in the middle of its scan, between two decrypts, on a gate: the loop must
  // answer a message and take a copy into the database and the recent list while it waits.
  // A loop that waited for the search could do neither before the gate opens.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool held = false;
  bool open = false;
  const auto engine = state().sync.engine();
  ASSERT_TRUE(engine);
  const TextDecoder real = engine_text_decoder(engine);
  std::atomic<int> decrypts{0};
  const TextDecoder gated = [&](std::string_view sealed) {
    if (++decrypts == 100) {
      std::unique_lock lock(gate_mu);
      held = true;
      gate_cv.notify_all();
      gate_cv.wait(lock, [&] { return open; });
    }
    return real(sealed);
  };
  const auto release = [&] {
    std::lock_guard lock(gate_mu);
    open = true;
    gate_cv.notify_all();
  };
  std::optional<SearchOutcome> outcome;
  state().history.search_cache().clear();  // the search opens its rows again
  std::thread searcher([&] {
    auto store = state().history.open(*history::history_db_path(state().paths()));
    if (!store) return;
    std::atomic<std::uint64_t> ids{1'000'000};
    outcome = search(
        *store, state().shared->history.get(), gated, state().history.search_cache(),
        [&ids] { return ids.fetch_add(1); }, SearchQuery{"no such words", 50, 0});
  });
  // Opened however the body below ends, so the searcher can always be joined.
  struct Joiner {
    std::function<void()> release;
    std::thread& thread;
    ~Joiner() {
      release();
      if (thread.joinable()) thread.join();
    }
  } const joiner{release, searcher};
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, 60s, [&] { return held; })) << "the search never got going";
  }

  auto [reply_to, reply] = tolvarine_core::base::reply_pair<std::optional<std::string>>();
  auto sender = state().sync.control();
  ASSERT_TRUE(sender);
  ASSERT_EQ(sender->send(sync_loop::control::PutBack{
                "text/plain", {'p', 'r', 'o', 'b', 'e'}, std::move(reply_to)}),
            tolvarine_core::base::SendStatus::Sent);
  const auto answer = reply.wait_for(60s);
  ASSERT_TRUE(answer) << "the loop did not answer while a search ran";
  EXPECT_EQ(*answer, std::nullopt);
  const HistoryEntry entry = copied_text("copied while searching");
  EXPECT_EQ(entry.preview, "copied while searching");
  {
    std::lock_guard lock(gate_mu);
    EXPECT_FALSE(open);  // both probes came through with the search still held
  }
  release();
  searcher.join();
  ASSERT_TRUE(outcome) << "the search could not open the history";
  EXPECT_TRUE(outcome->entries.empty());
  EXPECT_GE(decrypts.load(), 100);
  auto copy = copy_back(probe.id);
  ASSERT_TRUE(copy) << failure_of(copy);
  EXPECT_EQ(clipboard_text(), "probe text");
}

}  // namespace
}  // namespace tolvarine_desktop::clip_history
