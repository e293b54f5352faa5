// Two full devices, each with its own home, data folder, history database and Xvfb display,
// sharing one vault and one medium (a folder, then a real WebDAV server): what a user copies on
// one is pasted on the other, as another program on that display sees it with xclip.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/reply.hpp"
#include "foundation/format.hpp"
#include "imaging/imaging.hpp"
#include "platform/clip_files.hpp"
#include "support/lighttpd.hpp"
#include "support/loop_device.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "sync/watched_folder.hpp"
#include "sync/webdav.hpp"
#include "sync_loop/loop.hpp"
#include "sync_loop/recent.hpp"

namespace tolvarine_desktop::sync_loop {
namespace {

namespace imaging = tolvarine_core::imaging;
namespace fs = std::filesystem;
using tolvarine_test::LoopDevice;
using tolvarine_test::LoopDeviceOptions;

// Runs two sync loops in one process and checks that clips, pins and deletes made on one reach the
// other over a shared medium. SetUp picks the medium from the test parameter, starts both devices
// and waits until both listen; only then does a test body copy, paste or send control messages.
// Arrival is polled with a deadline, while the absence of an echo is checked after settle() by
// counting clip files on the medium and entries in the recent lists. Each test runs once per
// Medium value.
enum class Medium { Folder, WebDav };

// Copies the MIME types out inside the callback, so the result stays usable after the history
// changes. The order is that of the list, and an empty history gives an empty vector.
std::vector<std::string> recent_mimes(Shared& shared) {
  std::vector<std::string> out;
  shared.history.with([&](const std::deque<HistoryEntry>& l) {
    for (const HistoryEntry& e : l) out.push_back(e.mime);
  });
  return out;
}

class SyncScenario : public testing::TestWithParam<Medium> {
 protected:
  void SetUp() override {
    for (const char* tool : {"xclip", "Xvfb"}) {
      if (!tolvarine_test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // The server has to be up before the devices, whose open_medium asks it for the URL and login.
    // In a Folder run server_ stays null and is not touched.
    if (GetParam() == Medium::WebDav) {
      server_ = std::make_unique<tolvarine_test::Lighttpd>();
      if (!server_->ok()) GTEST_SKIP() << "lighttpd: " << server_->error();
    }
    // The two devices differ in id and home but open the same medium, so whatever passes between
    // them goes through their sync loops and not through shared local state.
    a_ = make_device("0a0a0a0a", home_a_.path());
    b_ = make_device("0b0b0b0b", home_b_.path());
    a_->start();
    b_->start();
    ASSERT_TRUE(a_->wait_listening());
    ASSERT_TRUE(b_->wait_listening());
  }

  std::unique_ptr<LoopDevice> make_device(const std::string& id, const fs::path& home) {
    LoopDeviceOptions o;
    o.device_id = id;
    o.home = home;
    // Captures the fixture, not the values, so root_ and server_ must outlive the device. A medium
    // that cannot be opened throws, because the return type has no room for an error.
    o.open_medium = [this]() -> std::unique_ptr<tolvarine_core::backend::SyncBackend> {
      if (GetParam() == Medium::Folder) {
        auto folder = tolvarine_core::backend::WatchedFolder::open(root_.path());
        if (!folder) throw std::runtime_error(folder.error().user_message());
        return std::make_unique<tolvarine_core::backend::WatchedFolder>(std::move(*folder));
      }
      auto dav = tolvarine_core::webdav::WebDav::open(server_->url("/sync"), server_->user(),
                                                      server_->password());
      if (!dav) throw std::runtime_error(dav.error().user_message());
      return std::make_unique<tolvarine_core::webdav::WebDav>(std::move(*dav));
    };
    return std::make_unique<LoopDevice>(std::move(o));
  }

  // Clip files (not markers) the medium holds.
  std::size_t clips_on_medium() {
    // Lists through A's backend, which also shows what B wrote since the medium is shared. A
    // failed listing records a test failure and counts as 0 instead of dereferencing an empty
    // result.
    auto names = a_->engine().backend().list();
    EXPECT_TRUE(names);
    std::size_t n = 0;
    for (const std::string& name : names ? *names : std::vector<std::string>{}) {
      if (name.ends_with(".tvr")) ++n;
    }
    return n;
  }
  // Ticks of both loops, for "nothing more happens".
  static void settle() { std::this_thread::sleep_for(kTick * (kPollEveryTicks + 2)); }

  // Declaration order matters: members are destroyed in reverse, so both devices go before the
  // server, the homes and the folder they use.
  tolvarine_test::TempDir root_;
  tolvarine_test::TempDir home_a_;
  tolvarine_test::TempDir home_b_;
  std::unique_ptr<tolvarine_test::Lighttpd> server_;
  std::unique_ptr<LoopDevice> a_;
  std::unique_ptr<LoopDevice> b_;
};

TEST_P(SyncScenario, TextCopiedOnOneIsPastedOnTheOtherAndStaysOneClip) {
  ASSERT_TRUE(a_->copy("hello from A"));
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return b_->paste() == "hello from A"; },
                                         std::chrono::seconds(60)));
  // How soon it arrives is measured in the sync loop benchmark.
  settle();
  EXPECT_EQ(clips_on_medium(), 1u);  // applied on B, never captured back
  for (LoopDevice* d : {a_.get(), b_.get()}) {
    SCOPED_TRACE(d->id());
    // Both sides are checked, in the database and in the recent list: a clip captured back on B
    // would show as a second entry on either device.
    auto db = d->open_history();
    ASSERT_TRUE(db) << db.error();
    auto rows = db->load_meta(10);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_EQ(recent_mimes(d->shared()), std::vector<std::string>{"text/plain"});
  }
}

TEST_P(SyncScenario, AScreenshotArrivesPixelEqualAndIsNotEchoed) {
  const std::uint32_t w = 1920, h = 1080;
  std::string rgba(std::size_t{w} * h * 4, '\0');
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    // Alpha is always 255 and the colours vary by pixel and channel: pixel 0 is 0, 71, 142 and
    // pixel 1 is 13, 84, 155. Row 1 starts at 1920 * 13 % 256 = 128, so swapped channels or a
    // shift by one row would not compare equal.
    rgba[i] = (i % 4 == 3) ? '\xff' : static_cast<char>((i / 4 * 13 + i % 4 * 71) % 256);
  }
  auto png = imaging::rgba_to_png(w, h, rgba);
  ASSERT_TRUE(png);
  ASSERT_TRUE(a_->copy(*png, "image/png"));
  std::optional<imaging::RgbaImage> got;
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        // A missing, empty or undecodable paste only means "not yet"; the decoded image is kept in
        // got for the checks after the wait.
        auto pasted = b_->paste("image/png");
        if (!pasted || pasted->empty()) return false;
        auto decoded = imaging::png_to_rgba(*pasted);
        if (!decoded) return false;
        got = std::move(*decoded);
        return true;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(got->width, w);
  EXPECT_EQ(got->height, h);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of about 8 MB each.
  EXPECT_TRUE(got->pixels == rgba) << "the pixels differ";
  settle();
  EXPECT_EQ(clips_on_medium(), 1u);
  EXPECT_EQ(recent_mimes(a_->shared()), std::vector<std::string>{"image/png"});
}

TEST_P(SyncScenario, ThreeFilesArriveMaterializedAndAreNotCapturedBack) {
  tolvarine_test::TempDir picked;
  std::vector<std::string> paths;
  // One name has a space and one has non-ASCII UTF-8, so the names must survive encoding as URIs
  // and the trip to B. Each file's content includes its own name, which makes mixed-up files show.
  for (const char* name : {"notes.txt", "photo one.jpg", "caf\xC3\xA9.md"}) {
    tolvarine_test::write_file(picked / name, std::string("content of ") + name);
    paths.push_back((picked / name).string());
  }
  ASSERT_TRUE(a_->copy(platform::encode_uri_list(paths), "text/uri-list"));
  // A set arrives in the history, not on the clipboard (a set can be large); the user puts it
  // on the clipboard from there.
  std::string name;
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        return b_->shared().history.with([&](const std::deque<HistoryEntry>& l) {
          if (l.empty()) return false;
          name = l.front().name;
          return l.front().mime == kMimeFiles;
        });
      },
      std::chrono::seconds(60)));
  auto db = b_->open_history();
  ASSERT_TRUE(db);
  auto raw = db->raw_by_name(name);
  // Two checks: the query worked, and it found a row.
  ASSERT_TRUE(raw && *raw);
  auto opened = tolvarine_core::format::decode_clip_with_keys(
      tolvarine_test::loop_fixture::vault_keys(),
      {reinterpret_cast<const std::uint8_t*>((*raw)->data()), (*raw)->size()});
  ASSERT_TRUE(opened);
  // The sender travels with the request and the test waits on the other end. The expected answer
  // is an empty optional; a reply holding a string fails the test.
  auto [sender, reply] = tolvarine_core::base::reply_pair<std::optional<std::string>>();
  const auto payload = opened->plaintext.span();
  b_->send(control::PutBack{std::string(kMimeFiles),
                            std::vector<std::uint8_t>(payload.begin(), payload.end()),
                            std::move(sender)});
  auto answered = reply.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, std::nullopt);
  std::vector<std::string> offered;
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        auto list = b_->paste("text/uri-list");
        if (!list) return false;
        offered = platform::parse_uri_list(*list);
        return offered.size() == 3;
      },
      std::chrono::seconds(60)));
  // Files are matched by position, so the set must keep the order in which it was copied.
  for (std::size_t i = 0; i < offered.size(); ++i) {
    SCOPED_TRACE(offered[i]);
    const fs::path p(offered[i]);
    EXPECT_EQ(p.filename(), fs::path(paths[i]).filename());
    // Both devices run on one machine, so A's original paths would pass the content check too.
    // Requiring B's home in the path proves that B wrote files of its own.
    EXPECT_NE(p.string().find(home_b_.path().string()), std::string::npos);
    EXPECT_EQ(tolvarine_test::read_file(p), tolvarine_test::read_file(paths[i]));
    EXPECT_EQ(tolvarine_test::mode_bits(p) & 0777, 0600u);
  }
  // Our owner offers no text target, so nothing reads the list back as text.
  EXPECT_NE(b_->paste(), platform::encode_uri_list(offered));
  settle();
  EXPECT_EQ(clips_on_medium(), 1u);
  EXPECT_EQ(recent_mimes(b_->shared()), std::vector<std::string>{std::string(kMimeFiles)});
  EXPECT_EQ(recent_mimes(a_->shared()), std::vector<std::string>{std::string(kMimeFiles)});
}

TEST_P(SyncScenario, APinAndADeleteReachTheOtherDeviceAndPauseCapturesNothing) {
  ASSERT_TRUE(a_->copy("pin and delete me"));
  std::string name;
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        return b_->shared().history.with([&](const std::deque<HistoryEntry>& l) {
          if (l.empty()) return false;
          name = l.front().name;
          return true;
        });
      },
      std::chrono::seconds(60)));
  // The pin is set on B for a clip that A copied, so it has to travel back to A, where the clip is
  // found under the same name.
  b_->send(control::SetPin{name, true});
  auto pinned_on_a = [&] {
    return a_->shared().history.with([&](const std::deque<HistoryEntry>& l) {
      return !l.empty() && l.front().name == name && l.front().pinned;
    });
  };
  ASSERT_TRUE(tolvarine_test::wait_until(pinned_on_a, std::chrono::seconds(60)));

  b_->send(control::DeleteClip{name});
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return recent_mimes(a_->shared()).empty(); },
                                         std::chrono::seconds(60)));
  auto db = a_->open_history();
  ASSERT_TRUE(db);
  auto row = db->raw_by_name(name);
  ASSERT_TRUE(row);
  // The query succeeds but finds no row: the delete reached A's database as well as its recent
  // list.
  EXPECT_FALSE(*row);

  a_->send(control::SetPaused{true});
  // Gives A's loop time to take the pause before the copy; the second settle() then gives it time
  // to capture, which it must not do.
  settle();
  ASSERT_TRUE(a_->copy("while paused"));
  settle();
  EXPECT_TRUE(recent_mimes(a_->shared()).empty());
  EXPECT_NE(b_->paste(), "while paused");
  // Zero covers two things: the deleted clip's file is gone from the medium, and the paused copy
  // added none.
  EXPECT_EQ(clips_on_medium(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Media, SyncScenario, testing::Values(Medium::Folder, Medium::WebDav),
                         [](const testing::TestParamInfo<Medium>& p) {
                           // The suffix must be unique for each value. A new Medium value would
                           // need its own name here, and its own branch in make_device, where
                           // anything but Folder is opened as WebDAV.
                           return p.param == Medium::Folder ? "Folder" : "WebDav";
                         });

}  // namespace
}  // namespace tolvarine_desktop::sync_loop
