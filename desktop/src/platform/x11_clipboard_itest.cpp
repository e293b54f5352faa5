// Our X11 owner and reader against xclip on a private Xvfb.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/clip_files.hpp"
#include "platform/clip_itest_support.hpp"
#include "platform/clip_test_support.hpp"
#include "platform/tool_run.hpp"
#include "platform/x11_clipboard.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

// After gtest: Xlib defines None as a macro.
#include <X11/Xlib.h>

namespace tolvarine_desktop::platform {
namespace {

using namespace std::chrono_literals;
using clip_test::answer;
using clip_test::kNothingOffered;
using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::error::IoKind;
using tolvarine_test::TempDir;

class X11Clip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = tolvarine_test::x11_tools_missing()) GTEST_SKIP() << *why;
    xvfb_ = tolvarine_test::start_x11_session();
    ASSERT_TRUE(xvfb_) << "Xvfb did not start";
    auto opened = X11Clipboard::open(xvfb_->display());
    ASSERT_TRUE(opened) << opened.error();
    clip_ = std::move(*opened);
  }

  // What xclip reads for a target (nothing when it fails).
  static std::optional<std::string> xclip_out(const std::string& target) {
    return itest::tool_output({"xclip", "-selection", "clipboard", "-t", target, "-o"});
  }
  static void xclip_in(const std::string& target, const std::string& bytes) {
    ASSERT_TRUE(itest::tool_input({"xclip", "-selection", "clipboard", "-t", target, "-i"}, bytes));
  }
  static std::vector<std::string> xclip_targets() {
    const auto t = xclip_out("TARGETS");
    std::vector<std::string> lines;
    if (!t) return lines;
    std::size_t start = 0;
    while (start < t->size()) {
      auto nl = t->find('\n', start);
      if (nl == std::string::npos) nl = t->size();
      lines.push_back(t->substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

  std::unique_ptr<tolvarine_test::Xvfb> xvfb_;
  std::unique_ptr<X11Clipboard> clip_;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string sample(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 977) % 26);
  return s;
}

TEST_F(X11Clip, TextRoundTripsBothWays) {
  const std::string text = "gr\xC3\xBC\xC3\x9F dich \xE2\x9C\x93\nline 2";
  ASSERT_TRUE(clip_->write_text(text));
  EXPECT_TRUE(clip_->owns());
  EXPECT_EQ(xclip_out("UTF8_STRING"), text);
  const auto targets = xclip_targets();
  EXPECT_TRUE(contains(targets, "UTF8_STRING"));
  EXPECT_FALSE(contains(targets, "STRING"));  // not Latin-1, so not offered as such

  xclip_in("UTF8_STRING", "from xclip \xE2\x82\xAC");
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return !clip_->owns(); }));
  EXPECT_EQ(answer(clip_->read_text()), "from xclip \xE2\x82\xAC");
}

TEST_F(X11Clip, LargeTextGoesThroughIncrementalTransfers) {
  // Larger than the server's biggest request, so both sides must use INCR.
  const std::string big = sample((20u << 20) + 12345);
  ASSERT_TRUE(clip_->write_text(big));
  const auto via_xclip = xclip_out("UTF8_STRING");
  ASSERT_TRUE(via_xclip);
  EXPECT_EQ(via_xclip->size(), big.size());
  EXPECT_TRUE(*via_xclip == big);

  xclip_in("UTF8_STRING", big + "!");
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return !clip_->owns(); }));
  const auto ours = clip_->read_text(20s);
  ASSERT_TRUE(ours) << ours.error();
  ASSERT_TRUE(*ours);
  EXPECT_EQ((*ours)->size(), big.size() + 1);
  EXPECT_TRUE(**ours == big + "!");
  // Over the caller's cap: refused as soon as the owner announces the size, not cut off.
  const auto t0 = std::chrono::steady_clock::now();
  const auto over = clip_->read("UTF8_STRING", 20s, 1000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), Case::TooLarge) << over.error();
  EXPECT_GT(over.error().size(), 1000u);
  EXPECT_EQ(over.error().cap(), 1000u);
}

TEST_F(X11Clip, NoOwnerNotOfferedAndTooLargeAreDifferentAnswers) {
  // A fresh display: nobody owns CLIPBOARD.
  EXPECT_EQ(answer(clip_->read_text(2s)), kNothingOffered);
  EXPECT_EQ(answer(clip_->read("image/png", 2s)), kNothingOffered);
  const auto none = clip_->targets(2s);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  // Another owner of ours, as it serves only what it offers (xclip serves any target).
  auto other = X11Clipboard::open(xvfb_->display());
  ASSERT_TRUE(other) << other.error();
  const std::string text = sample(5000);
  ASSERT_TRUE((*other)->write_text(text));
  EXPECT_EQ(answer(clip_->read_text(2s)), text);
  EXPECT_EQ(answer(clip_->read("image/png", 2s)), kNothingOffered);
  const auto targets = clip_->targets(2s);
  ASSERT_TRUE(targets && *targets) << answer(clip_->read_text(2s));
  EXPECT_TRUE(contains(**targets, "UTF8_STRING"));
  // Over the cap in one property: the exact size, and no second try under another text target.
  for (const auto& r : {clip_->read("UTF8_STRING", 2s, 1000), clip_->read_text(2s, 1000)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::too_large(5000, 1000));
  }
}

TEST_F(X11Clip, ImageBytesAreServedAndReadExactly) {
  std::string png = "\x89PNG\r\n\x1a\n";
  png += sample(300000);
  ASSERT_TRUE(clip_->write_png(png));
  EXPECT_EQ(xclip_out("image/png"), png);
  const auto targets = xclip_targets();
  EXPECT_TRUE(contains(targets, "image/png"));
  EXPECT_FALSE(contains(targets, "UTF8_STRING"));
  EXPECT_EQ(xclip_out("UTF8_STRING"), std::nullopt);

  xclip_in("image/png", png + "x");
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return !clip_->owns(); }));
  EXPECT_TRUE(answer(clip_->read("image/png")) == png + "x");
}

TEST_F(X11Clip, FileListsOfferNoTextAndKeepAwkwardNames) {
  TempDir dir;
  const auto& names = itest::awkward_names();
  const auto paths = itest::make_files(dir, names);
  const auto tools = FileListTools::from_environment(clip_.get());
  ASSERT_TRUE(write_clipboard_paths(paths, tools));
  EXPECT_EQ(xclip_out("text/uri-list"), encode_uri_list(paths));
  const auto targets = xclip_targets();
  EXPECT_TRUE(contains(targets, "text/uri-list"));
  EXPECT_TRUE(contains(targets, "x-special/gnome-copied-files"));
  std::string gnome = "copy";
  for (const auto& p : paths) gnome += "\nfile://" + percent_encode_path(p);
  EXPECT_EQ(xclip_out("x-special/gnome-copied-files"), gnome);
  for (const char* text : {"UTF8_STRING", "STRING", "TEXT", "text/plain", "image/png"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(contains(targets, text));
  }
  // The next text read must not see our own list as something the user copied.
  EXPECT_EQ(answer(clip_->read_text(2s)), kNothingOffered);
  EXPECT_EQ(xclip_out("UTF8_STRING"), std::nullopt);

  const auto files = current_clipboard_files(tools);
  ASSERT_EQ(files.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(files[i].name, names[i]);
    EXPECT_EQ(files[i].size, names[i].size());
  }

  // The PNG file of a received image goes with the bitmap itself.
  const std::string png = "\x89PNG\r\n\x1a\nfake";
  ASSERT_TRUE(append_clipboard_paths(paths[0], tools, png));
  EXPECT_EQ(xclip_out("image/png"), png);
  EXPECT_EQ(xclip_out("text/uri-list"), encode_uri_list({paths[0]}));
}

TEST_F(X11Clip, ListsWrittenByXclipAreRead) {
  TempDir dir;
  tolvarine_test::write_file(dir / "a b.txt", "abc");
  std::filesystem::create_directory(dir / "folder");
  xclip_in("text/uri-list", "file://" + percent_encode_path((dir / "a b.txt").string()) +
                                "\r\nfile://" + (dir / "folder").string() + "\r\n");
  std::vector<ClipboardFile> files;
  ASSERT_TRUE(tolvarine_test::wait_until([&] {
    files = current_clipboard_files(FileListTools::from_environment());
    return !files.empty();
  }));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, (dir / "a b.txt").string());
  EXPECT_EQ(files[0].size, 3u);
}

// xclip hands its one target over under any name it is asked for, typed as what it holds. A
// reader meets that whenever the owner changes between its TARGETS and its read (a capture
// asks for text first, then for a picture): the answer's type tells, and a picture never comes
// back as a text, nor a text as a picture.
TEST_F(X11Clip, AnAnswerOfAnotherTypeIsNothingOffered) {
  const std::string png = "\x89PNG\r\n\x1a\npixels";
  const struct {
    const char* what;
    std::string target;
    std::string bytes;
    std::vector<std::string> refused;
    std::vector<std::string> also_read;  // besides `target`
  } cases[] = {
      {"a picture", "image/png", png,
       {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING"}, {}},
      {"a text", "UTF8_STRING", "words", {"image/png"}, {"STRING"}},
      {"a text typed in another spelling", "text/plain;charset=UTF-8", "words", {"image/png"},
       {"UTF8_STRING"}},
      {"a file list", "text/uri-list", "file:///tmp/a\n", {"UTF8_STRING", "image/png"}, {}},
      // Past the request limit: typed by its chunks.
      {"a large picture", "image/png", png + sample(std::size_t{24} << 20), {"UTF8_STRING"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    xclip_in(c.target, c.bytes);
    ASSERT_TRUE(tolvarine_test::wait_until([&] { return xclip_out(c.target) == c.bytes; }));
    // Short, so that a picture read as text does not print megabytes.
    const auto shown = [](const std::string& a) { return a.substr(0, 40); };
    for (const std::string& t : c.refused) {
      SCOPED_TRACE(t);
      EXPECT_EQ(shown(answer(clip_->read(t))), kNothingOffered);
    }
    std::vector<std::string> read_as = c.also_read;
    read_as.push_back(c.target);
    for (const std::string& t : read_as) {
      SCOPED_TRACE(t);
      const std::string read = answer(clip_->read(t));
      EXPECT_TRUE(read == c.bytes) << shown(read) << " (" << read.size() << " bytes)";
    }
  }
  xclip_in("image/png", png);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return xclip_out("image/png") == png; }));
  // Asked without TARGETS first, as for an owner that does not answer it.
  EXPECT_EQ(answer(clip_->read_text()), kNothingOffered);
}

TEST_F(X11Clip, XclipWriteWhenNoOwnerOfOursIsGiven) {
  TempDir dir;
  tolvarine_test::write_file(dir / "x.txt", "x");
  ASSERT_TRUE(write_clipboard_paths({(dir / "x.txt").string()}, FileListTools::from_environment()));
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return xclip_out("text/uri-list") == encode_uri_list({(dir / "x.txt").string()}); }));
}

TEST_F(X11Clip, AnOwnerThatNeverAnswersCannotStallUs) {
  // A client that takes CLIPBOARD and then never reads its events.
  Display* mute = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(mute, nullptr);
  const Window w = XCreateSimpleWindow(mute, DefaultRootWindow(mute), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(mute, XInternAtom(mute, "CLIPBOARD", False), w, CurrentTime);
  XSync(mute, False);

  const auto t0 = std::chrono::steady_clock::now();
  const auto text = clip_->read_text(300ms);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().is_io(IoKind::TimedOut)) << text.error();
  const auto targets = clip_->targets(300ms);
  ASSERT_FALSE(targets);
  EXPECT_TRUE(targets.error().is_io(IoKind::TimedOut)) << targets.error();
  FileListTools tools = FileListTools::from_environment(clip_.get());
  tools.read_deadline = 300ms;
  EXPECT_TRUE(current_clipboard_files(tools).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  XCloseDisplay(mute);
}

TEST_F(X11Clip, OwnerChangesAreCounted) {
  const auto before = clip_->change_count();
  ASSERT_TRUE(clip_->write_text("one"));
  xclip_in("UTF8_STRING", "two");
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return clip_->change_count() >= before + 2; }));
}

}  // namespace
}  // namespace tolvarine_desktop::platform
