// The loop's clipboard over a private Xvfb (and a headless sway), against the outside tools
// playing the other applications.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/clip_itest_support.hpp"
#include "platform/clip_test_support.hpp"
#include "platform/x11_clipboard.hpp"
#include "support/run.hpp"
#include "support/sway.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "sync_loop/clipboard.hpp"

// After gtest: Xlib defines None as a macro, which would also eat ClipboardBackend::None.
#include <X11/Xlib.h>
#undef None

namespace tolvarine_desktop::sync_loop {
namespace {

using namespace std::chrono_literals;
using platform::clip_test::answer;
using platform::clip_test::kNothingOffered;
using tolvarine_test::TempDir;
namespace itest = platform::itest;

// A failed read and a clipboard without files both come out as an empty vector, so the tests can
// compare plain name lists.
std::vector<std::string> names_of(
    const Result<std::optional<std::vector<platform::ClipboardFile>>>& r) {
  std::vector<std::string> out;
  if (r && *r)
    for (const auto& f : **r) out.push_back(f.name);
  return out;
}

// Each test gets its own X server and a clipboard opened on that server's display, so nothing on
// the developer's real session is read or replaced. A fatal failure or skip in SetUp keeps the
// test body from running, which is why the tests use clip_ without a null check.
class LoopClipboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before the server starts, so a machine without the tools skips the tests instead of
    // failing them.
    if (auto why = tolvarine_test::x11_tools_missing()) GTEST_SKIP() << *why;
    xvfb_ = tolvarine_test::start_x11_session();
    ASSERT_TRUE(xvfb_) << "Xvfb did not start";
    auto opened = open_clipboard(platform::ClipboardBackend::X11, xvfb_->display());
    ASSERT_TRUE(opened) << opened.error();
    clip_ = std::move(*opened);
  }

  // The tool plays another application that copies. ASSERT_TRUE returns from this helper alone:
  // the failure is recorded, but the calling test goes on.
  static void xclip_in(const std::string& target, const std::string& bytes) {
    ASSERT_TRUE(itest::tool_input({"xclip", "-selection", "clipboard", "-t", target, "-i"}, bytes));
  }
  // Asks for the selection from a separate process, so a test sees what other programs would get
  // rather than what our own reader reports.
  static std::optional<std::string> xclip_out(const std::string& target) {
    return itest::tool_output({"xclip", "-selection", "clipboard", "-t", target, "-o"});
  }

  // Members are destroyed in reverse order: the clipboard goes first, while the server it is
  // connected to still runs. Swapping the two would reverse that.
  std::unique_ptr<tolvarine_test::Xvfb> xvfb_;
  std::unique_ptr<Clipboard> clip_;
};

TEST_F(LoopClipboardX11, EachKindIsReadOnlyWhenOffered) {
  TempDir dir;
  const auto paths = itest::make_files(dir, itest::awkward_names());
  struct Case {
    const char* what;
    std::string target;
    std::string bytes;
    std::string text;  // what read_text answers
    bool png;
    std::size_t files;
  };
  // What follows the signature is no image, so the check below holds only if read_png hands the
  // bytes on undecoded. The literal has no NUL, so the string keeps all of it.
  const std::string png = "\x89PNG\r\n\x1a\nnot really";
  const Case cases[] = {
      {"utf-8 text", "UTF8_STRING", "gr\xC3\xBC\xC3\x9F\n", "gr\xC3\xBC\xC3\x9F\n", false, 0},
      // STRING is Latin-1: the loop hands on UTF-8.
      {"latin-1 text", "STRING", "caf\xE9", "caf\xC3\xA9", false, 0},
      {"an image", "image/png", png, kNothingOffered, true, 0},
      // xclip answers every target with its bytes; a file list must still not read as text.
      {"a file list from xclip", "text/uri-list", platform::encode_uri_list(paths), kNothingOffered,
       false, paths.size()},
  };
  // One clipboard instance serves all cases, so each case also shows that nothing of the previous
  // content is still reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    xclip_in(c.target, c.bytes);
    // The previous case's owner answers until the new one has taken the selection over.
    ASSERT_TRUE(tolvarine_test::wait_until([&] { return xclip_out(c.target) == c.bytes; }));
    EXPECT_EQ(answer(clip_->read_text()), c.text);
    EXPECT_EQ(answer(clip_->read_png()), c.png ? png : kNothingOffered);
    // The count is enough here, with 0 for the cases that offer no list; the names themselves are
    // compared after the loop.
    EXPECT_EQ(names_of(clip_->read_files()).size(), c.files);
    EXPECT_FALSE(clip_->owns_selection());
  }
  xclip_in("text/uri-list", platform::encode_uri_list(paths));
  // No wait is needed: the last case put up the same list, so the old and the new owner give the
  // same answer.
  EXPECT_EQ(names_of(clip_->read_files()), itest::awkward_names());
}

TEST_F(LoopClipboardX11, OurFileListOffersNoTextTarget) {
  TempDir dir;
  const auto paths = itest::make_files(dir, {"a.txt", "b.txt"});
  const std::string png = "\x89PNG\r\n\x1a\nimg";
  // List and image go out in one write, and both must be readable afterwards: a second write would
  // replace the first.
  ASSERT_TRUE(clip_->write_files(platform::encode_uri_list(paths), png));
  EXPECT_TRUE(clip_->owns_selection());
  const auto targets = xclip_out("TARGETS");
  ASSERT_TRUE(targets);
  // The tool prints one target a line, so the newline ties the match to the end of a name.
  // "STRING" would also match inside "UTF8_STRING", which does no harm since neither may appear.
  for (const char* t : {"UTF8_STRING", "STRING", "TEXT", "text/plain"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(targets->find(std::string(t) + "\n"), std::string::npos) << *targets;
  }
  EXPECT_EQ(answer(clip_->read_text()), kNothingOffered);
  EXPECT_EQ(answer(clip_->read_png()), png);
  EXPECT_EQ(names_of(clip_->read_files()), (std::vector<std::string>{"a.txt", "b.txt"}));
  // Another program copies: we are no longer the owner, and the count shows the change.
  const auto before = clip_->change_count();
  // The count was taken after our own write, so a rise above it has to come from this copy.
  xclip_in("UTF8_STRING", "theirs");
  // The loss of the selection reaches us as an event after the tool has taken it, so ownership and
  // count are polled instead of checked once.
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return !clip_->owns_selection(); }));
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return clip_->change_count() > before; }));
  EXPECT_EQ(answer(clip_->read_text()), "theirs");
}

TEST_F(LoopClipboardX11, TextAndImageWritesReadBack) {
  ASSERT_TRUE(clip_->write_text("mine \xE2\x9C\x93"));
  // Read once through the outside tool and once through our own reader, so a mistake that both of
  // our directions share would still show.
  EXPECT_EQ(xclip_out("UTF8_STRING"), "mine \xE2\x9C\x93");
  EXPECT_EQ(answer(clip_->read_text()), "mine \xE2\x9C\x93");
  const std::string png = "\x89PNG\r\n\x1a\npixels";
  ASSERT_TRUE(clip_->write_png(png));
  // A write replaces the whole offer: the text written before must not be readable beside the
  // image.
  EXPECT_EQ(answer(clip_->read_text()), kNothingOffered);
  EXPECT_EQ(xclip_out("image/png"), png);
}

// Plays an application that owns the clipboard but hangs: its window takes the selection, and the
// requests sent to it are collected but not replied to.
TEST_F(LoopClipboardX11, AnOwnerThatNeverAnswersIsAskedOnlyForItsTargets) {
  Display* mute = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(mute, nullptr);
  // The window is never mapped; a selection owner needs a window id, not something visible.
  const Window w = XCreateSimpleWindow(mute, DefaultRootWindow(mute), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(mute, XInternAtom(mute, "CLIPBOARD", False), w, CurrentTime);
  // Waits until the server has handled the ownership change; otherwise the first read could still
  // find no owner.
  XSync(mute, False);
  // What the mute owner was asked for since the last look.
  const auto requests = [&] {
    // The round trip brings in the events the server has already sent on this connection, so the
    // XPending loop sees them all.
    XSync(mute, False);
    std::vector<std::string> asked;
    while (XPending(mute) > 0) {
      XEvent e;
      XNextEvent(mute, &e);
      // Other events may arrive on this connection too, such as a SelectionClear; they are not
      // questions to the owner.
      if (e.type != SelectionRequest) continue;
      char* name = XGetAtomName(mute, e.xselectionrequest.target);
      asked.emplace_back(name != nullptr ? name : "");
      if (name != nullptr) XFree(name);
    }
    return asked;
  };
  // One short wait a read: a silent TARGETS is not followed by a longer wait for the data.
  for (const char* kind : {"text", "image", "files"}) {
    SCOPED_TRACE(kind);
    bool failed = false;
    if (std::string(kind) == "text") failed = !clip_->read_text();
    if (std::string(kind) == "image") failed = !clip_->read_png();
    if (std::string(kind) == "files") failed = !clip_->read_files();
    // Silence has to be an error, not the empty answer that means nothing of that kind is offered.
    EXPECT_TRUE(failed);
    // Looking also empties the queue, so each round sees its own requests alone. A data target
    // after "TARGETS" would mean a second wait on a dead owner.
    EXPECT_EQ(requests(), std::vector<std::string>{"TARGETS"});
  }
  XCloseDisplay(mute);
}

// Needs no display server, hence no fixture: these back ends are refused when the clipboard is
// opened.
TEST(LoopClipboardOpen, NoClipboardIsAPlatformError) {
  for (auto b : {platform::ClipboardBackend::None, platform::ClipboardBackend::Native}) {
    const auto r = open_clipboard(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), tolvarine_core::Case::Platform);
  }
}

// The Wayland twin of the fixture above, with a headless compositor of its own for each test.
class LoopClipboardWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tolvarine_test::have_program("sway") || !tolvarine_test::have_program("wl-copy"))
      GTEST_SKIP() << "sway or wl-clipboard not installed";
    sway_ = tolvarine_test::Sway::start();
    ASSERT_TRUE(sway_) << "headless sway did not start";
    // Set before the clipboard is opened: no display is passed here, and the wl tools started
    // later inherit the same variable. DISPLAY is removed so that nothing falls back to an X
    // server.
    setenv("WAYLAND_DISPLAY", sway_->wayland_display().c_str(), 1);
    unsetenv("DISPLAY");
    auto opened = open_clipboard(platform::ClipboardBackend::WaylandDataControl);
    ASSERT_TRUE(opened) << opened.error();
    clip_ = std::move(*opened);
  }
  // The environment belongs to the whole process, so the name of a compositor about to end must
  // not reach later tests.
  void TearDown() override { unsetenv("WAYLAND_DISPLAY"); }

  std::unique_ptr<tolvarine_test::Sway> sway_;
  std::unique_ptr<Clipboard> clip_;
};

TEST_F(LoopClipboardWayland, OurWritesAndTheirsWithChangeEvents) {
  TempDir dir;
  const auto paths = itest::make_files(dir, {"one.txt"});
  // Taken before our write, since our own writes raise the count as well.
  const auto start = clip_->change_count();
  ASSERT_TRUE(clip_->write_files(platform::encode_uri_list(paths), std::nullopt));
  EXPECT_TRUE(clip_->owns_selection());
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return clip_->change_count() > start; }));
  // wl-copy would have added text types; our own source offers none.
  EXPECT_EQ(answer(clip_->read_text()), kNothingOffered);
  EXPECT_EQ(names_of(clip_->read_files()), (std::vector<std::string>{"one.txt"}));

  // Read after the wait above has seen our write counted; the next rise is then expected from
  // wl-copy.
  const auto mine = clip_->change_count();
  ASSERT_TRUE(itest::tool_input({"wl-copy", "--type", "text/plain;charset=utf-8"}, "theirs"));
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return !clip_->owns_selection(); }));
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return clip_->change_count() > mine; }));
  EXPECT_EQ(answer(clip_->read_text()), "theirs");
  // Our file list must vanish with the ownership, even though this same instance wrote it.
  EXPECT_TRUE(names_of(clip_->read_files()).empty());

  ASSERT_TRUE(clip_->write_text("back \xE2\x9C\x93"));
  // Takes the clipboard back from wl-copy. Without --no-newline the tool may add a line end and
  // the comparison would fail.
  EXPECT_EQ(itest::tool_output({"wl-paste", "--no-newline", "--type", "text/plain"}),
            "back \xE2\x9C\x93");
}

}  // namespace
}  // namespace tolvarine_desktop::sync_loop
