// The capture step with real parts: a private Xvfb and our clipboard, the outside tools playing
// the other applications, a real engine over a temporary shared folder, the back-end writer and
// a real history.db. Only the mesh and the usage figures (subsystems that come later) record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "foundation/crypto.hpp"
#include "foundation/file_payload.hpp"
#include "foundation/format.hpp"
#include "imaging/imaging.hpp"
#include "platform/clip_itest_support.hpp"
#include "platform/x11_clipboard.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "support/sway.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "sync/watched_folder.hpp"
#include "sync_loop/backend_writer.hpp"
#include "sync_loop/capture.hpp"
#include "sync_loop/clipboard.hpp"
#include "sync_loop/recent.hpp"

// After gtest: Xlib defines None as a macro.
#include <X11/Xlib.h>
#undef None

namespace tolvarine_desktop::sync_loop {
namespace {

namespace imaging = tolvarine_core::imaging;
using namespace std::chrono_literals;
using tolvarine_core::engine::SyncEngine;
using tolvarine_test::TempDir;
namespace backend = tolvarine_core::backend;
namespace fs = std::filesystem;
namespace itest = platform::itest;

constexpr const char* kDevice = "0a0a0a0a";

class RecordingMesh final : public DesktopMesh {
 public:
  void broadcast(std::string name, SharedBytes) override {
    std::lock_guard l(mu_);
    sent_.push_back(std::move(name));
  }
  void sync_now() override {}
  void marker_event(MarkerEvent) override {}
  void marker_seed(std::vector<MarkerEvent>) override {}
  std::optional<Bytes> fetch_clip_from_any_peer(const std::string&) override { return {}; }
  std::vector<std::string> sent() const {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

class RecordingUsage final : public UsageRecorder {
 public:
  void record(std::string_view category, std::string_view transport, std::string_view direction,
              std::uint64_t bytes) override {
    lines.push_back(std::string(category) + "/" + std::string(transport) + "/" +
                    std::string(direction) + "/" + std::to_string(bytes));
  }
  std::vector<std::string> lines;
};

std::string sample_png(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
  std::string rgba(std::size_t{w} * h * 4, '\0');
  for (std::size_t i = 0; i < rgba.size(); ++i)
    rgba[i] = static_cast<char>((i * 7 + seed * 31 + i / 97) & 0xff);
  auto png = imaging::rgba_to_png(w, h, rgba);
  EXPECT_TRUE(png) << png.error();
  return png ? *png : std::string();
}

// The real clipboard, counting how often the loop reads it.
class CountingClipboard final : public Clipboard {
 public:
  explicit CountingClipboard(Clipboard& real) : real_(real) {}
  Result<std::optional<std::string>> read_text() override {
    ++reads;
    return real_.read_text();
  }
  Result<std::optional<std::string>> read_png() override {
    ++reads;
    return real_.read_png();
  }
  Result<std::optional<std::vector<platform::ClipboardFile>>> read_files() override {
    ++reads;
    return real_.read_files();
  }
  Result<void> write_text(std::string s) override { return real_.write_text(std::move(s)); }
  Result<void> write_png(std::string s) override { return real_.write_png(std::move(s)); }
  Result<void> write_files(std::string l, std::optional<std::string> p) override {
    return real_.write_files(std::move(l), std::move(p));
  }
  std::uint64_t change_count() const override { return real_.change_count(); }
  bool owns_selection() const override { return real_.owns_selection(); }
  int reads = 0;

 private:
  Clipboard& real_;
};

// One device's capture side. `with_store`: the engine keeps its own clip store, as it does in
// the application; without one it writes captures to the medium itself.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    open_session();
    if (IsSkipped() || HasFatalFailure()) return;
    start(true);
  }

  virtual void open_session() {
    if (auto why = tolvarine_test::x11_tools_missing()) GTEST_SKIP() << *why;
    xvfb_ = tolvarine_test::start_x11_session();
    ASSERT_TRUE(xvfb_) << "Xvfb did not start";
  }
  virtual Result<std::unique_ptr<Clipboard>> open_session_clipboard() {
    return open_clipboard(platform::ClipboardBackend::X11, xvfb_->display());
  }
  virtual std::vector<std::string> copy_tool(const std::string& target) {
    return {"xclip", "-selection", "clipboard", "-t", target, "-i"};
  }

  void start(bool with_store) {
    ctx_.reset();
    writer_.reset();
    engine_.reset();
    counting_.reset();
    clip_.reset();
    auto opened = open_session_clipboard();
    ASSERT_TRUE(opened) << opened.error();
    clip_ = std::move(*opened);
    counting_ = std::make_unique<CountingClipboard>(*clip_);
    auto folder = backend::WatchedFolder::open(root_.path());
    ASSERT_TRUE(folder) << folder.error();
    auto key = tolvarine_core::crypto::random_key(tolvarine_core::base::system_random());
    ASSERT_TRUE(key);
    tolvarine_core::engine::EngineOptions options;
    options.max_clip_bytes = 25u << 20;
    options.history_limit = 100;
    engine_ = SyncEngine::new_with_keys(
        std::make_unique<backend::WatchedFolder>(std::move(*folder)),
        tolvarine_core::crypto::VaultKeys{std::move(*key), 0, {}}, kDevice, options,
        tolvarine_core::base::system_clock(), tolvarine_core::base::system_random());
    if (with_store) {
      auto stored = engine_->enable_local_store(data_.path() / "store", &store_faults_);
      ASSERT_TRUE(stored) << stored.error();
    }
    auto medium = backend::WatchedFolder::open(root_.path());
    ASSERT_TRUE(medium);
    auto w = BackendWriter::start(std::make_shared<backend::WatchedFolder>(std::move(*medium)),
                                  shared_, clock_);
    ASSERT_TRUE(w) << w.error();
    writer_ = std::move(*w);
    if (!history_) {
      auto db = history::HistoryStore::open(data_.path() / "history.db", registry_);
      ASSERT_TRUE(db) << db.error();
      history_.emplace(std::move(*db));
    }
    fs::create_directories(materialized_.path());
    ctx_.emplace(LoopContext{*engine_,
                             shared_,
                             *counting_,
                             channel_.sender,
                             &*history_,
                             &mesh_,
                             &usage_,
                             writer_.get(),
                             {},
                             clock_,
                             kDevice,
                             "folder",
                             materialized_.path(),
                             LoopSettings{100, false, 2u << 30, 0, 0, 0}});
    state_ = CaptureState{};
    state_.is_sensitive = [this] { return marked_; };
  }

  CaptureTick tick(std::uint64_t n) { return capture_step(*ctx_, state_, n); }
  // Runs ticks from..to-1, counting the clips they made.
  int ticks(std::uint64_t from, std::uint64_t to) {
    int made = 0;
    for (auto n = from; n < to; ++n) made += tick(n).captured ? 1 : 0;
    return made;
  }

  // Another program copies (xclip stays around as the owner, as a real one would).
  void other_copies(const std::string& target, const std::string& bytes) {
    const auto before = clip_->change_count();
    ASSERT_TRUE(itest::tool_input(copy_tool(target), bytes));
    // The change event is what the next tick goes by; a real user is never faster than this.
    // Our own last write's event may come late and count too: the copy is in place only once
    // the selection left our owner as well.
    ASSERT_TRUE(tolvarine_test::wait_until(
        [&] { return clip_->change_count() > before && !clip_->owns_selection(); }));
  }

  std::vector<std::string> medium_clips() {
    auto folder = backend::WatchedFolder::open(root_.path());
    auto names = folder->list();
    std::vector<std::string> clips;
    if (names)
      for (auto& n : *names)
        if (n.ends_with(".tvr")) clips.push_back(n);
    return clips;
  }
  std::size_t history_rows() {
    auto rows = history_->load_meta(1000);
    return rows ? rows->size() : 0;
  }
  // The plain payload of a sealed clip of this device.
  std::string plain_of(const std::string& sealed) {
    auto opened = tolvarine_core::format::decode_clip_with_keys(
        engine_->keys(),
        std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()));
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return {};
    return std::string(opened->plaintext.data(),
                       opened->plaintext.data() + opened->plaintext.size());
  }
  std::string last_error() { return shared_.last_error.get().value_or(""); }
  std::deque<HistoryEntry> recent() { return shared_.history.get(); }

  tolvarine_test::LogCapture log_;
  std::unique_ptr<tolvarine_test::Xvfb> xvfb_;
  std::unique_ptr<tolvarine_test::Sway> sway_;
  TempDir root_, data_, materialized_;
  tolvarine_test::FakeClock clock_;
  // In memory only: the loop reads what it publishes.
  settings::SettingsStore settings_{
      settings::AppPaths{},
      settings::AppConfig{},
      {},
      [](const settings::AppConfig&, tolvarine_core::base::WriteFaults) {
        return tolvarine_core::Result<void>{};
      }};
  Shared shared_{settings_.view()};
  history::LocalOnlyRegistry registry_;
  std::optional<history::HistoryStore> history_;
  std::unique_ptr<Clipboard> clip_;
  std::unique_ptr<CountingClipboard> counting_;
  tolvarine_core::base::WriteFaults store_faults_;  // every write of the engine's store
  std::unique_ptr<SyncEngine> engine_;
  std::unique_ptr<BackendWriter> writer_;
  RecordingMesh mesh_;
  RecordingUsage usage_;
  tolvarine_core::base::Channel<Control> channel_ = tolvarine_core::base::channel<Control>();
  std::optional<LoopContext> ctx_;
  CaptureState state_;
  bool marked_ = false;
};

TEST_F(Capture, ACopiedTextIsOneClipEverywhereItBelongs) {
  other_copies("UTF8_STRING", "hello \xE2\x9C\x93");
  const auto t = tick(1);
  EXPECT_TRUE(t.captured);
  EXPECT_TRUE(t.reached_engine);
  const auto list = recent();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].mime, "text/plain");
  EXPECT_EQ(list[0].device, kDevice);
  EXPECT_EQ(list[0].preview, "hello \xE2\x9C\x93");
  EXPECT_EQ(history_rows(), 1u);
  EXPECT_EQ(mesh_.sent(), std::vector<std::string>{list[0].name});
  ASSERT_EQ(usage_.lines.size(), 1u);
  EXPECT_EQ(usage_.lines[0].rfind("clipboard/folder/out/", 0), 0u);
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return medium_clips().size() == 1; }));
  EXPECT_EQ(medium_clips()[0], list[0].name);
  EXPECT_EQ(log_.count("captured text/plain clip " + list[0].name), 1u);
}

// The peers get a copy while the local store is still making it durable, not after its syncs.
TEST_F(Capture, ACopyGoesToThePeersBeforeTheStoreSyncsIt) {
  std::vector<std::size_t> sent_at_sync;
  store_faults_.before_step = [&](int step) {
    if (step == 3 || step == 5) sent_at_sync.push_back(mesh_.sent().size());
  };
  const std::string text = "out before the fsync";
  auto out = commit_local_capture(*ctx_, "text/plain",
                                  {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                  clock_.now_ms(), false, false);
  store_faults_ = {};
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(std::holds_alternative<tolvarine_core::engine::Captured>(*out));
  EXPECT_EQ(mesh_.sent().size(), 1u);
  ASSERT_FALSE(sent_at_sync.empty());
  for (const std::size_t sent : sent_at_sync) EXPECT_EQ(sent, 1u);
  EXPECT_EQ(history_rows(), 1u);
}

TEST_F(Capture, AnUnchangedClipboardNeverBecomesANewClip) {
  other_copies("UTF8_STRING", "left alone");
  EXPECT_EQ(ticks(1, 4), 1);
  // Past the engine's five-minute repeat window, with the periodic re-read among the ticks.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    clock_.advance(301s);
    EXPECT_EQ(ticks(kRecheckTicks * (round + 1) - 1, kRecheckTicks * (round + 1) + 3), 0);
  }
  EXPECT_EQ(history_rows(), 1u);
  EXPECT_EQ(recent().size(), 1u);
}

TEST_F(Capture, AHeldClipboardIsReadOnlyAfterAChangeOrAtTheRecheck) {
  // A large text that was on the clipboard before the loop started: reading it every tick
  // would cost the idle machine real CPU.
  other_copies("UTF8_STRING", std::string(4u << 20, 'z'));
  start(true);
  EXPECT_EQ(ticks(1, 2), 1);
  const int after_capture = counting_->reads;
  EXPECT_EQ(ticks(2, kRecheckTicks), 0);
  EXPECT_EQ(counting_->reads, after_capture);
  EXPECT_EQ(ticks(kRecheckTicks, kRecheckTicks + 1), 0);
  EXPECT_EQ(counting_->reads, after_capture + 1);
  other_copies("UTF8_STRING", "new");
  EXPECT_EQ(ticks(kRecheckTicks + 1, kRecheckTicks + 2), 1);
}

TEST_F(Capture, ARealRecopyOfTheSameTextIsSeen) {
  other_copies("UTF8_STRING", "again");
  EXPECT_EQ(ticks(1, 3), 1);
  // Within the repeat window the engine still calls it a duplicate.
  other_copies("UTF8_STRING", "again");
  EXPECT_EQ(ticks(3, 5), 0);
  clock_.advance(301s);
  other_copies("UTF8_STRING", "again");
  EXPECT_EQ(ticks(5, 7), 1);
  EXPECT_EQ(history_rows(), 2u);
}

TEST_F(Capture, OurOwnWritesAreNeverCaptured) {
  TempDir files;
  const auto paths = itest::make_files(files, {"one.txt", "two.txt"});
  const std::string png = sample_png(16, 8, 3);
  struct Case {
    const char* what;
    std::function<Result<void>()> write;
  };
  const Case cases[] = {
      // Invalid UTF-8 is written with replacement characters, so the bytes read back are not
      // the bytes the engine was told were applied.
      {"applied text", [&] { return clip_->write_text("applied \xEF\xBF\xBD"); }},
      {"applied image", [&] { return clip_->write_png(png); }},
      {"applied file set",
       [&] { return clip_->write_files(platform::encode_uri_list(paths), png); }},
  };
  std::uint64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.write());
    EXPECT_EQ(ticks(n, n + 4), 0);
    clock_.advance(301s);
    EXPECT_EQ(ticks(n + 4, n + 8), 0);
    n += 8;
  }
  EXPECT_EQ(history_rows(), 0u);
  EXPECT_TRUE(mesh_.sent().empty());
  // Once another program takes the clipboard, its copy is captured.
  other_copies("UTF8_STRING", "theirs");
  EXPECT_EQ(ticks(n, n + 2), 1);
}

TEST_F(Capture, ImagesOnEvenTicksOnceEach) {
  const std::string png = sample_png(64, 40, 1);
  other_copies("image/png", png);
  EXPECT_FALSE(tick(1).reached_engine);  // odd ticks look at text only
  EXPECT_TRUE(tick(2).captured);
  EXPECT_EQ(ticks(3, 12), 0);
  const auto list = recent();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].mime, "image/png");
  // The clip holds the same pixels.
  auto raw = history_->raw_by_name(list[0].name);
  ASSERT_TRUE(raw && *raw);
  const std::string payload = plain_of(**raw);
  EXPECT_EQ(imaging::png_to_rgba(payload)->pixels, imaging::png_to_rgba(png)->pixels);

  // The same image copied again is not news; a different one is.
  other_copies("image/png", png);
  EXPECT_EQ(ticks(12, 16), 0);
  other_copies("image/png", sample_png(64, 40, 2));
  EXPECT_EQ(ticks(16, 18), 1);
}

TEST_F(Capture, AnAppliedImageIsNotCapturedWhenCopiedBack) {
  const std::string png = sample_png(20, 20, 9);
  const auto rgba = imaging::png_to_rgba(png);
  ASSERT_TRUE(rgba);
  note_applied_image(state_, rgba->width, rgba->height, rgba->pixels);
  other_copies("image/png", png);
  EXPECT_EQ(ticks(0, 6), 0);
}

TEST_F(Capture, TextWinsOverAnImageOfferedWithIt) {
  auto other = platform::X11Clipboard::open(xvfb_->display());
  ASSERT_TRUE(other) << other.error();
  const auto before = clip_->change_count();
  ASSERT_TRUE((*other)->own({{"UTF8_STRING", "caption"}, {"image/png", sample_png(8, 8, 4)}}));
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return clip_->change_count() > before; }));
  EXPECT_EQ(ticks(0, 6), 1);
  ASSERT_EQ(recent().size(), 1u);
  EXPECT_EQ(recent()[0].mime, "text/plain");
}

TEST_F(Capture, BadImagesAreReportedOnceAndTheStepGoesOn) {
  struct Case {
    const char* what;
    std::string png;
  };
  // A tiny file claiming 100000 x 100000 pixels: refused from its header.
  std::string bomb = sample_png(1, 1, 0);
  const std::uint32_t huge = 100000;
  for (int i = 0; i < 2; ++i) {
    const unsigned char be[4] = {
        static_cast<unsigned char>(huge >> 24), static_cast<unsigned char>(huge >> 16),
        static_cast<unsigned char>(huge >> 8), static_cast<unsigned char>(huge)};
    bomb.replace(16 + 4 * i, 4, reinterpret_cast<const char*>(be), 4);
  }
  const Case cases[] = {{"garbage", "\x89PNG\r\n\x1a\ngarbage"}, {"a pixel bomb", bomb}};
  std::uint64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto lines = log_.count("error: decode clipboard image");
    other_copies("image/png", c.png);
    EXPECT_EQ(ticks(n, n + 8), 0);
    EXPECT_EQ(log_.count("error: decode clipboard image"), lines + 1);
    EXPECT_FALSE(last_error().empty());
    n += 8;
  }
  other_copies("UTF8_STRING", "still ticking");
  EXPECT_EQ(ticks(n, n + 2), 1);
}

TEST_F(Capture, AnOwnerThatNeverAnswersIsReportedAndTheStepGoesOn) {
  Display* mute = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(mute, nullptr);
  const Window w = XCreateSimpleWindow(mute, DefaultRootWindow(mute), 0, 0, 1, 1, 0, 0, 0);
  const auto before = clip_->change_count();
  XSetSelectionOwner(mute, XInternAtom(mute, "CLIPBOARD", False), w, CurrentTime);
  XSync(mute, False);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return clip_->change_count() > before; }));
  // What the mute owner was asked since the last look.
  const auto requests = [&] {
    XSync(mute, False);
    int n = 0;
    while (XPending(mute) > 0) {
      XEvent e;
      XNextEvent(mute, &e);
      if (e.type == SelectionRequest) ++n;
    }
    return n;
  };
  for (std::uint64_t n = 0; n < 6; ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(tick(n).reached_engine);
    // One bounded wait, not one for each kind, and none again until the owner changes.
    EXPECT_EQ(requests(), n == 0 ? 1 : 0);
  }
  EXPECT_EQ(log_.count("error: read the clipboard"), 1u);
  EXPECT_FALSE(last_error().empty());
  // The mute owner's going is a change of its own: seen first, it cannot pass for the copy.
  const auto before_close = clip_->change_count();
  XCloseDisplay(mute);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return clip_->change_count() > before_close; }));
  other_copies("UTF8_STRING", "a program that answers");
  EXPECT_EQ(ticks(6, 8), 1);
}

TEST_F(Capture, CopiedFilesBecomeOneFilesClip) {
  TempDir files;
  const auto paths = itest::make_files(files, {"a.txt", "b.png", "c.bin"});
  other_copies("text/uri-list", platform::encode_uri_list(paths));
  EXPECT_FALSE(tick(1).reached_engine);
  const auto t = tick(2);
  EXPECT_TRUE(t.captured);
  EXPECT_TRUE(t.new_selection);
  EXPECT_EQ(shared_.clipboard_files.get().size(), 3u);
  const auto list = recent();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].mime, kMimeFiles);
  auto raw = history_->raw_by_name(list[0].name);
  ASSERT_TRUE(raw && *raw);
  const std::string plain = plain_of(**raw);
  auto set = tolvarine_core::format::decode_files_payload(
      std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  ASSERT_TRUE(set) << set.error();
  ASSERT_EQ(set->size(), 3u);
  EXPECT_EQ((*set)[0].first.name, "a.txt");
  EXPECT_EQ(std::string((*set)[2].second.begin(), (*set)[2].second.end()), "c.bin");
  // The same selection later is no work and no clip; nor is the list ever taken for text.
  const auto t2 = ticks(3, 20);
  EXPECT_EQ(t2, 0);
  EXPECT_EQ(history_rows(), 1u);
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return medium_clips().size() == 1; }));
}

TEST_F(Capture, FileSelectionsThatDoNotSyncSayWhy) {
  TempDir files;
  std::vector<std::string> many;
  for (int i = 0; i < 257; ++i) many.push_back("f" + std::to_string(i));
  struct Case {
    const char* what;
    std::vector<std::string> names;
    const char* log_line;
  };
  const Case cases[] = {
      {"257 files", many,
       "error: file selection too large to sync automatically: 257 files is more than the 256 "
       "files one clip can carry. Use File Send instead."},
      {"an unsafe name", {"ok.txt", "con.txt"}, "error: file selection not synced"},
  };
  std::uint64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto paths = itest::make_files(dir, c.names);
    other_copies("text/uri-list", platform::encode_uri_list(paths));
    EXPECT_EQ(ticks(n, n + 6), 0);
    EXPECT_EQ(log_.count(c.log_line), 1u);
    EXPECT_FALSE(last_error().empty());
    n += 6;
  }
  EXPECT_EQ(history_rows(), 0u);
}

TEST_F(Capture, FilesThisProgramMaterializedAreIgnoredQuietly) {
  const auto paths = itest::make_files(materialized_, {"got.txt"});
  other_copies("text/uri-list", platform::encode_uri_list(paths));
  EXPECT_EQ(ticks(0, 10), 0);
  EXPECT_EQ(log_.count("ignoring a clipboard file selection this app materialized"), 1u);
  EXPECT_TRUE(shared_.clipboard_files.get().empty());
  // A sibling folder whose name merely starts the same is not inside it.
  const fs::path sibling = materialized_.path().string() + "2";
  fs::create_directories(sibling);
  tolvarine_test::write_file(sibling / "mine.txt", "x");
  EXPECT_EQ(
      capture_candidates({{(sibling / "mine.txt").string(), "mine.txt", 1}}, materialized_.path())
          .size(),
      1u);
  fs::remove_all(sibling);
}

TEST_F(Capture, ATextAfterFilesMakesTheSameFilesNewsAgain) {
  TempDir files;
  const auto paths = itest::make_files(files, {"a.txt"});
  const auto list = platform::encode_uri_list(paths);
  other_copies("text/uri-list", list);
  EXPECT_EQ(ticks(0, 2), 1);
  other_copies("UTF8_STRING", "between");
  EXPECT_EQ(ticks(2, 4), 1);
  EXPECT_TRUE(shared_.clipboard_files.get().empty());
  clock_.advance(301s);
  other_copies("text/uri-list", list);
  const auto t = tick(4);
  EXPECT_TRUE(t.new_selection);
  EXPECT_TRUE(t.captured);
}

TEST_F(Capture, LocalOnlyClipsNeverReachTheMedium) {
  for (const bool with_store : {true, false}) {
    SCOPED_TRACE(with_store ? "engine with its own store" : "engine without a store");
    start(with_store);
    settings_.update(
        [](settings::AppConfig& c) { c.set_sensitive_mode(SensitiveMode::LocalOnly); });
    marked_ = true;
    const std::string secret = with_store ? "hunter2" : "hunter3";
    other_copies("UTF8_STRING", secret);
    EXPECT_EQ(ticks(0, 2), 1);
    const auto list = recent();
    ASSERT_FALSE(list.empty());
    EXPECT_TRUE(list[0].sensitive);
    EXPECT_TRUE(list[0].local_only);
    EXPECT_TRUE(registry_.is_local_only(list[0].name));
    EXPECT_TRUE(mesh_.sent().empty());
    EXPECT_EQ(log_.count("kept clip " + list[0].name + " on this device only (sensitive)"), 1u);
    // Give a writer (or the engine) every chance to have written it.
    writer_->stop();
    EXPECT_TRUE(medium_clips().empty());
  }
}

TEST_F(Capture, SensitiveModesAndIgnorePatterns) {
  struct Case {
    const char* what;
    SensitiveMode mode;
    bool marked;
    const char* pattern;  // empty: none
    bool captured;
    bool published;
    const char* log_line;
  };
  const Case cases[] = {
      {"marked, mode off", SensitiveMode::Off, true, "", false, false,
       "skipped sensitive clip (marked concealed/transient)"},
      {"marked, mode sync", SensitiveMode::Sync, true, "", true, true,
       "capturing a sensitive clip (mode sync)"},
      {"matches an ignore pattern", SensitiveMode::Off, false, "^tok-[0-9]+$", false, false,
       "skipped clip matching an ignore pattern"},
      {"pattern does not match", SensitiveMode::Off, false, "^nomatch$", true, true, ""},
  };
  std::uint64_t n = 0;
  int text = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    marked_ = c.marked;
    settings_.update([&](settings::AppConfig& config) {
      config.set_sensitive_mode(c.mode);
      config.ignore_patterns.clear();
      if (!std::string(c.pattern).empty()) config.ignore_patterns = {c.pattern};
    });
    const auto sent = mesh_.sent().size();
    const std::string line = c.log_line;
    const auto lines = line.empty() ? 0 : log_.count(line);
    other_copies("UTF8_STRING", "tok-" + std::to_string(++text));
    EXPECT_EQ(ticks(n, n + 4), c.captured ? 1 : 0);
    EXPECT_EQ(mesh_.sent().size(), sent + (c.published ? 1 : 0));
    if (!line.empty()) {
      EXPECT_EQ(log_.count(line), lines + 1);
    }
    n += 4;
  }
}

TEST_F(Capture, AnAppInitiatedCopyIsNotCaptured) {
  const std::string code = "pairing 482 913";
  suppress_local_copy(shared_,
                      std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()));
  other_copies("UTF8_STRING", code);
  EXPECT_EQ(ticks(0, 4), 0);
  EXPECT_FALSE(shared_.suppressed_copy.get().has_value());
}

TEST_F(Capture, SizeCapAndPause) {
  engine_->set_max_clip_bytes(10);
  other_copies("UTF8_STRING", std::string(10, 'x'));
  EXPECT_EQ(ticks(0, 2), 1);
  other_copies("UTF8_STRING", std::string(11, 'y'));
  EXPECT_EQ(ticks(2, 6), 0);
  EXPECT_EQ(log_.count("error: clip skipped: 11 bytes exceeds the 10 byte limit"), 1u);

  engine_->set_max_clip_bytes(1u << 20);
  engine_->set_paused(true);
  const std::string png = sample_png(12, 12, 7);
  other_copies("image/png", png);
  EXPECT_EQ(ticks(6, 10), 0);
  engine_->set_paused(false);
  // Seen while paused: not captured after resuming either.
  EXPECT_EQ(ticks(10, 14), 0);
  other_copies("UTF8_STRING", "after the pause");
  EXPECT_EQ(ticks(14, 16), 1);
}

// The same step on Wayland: wl-copy plays the other programs, the data-control events tell
// re-copies apart.
class CaptureWayland : public Capture {
 protected:
  void open_session() override {
    if (!tolvarine_test::have_program("sway") || !tolvarine_test::have_program("wl-copy"))
      GTEST_SKIP() << "sway or wl-clipboard not installed";
    sway_ = tolvarine_test::Sway::start();
    ASSERT_TRUE(sway_) << "headless sway did not start";
    setenv("WAYLAND_DISPLAY", sway_->wayland_display().c_str(), 1);
    unsetenv("DISPLAY");
  }
  Result<std::unique_ptr<Clipboard>> open_session_clipboard() override {
    return open_clipboard(platform::ClipboardBackend::WaylandDataControl);
  }
  std::vector<std::string> copy_tool(const std::string& target) override {
    return {"wl-copy", "--type", target};
  }
  void TearDown() override { unsetenv("WAYLAND_DISPLAY"); }
};

TEST_F(CaptureWayland, UnchangedTextOnceRecopiesAgainOwnWritesNever) {
  other_copies("text/plain;charset=utf-8", "wayland text");
  EXPECT_EQ(ticks(1, 3), 1);
  clock_.advance(301s);
  EXPECT_EQ(ticks(kRecheckTicks - 1, kRecheckTicks + 2), 0);
  other_copies("text/plain;charset=utf-8", "wayland text");
  EXPECT_EQ(ticks(kRecheckTicks + 2, kRecheckTicks + 4), 1);

  TempDir files;
  const auto paths = itest::make_files(files, {"w.txt"});
  ASSERT_TRUE(clip_->write_files(platform::encode_uri_list(paths), std::nullopt));
  ASSERT_TRUE(clip_->write_text("applied on wayland"));
  clock_.advance(301s);
  EXPECT_EQ(ticks(200, 210), 0);
  EXPECT_EQ(history_rows(), 2u);
}

}  // namespace
}  // namespace tolvarine_desktop::sync_loop
