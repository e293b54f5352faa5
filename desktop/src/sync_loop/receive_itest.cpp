// Receiving and applying clips between two real engines over one shared folder, with a real
// history database and the real X clipboard of a private Xvfb; xclip reads what another
// application would paste.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "foundation/file_payload.hpp"
#include "foundation/vault_keys.hpp"
#include "imaging/imaging.hpp"
#include "platform/clip_itest_support.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/recording_web.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "sync/watched_folder.hpp"
#include "sync_loop/apply.hpp"
#include "sync_loop/backend_writer.hpp"
#include "sync_loop/capture.hpp"
#include "sync_loop/receive.hpp"
#include "sync_loop/recent.hpp"

namespace tolvarine_desktop::sync_loop {
namespace {

namespace imaging = tolvarine_core::imaging;
namespace fs = std::filesystem;
namespace engine = tolvarine_core::engine;
namespace format = tolvarine_core::format;
using platform::itest::tool_output;
using tolvarine_core::crypto::Key;
using tolvarine_core::crypto::VaultKeys;

// A sends and B receives. The ids differ so that B sees A's clips as another device's.
constexpr const char* kIdA = "0a0a0a0a";
constexpr const char* kIdB = "0b0b0b0b";

std::string str(Payload p) {
  return {reinterpret_cast<const char*>(p.data()), p.size()};
}
// Only a view: the string must outlive every use of the result.
Payload bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Both engines get the same key bytes, which is what lets B open what A sealed. They run on the
// system clock, not on the fixture's stepping clock.
std::unique_ptr<engine::SyncEngine> engine_over(const fs::path& root, const char* id) {
  auto folder = tolvarine_core::backend::WatchedFolder::open(root);
  EXPECT_TRUE(folder.has_value());
  std::array<std::uint8_t, 32> k{};
  k.fill(0x5a);
  return engine::SyncEngine::new_with_keys(
      std::make_unique<tolvarine_core::backend::WatchedFolder>(std::move(*folder)),
      VaultKeys{Key(k), 0, {}}, id, engine::EngineOptions{209'715'200, 50, false, false},
      tolvarine_core::base::system_clock(), tolvarine_core::base::system_random());
}

// A clock whose sleeps pass at once, moving its own time; the test moves it further by hand.
class SteppingClock final : public tolvarine_core::base::Clock {
 public:
  // Wall time and monotonic time come from one counter, so a sleep or an advance moves both by the
  // same amount.
  std::uint64_t now_ms() const override { return tolvarine_test::FakeClock::kStartMs + ms(); }
  tolvarine_core::base::MonoTime monotonic() const override {
    return tolvarine_core::base::MonoTime{} + std::chrono::milliseconds(ms());
  }
  void sleep_until(tolvarine_core::base::MonoTime t) override {
    const auto want =
        std::chrono::duration_cast<std::chrono::milliseconds>(t - tolvarine_core::base::MonoTime{})
            .count();
    // Time never runs backwards: at 160 ms, a sleep until 100 ms changes nothing and one until 300
    // ms jumps there.
    if (want > static_cast<std::int64_t>(ms())) ms_ = static_cast<std::uint64_t>(want);
  }
  void advance(std::chrono::milliseconds d) { ms_ += static_cast<std::uint64_t>(d.count()); }

 private:
  std::uint64_t ms() const { return ms_.load(); }
  std::atomic<std::uint64_t> ms_{0};
};

using tolvarine_test::RecordingWeb;

// Keeps each call as one line of category, transport, direction and bytes, such as "clipboard
// folder in 120", so tests can match the start and ignore the size.
class RecordingUsage final : public UsageRecorder {
 public:
  void record(std::string_view category, std::string_view transport, std::string_view direction,
              std::uint64_t bytes) override {
    lines.push_back(std::string(category) + " " + std::string(transport) + " " +
                    std::string(direction) + " " + std::to_string(bytes));
  }
  std::vector<std::string> lines;
};

// Stands in for a clipboard another program holds: nothing here can hold a real one.
class HeldClipboard final : public Clipboard {
 public:
  // Reads succeed with nothing to offer; only writes are refused while the clipboard is held.
  Result<std::optional<std::string>> read_text() override { return std::optional<std::string>(); }
  Result<std::optional<std::string>> read_png() override { return std::optional<std::string>(); }
  Result<std::optional<std::vector<platform::ClipboardFile>>> read_files() override {
    return std::optional<std::vector<platform::ClipboardFile>>();
  }
  Result<void> write_text(std::string utf8) override { return write(std::move(utf8)); }
  Result<void> write_png(std::string png) override { return write(std::move(png)); }
  Result<void> write_files(std::string uris, std::optional<std::string>) override {
    return write(std::move(uris));
  }
  // Zero stands for a clipboard that cannot count its changes.
  std::uint64_t change_count() const override { return 0; }

  bool held = true;
  // Counts attempts, refused ones included, while written holds only what was accepted. The gap
  // between them shows the retries.
  int writes = 0;
  std::vector<std::string> written;

 private:
  Result<void> write(std::string what) {
    ++writes;
    if (held) {
      // The occupied message is the failure that the tests expect apply_payload to report as Busy
      // rather than as an error.
      return tolvarine_core::fail(
          tolvarine_core::Error(tolvarine_core::Case::Platform, std::string(kClipboardOccupied)));
    }
    written.push_back(std::move(what));
    return {};
  }
};

// The entries hold views into the caller's strings, which stay alive until the encoding below is
// done. A failed encoding fails the test and yields an empty string.
std::string files_payload(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::pair<format::FileEntry, std::span<const std::uint8_t>>> in;
  for (const auto& [name, body] : files) {
    in.push_back({{name, "application/octet-stream", body.size()}, bytes_of(body)});
  }
  auto out = format::encode_files_payload(in);
  EXPECT_TRUE(out.has_value());
  return out ? std::string(out->begin(), out->end()) : std::string();
}

std::string picture(std::uint32_t w, std::uint32_t h) {
  std::string rgba(std::size_t{w} * h * 4, '\0');
  // The bytes run 0, 7, 14, 21 and so on, wrapping below 251 (byte 36 is 252 % 251 = 1).
  // Neighbouring pixels and channels therefore differ, and a shifted or swapped one would show in
  // a comparison.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<char>((i * 7) % 251);
  auto png = imaging::rgba_to_png(w, h, rgba);
  EXPECT_TRUE(png.has_value());
  return png ? *png : std::string();
}

// The bitwise CRC-32 that PNG chunks use. The bytes are taken as unsigned, since a sign-extended
// one would spoil the upper bits.
std::uint32_t crc32(std::string_view s) {
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : s) {
    c ^= b;
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only for a set bit.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A valid 1x1 PNG whose header (CRC mended) claims 30000 x 30000 pixels.
std::string png_bomb() {
  std::string p = picture(1, 1);
  // After the 8-byte signature and the chunk's length and type, width sits at byte 16 and height
  // at byte 20, both big-endian. 30000 is 0x7530, so each becomes 00 00 75 30. Decoded as RGBA
  // such a picture would need 3.6 billion bytes.
  for (std::size_t at : {16u, 20u}) {
    const std::uint32_t v = 30000;
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  }
  // The checksum covers the 4 type bytes and the 13 header bytes from byte 12 on, 17 in all, and
  // is stored right behind them at byte 29. Left unmended, the picture could be refused for its
  // checksum and not for its size.
  const std::uint32_t crc = crc32(std::string_view(p).substr(12, 17));
  for (int i = 0; i < 4; ++i) p[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xff);
  return p;
}

class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without the X tools skips these tests instead of failing them.
    if (auto why = tolvarine_test::x11_tools_missing()) GTEST_SKIP() << *why;
    xvfb_ = tolvarine_test::start_x11_session();
    ASSERT_TRUE(xvfb_) << "Xvfb did not start";

    a_ = engine_over(folder_.path(), kIdA);
    b_ = engine_over(folder_.path(), kIdB);
    // The database lives in a folder of its own, apart from the one the engines share.
    auto store = history::HistoryStore::open(data_.path() / "history.db", registry_);
    ASSERT_TRUE(store.has_value()) << store.error();
    store_.emplace(std::move(*store));
    auto clip = open_clipboard(platform::ClipboardBackend::X11, xvfb_->display());
    ASSERT_TRUE(clip.has_value()) << clip.error();
    clipboard_ = std::move(*clip);
    shared_.web = web_;

    ctx_ =
        std::make_unique<LoopContext>(LoopContext{.engine = *b_,
                                                  .shared = shared_,
                                                  .clipboard = *clipboard_,
                                                  .control = channel_.sender,
                                                  .history = &*store_,
                                                  .mesh = nullptr,
                                                  .usage = &usage_,
                                                  .writer = nullptr,
                                                  .notifier = {},
                                                  .clock = clock_,
                                                  .device_id = kIdB,
                                                  .transport = "folder",
                                                  .materialized_dir = std::nullopt,
                                                  .settings = LoopSettings{.history_limit = 50}});
    make_deps(*clipboard_);
  }

  // Lets a test swap in another clipboard. deps_ refers to the ApplyDeps object, so both are
  // rebuilt together. ctx_ still refers to the real clipboard, and a clip already pending stays.
  void make_deps(Clipboard& clipboard) {
    apply_ = std::make_unique<ApplyDeps>(
        ApplyDeps{clipboard, *b_, shared_, clock_, &materializer_,
                  [this](std::uint32_t w, std::uint32_t h, std::string_view) {
                    noted_ = {w, h};
                  },
                  {}});
    // No mesh and no save callback, so nothing received here is saved as a file on arrival.
    deps_ = std::make_unique<ReceiveDeps>(ReceiveDeps{*ctx_, *apply_, pending_, nullptr, {}});
  }

  // A's capture, published by A's engine into the shared folder.
  std::string capture_on_a(const std::string& mime, const std::string& payload) {
    // Each capture gets a time one second after the last, so A's clips have a clear order.
    now_ += 1000;
    auto out = a_->capture_impl(mime, bytes_of(payload), now_, false);
    EXPECT_TRUE(out.has_value());
    // The engine can also succeed without capturing, as it does for content it already knows. A
    // test therefore has to use a fresh payload each time.
    if (!out || !std::holds_alternative<engine::Captured>(*out)) {
      ADD_FAILURE() << "not captured";
      return {};
    }
    auto& c = std::get<engine::Captured>(*out);
    // The sealed bytes are kept so that a test can hand the same clip to B as a LAN push.
    sealed_[c.name] = c.bytes;
    return c.name;
  }

  engine::PollOutcome poll_b() {
    auto out = b_->poll();
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : engine::PollOutcome{};
  }

  // xclip asks as a separate program would. The result is empty when the clipboard does not offer
  // the target.
  std::optional<std::string> paste(const std::string& target = "UTF8_STRING") {
    return tool_output({"xclip", "-selection", "clipboard", "-t", target, "-o"});
  }

  // Plays the capture step of B's next tick. False means the engine recognised the content, which
  // is what keeps an applied clip from being sent back as a new one.
  bool b_captures(const std::string& mime, const std::string& payload) {
    auto out = b_->capture_impl(mime, bytes_of(payload), clock_.now_ms(), false);
    EXPECT_TRUE(out.has_value());
    return out && std::holds_alternative<engine::Captured>(*out);
  }

  // Newest first, in the order of the shared list.
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (const auto& e : shared_.history.get()) out.push_back(e.name);
    return out;
  }

  tolvarine_test::LogCapture log_;
  std::unique_ptr<tolvarine_test::Xvfb> xvfb_;
  tolvarine_test::TempDir folder_;
  tolvarine_test::TempDir data_;
  std::unique_ptr<engine::SyncEngine> a_, b_;
  history::LocalOnlyRegistry registry_;
  std::optional<history::HistoryStore> store_;
  std::unique_ptr<Clipboard> clipboard_;
  materialize::Materializer materializer_{data_.path()};
  tolvarine_core::base::Channel<Control> channel_ = tolvarine_core::base::channel<Control>();
  std::shared_ptr<RecordingWeb> web_ = std::make_shared<RecordingWeb>();
  RecordingUsage usage_;
  Shared shared_;
  // Drives the retries, the deferral limit and the marker times; now_ below is separate and only
  // stamps A's captures.
  SteppingClock clock_;
  std::unique_ptr<LoopContext> ctx_;
  std::unique_ptr<ApplyDeps> apply_;
  std::optional<PendingApply> pending_;
  std::unique_ptr<ReceiveDeps> deps_;
  std::pair<std::uint32_t, std::uint32_t> noted_{};
  std::map<std::string, std::vector<std::uint8_t>> sealed_;
  std::uint64_t now_ = tolvarine_test::FakeClock::kStartMs;
};

TEST_F(ReceiveTest, OnlyTheLastClipOfAPollReachesTheClipboardAndEveryOneIsListedAndStored) {
  const std::string set = files_payload({{"a.txt", "aa"}, {"b.txt", "bb"}});
  // In the first case the last clip is a file set, so the earlier text must not go up in its
  // place. The second set has an extra "x" so that A does not take it for the one it already
  // captured; it is never decoded, because a poll leaves file sets off the clipboard.
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> clips;
    std::optional<std::string> pasted;
  } cases[] = {
      {"text then a file set", {{"text/plain", "first text"}, {kMimeFiles.data(), set}}, "before"},
      {"a file set then text",
       {{kMimeFiles.data(), set + "x"}, {"text/plain", "second text"}},
       "second text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A known text to start from, so that an untouched clipboard can be told from an overwritten
    // one.
    ASSERT_TRUE(clipboard_->write_text("before").has_value());
    std::vector<std::string> names;
    for (const auto& [mime, payload] : c.clips) names.push_back(capture_on_a(mime, payload));
    auto outcome = poll_b();
    ASSERT_EQ(outcome.clips.size(), 2u);
    handle_poll_outcome(*deps_, outcome);

    EXPECT_EQ(paste(), c.pasted);
    const auto list = listed();
    // At least two, because the second case still has the first case's clips further down the
    // list.
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[0], names[1]);
    EXPECT_EQ(list[1], names[0]);
    for (const auto& n : names) {
      auto row = store_->raw_by_name(n);
      // The outer value tells whether the query worked, the inner one whether the row exists.
      ASSERT_TRUE(row.has_value());
      EXPECT_TRUE(row->has_value()) << n;
    }
  }
  // Two cases of two clips each: clips that never reach the clipboard are counted too.
  EXPECT_EQ(usage_.lines.size(), 4u);
  EXPECT_EQ(usage_.lines[0].rfind("clipboard folder in ", 0), 0u);
  EXPECT_TRUE(shared_.heal.foreign_clip.load());
  // The text that was applied is known to the engine: the next tick's read is no new clip.
  EXPECT_FALSE(b_captures("text/plain", "second text"));
}

TEST_F(ReceiveTest, ImageArrivesPixelEqualOffersNoTextAndIsNotCapturedBack) {
  const std::string png = picture(640, 400);
  const std::string name = capture_on_a("image/png", png);
  auto outcome = poll_b();
  handle_poll_outcome(*deps_, outcome);

  auto pasted = paste("image/png");
  ASSERT_TRUE(pasted.has_value());
  // Both sides are decoded first, so the comparison is about pixels and not about how the PNG was
  // encoded.
  auto got = imaging::png_to_rgba(*pasted);
  auto sent = imaging::png_to_rgba(png);
  ASSERT_TRUE(got.has_value() && sent.has_value());
  EXPECT_EQ(got->width, 640u);
  EXPECT_EQ(got->pixels, sent->pixels);
  EXPECT_EQ(paste("UTF8_STRING"), std::nullopt);
  // The size reported through the callback that make_deps installs.
  EXPECT_EQ(noted_, std::make_pair(640u, 400u));

  // The PNG also goes up as a private file.
  auto files = clipboard_->read_files();
  ASSERT_TRUE(files.has_value() && files->has_value());
  ASSERT_EQ((*files)->size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((*files)->front().path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Reads the image back as the next capture would and offers it to B's engine, which must
  // recognise it.
  auto back = clipboard_->read_png();
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_FALSE(b_captures("image/png", **back));
  const auto list = shared_.history.get();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, name);
  EXPECT_TRUE(list[0].thumb.has_value());
  // The size in the preview is that of the PNG, not of the decoded pixels.
  EXPECT_EQ(list[0].preview, "640 x 400 - " + human_bytes(png.size()));
}

TEST_F(ReceiveTest, FileSetsAndBadPayloadsAppliedOrRefusedWithTheirMessages) {
  std::vector<std::pair<std::string, std::string>> many;
  // 257 files, and the same list without its last one: the two sides of the 256 file limit.
  for (int i = 0; i < 257; ++i) many.push_back({"f" + std::to_string(i), "x"});
  std::vector<std::pair<std::string, std::string>> max_files(many.begin(), many.end() - 1);
  // The byte 0xc3 opens a two-byte UTF-8 sequence, but a space follows it, so the text is invalid
  // at exactly one place.
  const std::string invalid_text = "caf\xc3 ok";
  // Each case reads only the log lines it wrote itself: two refusals may share a line's start.
  const struct {
    const char* what;
    std::string mime;
    std::string payload;
    ApplyResult result;
    std::string line;  // the line the case writes
    bool refused;      // the line is an error, shown to the user too
    std::size_t files_on_clipboard;
  } cases[] = {
      {"three files", std::string(kMimeFiles),
       files_payload({{"one.txt", "1"}, {"two.txt", "22"}, {"three.bin", "333"}}),
       ApplyResult::Applied, "applied file set clip to clipboard (3 files, ", false, 3},
      {"256 files", std::string(kMimeFiles), files_payload(max_files), ApplyResult::Applied,
       "applied file set clip to clipboard (256 files, ", false, 256},
      {"257 files", std::string(kMimeFiles), files_payload(many), ApplyResult::NotApplied,
       "error: file set clip refused: 257 files exceeds the 256 file limit for one clip", true, 0},
      {"unsafe name", std::string(kMimeFiles), files_payload({{"ok", "1"}, {"..", "2"}}),
       ApplyResult::NotApplied, "error: write file set clip to disk", true, 0},
      {"garbage set", std::string(kMimeFiles), "not a manifest", ApplyResult::NotApplied,
       "error: decode file set clip: the file manifest is not readable (14 bytes)", true, 0},
      {"png bomb", "image/png", png_bomb(), ApplyResult::NotApplied, "error: decode image clip",
       true, 0},
      {"garbage png", "image/png", "\x89PNG nonsense", ApplyResult::NotApplied,
       "error: decode image clip", true, 0},
      {"single file", std::string(kMimeFile), "whatever", ApplyResult::Applied,
       "file clip stored in history (use Save on the entry)", false, 0},
      {"unknown type", "application/x-tolvarine-filez", "x", ApplyResult::NotApplied,
       "clip with unsupported mime application/x-tolvarine-filez kept in history only", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clipboard and last error are both reset, so a leftover from the case before cannot pass for
    // this one's result.
    ASSERT_TRUE(clipboard_->write_text("untouched").has_value());
    shared_.last_error.set(std::nullopt);
    const std::size_t mark = log_.mark();
    EXPECT_EQ(apply_payload(*apply_, c.mime, bytes_of(c.payload), ApplyMode::Normal), c.result);
    const std::string own = log_.since(mark);
    EXPECT_NE(own.find(c.line), std::string::npos) << own;
    // An error line and an error shown to the user must come together or not at all. An unknown
    // type is not applied, yet it is no error.
    EXPECT_EQ(own.find("error: ") != std::string::npos, c.refused) << own;
    EXPECT_EQ(shared_.last_error.get().has_value(), c.refused);
    // This covers the single file as well: it counts as applied, but it goes to the history and
    // leaves the clipboard alone.
    if (c.files_on_clipboard == 0) {
      EXPECT_EQ(paste(), "untouched");
      continue;
    }
    EXPECT_EQ(paste(), std::nullopt);  // a file list is never text
    auto files = clipboard_->read_files();
    ASSERT_TRUE(files.has_value() && files->has_value());
    ASSERT_EQ((*files)->size(), c.files_on_clipboard);
    struct stat st {};
    ASSERT_EQ(::stat((*files)->front().path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The set just put up is known to the engine and would not be captured back.
    EXPECT_FALSE(b_captures(c.mime, c.payload));
  }

  // Invalid UTF-8 goes up repaired, and the bytes as received count as applied.
  EXPECT_EQ(apply_payload(*apply_, "text/plain", bytes_of(invalid_text), ApplyMode::Normal),
            ApplyResult::Applied);
  // The bad byte becomes U+FFFD (ef bf bd) and the text around it is kept.
  EXPECT_EQ(paste(), "caf\xef\xbf\xbd ok");
  // Checked with the bytes as received, since the repaired text on the clipboard differs from
  // them.
  EXPECT_FALSE(b_captures("text/plain", invalid_text));

  // One byte over the set cap is refused before anything is written.
  {
    // 104857600 + 104857601 = 209715201, one byte more than the limit, though each file alone is
    // far below it.
    const std::string payload = files_payload(
        {{"half.bin", std::string(104'857'600, 'a')}, {"rest.bin", std::string(104'857'601, 'b')}});
    ASSERT_TRUE(clipboard_->write_text("untouched").has_value());
    EXPECT_EQ(apply_payload(*apply_, std::string(kMimeFiles), bytes_of(payload), ApplyMode::Normal),
              ApplyResult::NotApplied);
  }
  EXPECT_EQ(log_.count("error: file set clip refused: 209715201 bytes exceeds the 209715200 "
                       "byte limit for one clip"),
            1u);
  EXPECT_EQ(paste(), "untouched");
}

TEST_F(ReceiveTest, BusyClipboardDefersRetriesAndGivesUpAfterSixtySeconds) {
  HeldClipboard held;
  make_deps(held);
  const auto start = clock_.monotonic();
  EXPECT_EQ(apply_payload(*apply_, "text/plain", bytes_of("one"), ApplyMode::Normal),
            ApplyResult::Busy);
  // Five attempts with four waits between them, 60 + 100 + 140 + 180 = 480 ms, all on the stepping
  // clock and so without real waiting.
  EXPECT_EQ(held.writes, 5);
  EXPECT_EQ(clock_.monotonic() - start, std::chrono::milliseconds(60 + 100 + 140 + 180));
  // A busy clipboard is not yet a failure, so the user sees nothing.
  EXPECT_FALSE(shared_.last_error.get().has_value());

  defer_apply(pending_, "text/plain", bytes_of("one"), clock_.monotonic());
  const auto first = pending_->first_deferred;
  clock_.advance(std::chrono::seconds(10));
  defer_apply(pending_, "text/plain", bytes_of("two"), clock_.monotonic());
  // The newer clip takes the slot but inherits the time of the first deferral. Otherwise a steady
  // flow of clips could put off the limit without end.
  EXPECT_EQ(pending_->first_deferred, first);
  EXPECT_EQ(str(Payload(pending_->payload)), "two");

  // Still busy: kept, one attempt per tick.
  pending_apply_step(pending_, *apply_, false);
  ASSERT_TRUE(pending_.has_value());
  // 5 + 1: a retry from the pending slot tries once and leaves further attempts to later ticks.
  EXPECT_EQ(held.writes, 6);

  // Free: applied.
  held.held = false;
  pending_apply_step(pending_, *apply_, false);
  EXPECT_FALSE(pending_.has_value());
  EXPECT_EQ(held.written, (std::vector<std::string>{"two"}));
  EXPECT_EQ(log_.count("clipboard freed up; deferred clip applied"), 1u);

  // The user's own copy wins over a waiting clip.
  defer_apply(pending_, "text/plain", bytes_of("three"), clock_.monotonic());
  // The true tells the step that this tick captured a copy made by the user.
  pending_apply_step(pending_, *apply_, true);
  EXPECT_FALSE(pending_.has_value());
  EXPECT_EQ(log_.count("the clipboard changed under it"), 1u);

  // Held past 60 s from the first deferral: given up, shown.
  held.held = true;
  defer_apply(pending_, "text/plain", bytes_of("four"), clock_.monotonic());
  // 59.999 s after this deferral the clip is still kept; the next second brings it to 60.999 s and
  // over the limit. The slot was empty before, so the count started afresh.
  clock_.advance(std::chrono::seconds(60) - std::chrono::milliseconds(1));
  pending_apply_step(pending_, *apply_, false);
  ASSERT_TRUE(pending_.has_value());
  clock_.advance(std::chrono::seconds(1));
  pending_apply_step(pending_, *apply_, false);
  EXPECT_FALSE(pending_.has_value());
  ASSERT_TRUE(shared_.last_error.get().has_value());
  EXPECT_EQ(shared_.last_error.get()->rfind("Another app is holding the clipboard", 0), 0u);
}

// A copy made by another program just before a received clip would be applied is never
// overwritten unseen: the clip waits a tick, the copy is captured first and stands.
TEST_F(ReceiveTest, AReceivedClipNeverOverwritesACopyNotCapturedYet) {
  CaptureState capture;
  // Compares the count noted at the last look with the clipboard's present one. The fixture leaves
  // this callback empty, so only this test runs the check.
  apply_->copy_unseen = [&] { return copy_unseen(capture, *clipboard_); };
  ASSERT_TRUE(clipboard_->write_text("ours").has_value());
  capture.looked_at = clipboard_->change_count();
  // Without a working count the check could notice no copy, and the rest of the test would prove
  // nothing.
  ASSERT_NE(*capture.looked_at, 0u) << "this clipboard cannot count its changes";

  // Nothing copied since the step looked (our own write included): applied at once.
  capture_on_a("text/plain", "from A, first");
  auto first = poll_b();
  handle_poll_outcome(*deps_, first);
  EXPECT_EQ(paste(), "from A, first");
  EXPECT_FALSE(pending_.has_value());

  capture.looked_at = clipboard_->change_count();
  ASSERT_TRUE(
      platform::itest::tool_input({"xclip", "-selection", "clipboard", "-i"}, "the user's copy"));
  // The copy comes from another process, so the change may reach our count a moment later.
  ASSERT_TRUE(
      tolvarine_test::wait_until([&] { return clipboard_->change_count() != *capture.looked_at; }));
  const std::string second_name = capture_on_a("text/plain", "from A, second");
  auto second = poll_b();
  handle_poll_outcome(*deps_, second);
  // The poll had a text as its last clip, which would normally go up; it waits in the slot
  // instead.
  EXPECT_EQ(paste(), "the user's copy");
  ASSERT_TRUE(pending_.has_value());
  EXPECT_EQ(listed().front(), second_name) << "the clip is listed all the same";

  // The next tick's capture took the copy: the waiting clip is dropped.
  pending_apply_step(pending_, *apply_, true);
  EXPECT_FALSE(pending_.has_value());
  EXPECT_EQ(paste(), "the user's copy");
}

// A screenshot waiting for a held clipboard is written to disk once, however many ticks retry
// it, and the file finally offered is that one.
TEST_F(ReceiveTest, AnImageWaitingForAHeldClipboardIsWrittenToDiskOnce) {
  HeldClipboard held;
  make_deps(held);
  const fs::path folder = data_.path() / "tolvarine" / "materialized";
  const auto written = [&] {
    std::vector<fs::path> out;
    // With the error code a folder that does not exist yet simply gives an empty list.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path());
    }
    return out;
  };
  const std::string png = picture(320, 200);
  capture_on_a("image/png", png);
  auto outcome = poll_b();
  handle_poll_outcome(*deps_, outcome);
  ASSERT_TRUE(pending_.has_value());
  // The first attempt wrote the file before finding the clipboard held, and its path travelled
  // into the pending slot.
  ASSERT_EQ(written().size(), 1u);
  const fs::path file = written().front();

  // 20 ticks of 500 ms make 10 s, well inside the 60 s after which the clip would be given up.
  for (int tick = 0; tick < 20; ++tick) {
    clock_.advance(std::chrono::milliseconds(500));
    pending_apply_step(pending_, *apply_, false);
    ASSERT_TRUE(pending_.has_value()) << tick;
  }
  EXPECT_EQ(written(), std::vector<fs::path>{file});

  // A file that went away meanwhile is written again, once.
  fs::remove(file);
  // The first step has to write the file anew, and the second must reuse it, so one file remains.
  pending_apply_step(pending_, *apply_, false);
  pending_apply_step(pending_, *apply_, false);
  ASSERT_EQ(written().size(), 1u);
  const fs::path again = written().front();

  held.held = false;
  pending_apply_step(pending_, *apply_, false);
  EXPECT_FALSE(pending_.has_value());
  ASSERT_EQ(held.written.size(), 1u);
  // The held clipboard records the URI list it was given, which must name the rewritten file and
  // not the removed one.
  EXPECT_EQ(held.written[0], platform::encode_uri_list({again.string()}));
  EXPECT_EQ(written(), std::vector<fs::path>{again});
  // The file holds the PNG exactly as received, not an encoding made again from its pixels.
  EXPECT_EQ(tolvarine_test::read_file(again), png);
}

TEST_F(ReceiveTest, LanMarkersFollowPinSyncingAndADeleteIsAppliedInFull) {
  const std::string name = capture_on_a("text/plain", "pin me");
  auto outcome = poll_b();
  handle_poll_outcome(*deps_, outcome);
  ASSERT_EQ(listed(), (std::vector<std::string>{name}));
  // Markers are compared by time, so the steps below use t, t + 1 and t + 2 to say what is newer.
  const auto t = static_cast<std::int64_t>(clock_.now_ms());

  auto pinned = [&] { return shared_.history.get().front().pinned; };
  const auto changes = shared_.history_changes.load();
  handle_lan_markers(*deps_, {{{name, "pin", t}}});
  EXPECT_FALSE(pinned());  // pins not synced: recorded only
  EXPECT_EQ(shared_.history_changes.load(), changes);
  auto window = store_->marker_window(clock_.now_ms());
  ASSERT_TRUE(window.has_value());
  // Although the pin was not applied, its marker was stored.
  EXPECT_EQ(window->size(), 1u);

  ctx_->settings.sync_pins = true;
  // The marker recorded above makes this a repeat, so it has no effect even with pin syncing now
  // on.
  handle_lan_markers(*deps_, {{{name, "pin", t}}});  // not news
  EXPECT_FALSE(pinned());
  handle_lan_markers(*deps_, {{{name, "pin", t + 1}}});
  EXPECT_TRUE(pinned());
  // The pin must reach the stored row as well as the list entry and the browser.
  auto meta = store_->meta_by_name(name);
  ASSERT_TRUE(meta.has_value() && meta->has_value());
  EXPECT_TRUE((*meta)->pinned);
  EXPECT_EQ(web_->pins, (std::vector<std::pair<std::string, bool>>{{name, true}}));

  // A delete of a clip this list does not hold still reaches the engine, the store, the
  // counter and the browser.
  const std::string other = capture_on_a("text/plain", "never listed here");
  const auto before = shared_.history_changes.load();
  handle_lan_markers(*deps_, {{{other, "del", t + 2}}});
  EXPECT_EQ(shared_.history_changes.load(), before + 1);
  EXPECT_EQ(web_->removed, (std::vector<std::string>{other}));
  // The engine has put the deletion into the shared folder, where other devices can find it.
  EXPECT_TRUE(fs::exists(folder_.path() / "clips" / (other + ".del")));
}

TEST_F(ReceiveTest, PollDeletionLeavesNoRowNoEntryAndTellsTheBrowser) {
  const std::string name = capture_on_a("text/plain", "short-lived");
  auto first = poll_b();
  handle_poll_outcome(*deps_, first);
  ASSERT_EQ(listed(), (std::vector<std::string>{name}));

  // A deletes through its own engine, and B learns of it only from its next poll.
  ASSERT_TRUE(a_->delete_clip(name).has_value());
  auto second = poll_b();
  ASSERT_EQ(second.tombstones, (std::vector<std::string>{name}));
  handle_poll_outcome(*deps_, second);
  EXPECT_TRUE(listed().empty());
  auto row = store_->raw_by_name(name);
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(row->has_value());
  EXPECT_EQ(web_->removed, (std::vector<std::string>{name}));
}

TEST_F(ReceiveTest, PeerClipsAreAppliedAndCountedAsLanAndMissingSecondCopiesAreLogged) {
  const std::string name = capture_on_a("text/plain", "from a peer");
  // B has not polled, so the push is the first it sees of this clip.
  control::LanClip lan{name, std::make_shared<const Bytes>(sealed_[name])};
  handle_lan_clip(*deps_, lan);
  EXPECT_EQ(paste(), "from a peer");
  ASSERT_EQ(usage_.lines.size(), 1u);
  EXPECT_EQ(usage_.lines[0].rfind("clipboard lan in ", 0), 0u);
  EXPECT_EQ(listed(), (std::vector<std::string>{name}));

  // The same clip again is nothing new.
  handle_lan_clip(*deps_, lan);
  // The engine reports nothing new for the repeat, so it ends before any traffic is counted.
  EXPECT_EQ(usage_.lines.size(), 1u);

  // The name has the usual form, but three bytes cannot be opened as a clip, so the engine refuses
  // it and the handler only logs that.
  control::LanClip garbage{"1700000000000-0a0a0a0a-0001.tvr",
                           std::make_shared<const Bytes>(Bytes{1, 2, 3})};
  handle_lan_clip(*deps_, garbage);
  EXPECT_EQ(log_.count("lan clip dropped"), 1u);

  // Without bytes the message says that no peer could help.
  control::SecondCopy none{std::nullopt, "1700000000000-0a0a0a0a-0002.tvr"};
  handle_second_copy(*deps_, none);
  EXPECT_EQ(log_.count("no peer had a second copy of 1700000000000-0a0a0a0a-0002.tvr"), 1u);
}

}  // namespace
}  // namespace tolvarine_desktop::sync_loop
