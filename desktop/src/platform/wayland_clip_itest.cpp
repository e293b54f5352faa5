// The Wayland path (probe, wl-copy / wl-paste) against a headless sway.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/clip_backend.hpp"
#include "platform/clip_files.hpp"
#include "platform/clip_itest_support.hpp"
#include "platform/clip_test_support.hpp"
#include "platform/tool_run.hpp"
#include "platform/wayland_clipboard.hpp"
#include "platform/wayland_source.hpp"
#include "support/run.hpp"
#include "support/sway.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::platform {
namespace {

using namespace std::chrono_literals;
using clip_test::answer;
using clip_test::kNothingOffered;
using tolvarine_core::Error;
using tolvarine_test::TempDir;

// Gives each test its own headless compositor and points this process at it. gtest builds a new
// fixture object per test, so no selection carries over from one test to the next; the test of an
// empty clipboard depends on that.
class WaylandClip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tolvarine_test::have_program("sway") || !tolvarine_test::have_program("wl-copy"))
      GTEST_SKIP() << "sway or wl-clipboard not installed";
    sway_ = tolvarine_test::Sway::start();
    ASSERT_TRUE(sway_) << "headless sway did not start";
    // The tools inherit this process's environment, so this is what leads wl-copy and wl-paste to
    // the headless sway.
    setenv("WAYLAND_DISPLAY", sway_->wayland_display().c_str(), 1);
    unsetenv("DISPLAY");
  }
  void TearDown() override { unsetenv("WAYLAND_DISPLAY"); }

  // Reads with wl-paste directly and not through clip_, so a write is checked as another client
  // would see it. Without --no-newline wl-paste may add a newline to text, and the exact
  // comparisons would fail.
  static std::optional<std::string> paste(const std::string& type) {
    return itest::tool_output({"wl-paste", "--no-newline", "--type", type});
  }
  // ASSERT_TRUE returns from the function it stands in and so needs one that returns void. A
  // failed copy is recorded, but the calling test goes on.
  static void copy(const std::string& type, const std::string& bytes) {
    ASSERT_TRUE(itest::tool_input({"wl-copy", "--type", type}, bytes));
  }

  std::unique_ptr<tolvarine_test::Sway> sway_;
  WaylandClipboard clip_;
};

TEST_F(WaylandClip, ProbeFindsDataControl) {
  // Each probe is bounded; a compositor on a loaded machine may answer one of them too late.
  EXPECT_TRUE(tolvarine_test::wait_until(
      [&] { return wayland_offers_data_control(sway_->wayland_display()); }));
  EXPECT_TRUE(tolvarine_test::wait_until([&] {
    return choose_backend(sway_->wayland_display(), std::nullopt) ==
           ClipboardBackend::WaylandDataControl;
  }));
}

TEST_F(WaylandClip, TextAndImagesRoundTrip) {
  // Two-byte and three-byte UTF-8 characters and an inner newline, so a conversion or a cut at the
  // line end would show.
  const std::string text = "gr\xC3\xBC\xC3\x9F \xE2\x9C\x93\nzwei";
  ASSERT_TRUE(clip_.write_text(text));
  EXPECT_TRUE(
      tolvarine_test::wait_until([&] { return paste("text/plain;charset=utf-8") == text; }));
  copy("text/plain;charset=utf-8", "from wl-copy");
  EXPECT_TRUE(
      tolvarine_test::wait_until([&] { return answer(clip_.read_text()) == "from wl-copy"; }));

  std::string png = "\x89PNG\r\n\x1a\n";
  // 31 is odd, so i * 31 runs through all 256 byte values, NUL and newline included, before it
  // repeats.
  for (int i = 0; i < 200000; ++i) png.push_back(static_cast<char>(i * 31));
  ASSERT_TRUE(clip_.write_png(png));
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return paste("image/png") == png; }));
  // An image is not text.
  EXPECT_EQ(answer(clip_.read_text()), kNothingOffered);
  // The extra "y" makes these bytes differ from our own write, so the poll cannot succeed on the
  // earlier image.
  copy("image/png", png + "y");
  EXPECT_TRUE(
      tolvarine_test::wait_until([&] { return answer(clip_.read("image/png")) == png + "y"; }));
}

TEST_F(WaylandClip, EmptyNotOfferedAndTooLargeAreDifferentAnswers) {
  // A fresh compositor: nothing was ever copied.
  EXPECT_EQ(answer(clip_.read_text()), kNothingOffered);
  EXPECT_EQ(answer(clip_.read("image/png")), kNothingOffered);
  // An empty clipboard is a success that holds nullopt, not an error.
  const auto none = clip_.targets();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  const std::string text(5000, 'w');
  copy("text/plain;charset=utf-8", text);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return answer(clip_.read_text()) == text; }));
  EXPECT_EQ(answer(clip_.read("image/png")), kNothingOffered);
  // Works on a copy, so the lowered cap does not reach clip_. The 5000 bytes offered exceed it,
  // and the error names both numbers.
  WaylandClipboard small = clip_;
  small.read_cap = 1000;
  const auto over = small.read_text();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Error::too_large(5000, 1000));
}

TEST_F(WaylandClip, FileListsRoundTrip) {
  TempDir dir;
  const auto& names = itest::awkward_names();
  const auto paths = itest::make_files(dir, names);
  const auto tools = FileListTools::from_environment();
  ASSERT_TRUE(tools.wayland_first);
  ASSERT_TRUE(write_clipboard_paths(paths, tools));
  EXPECT_TRUE(
      tolvarine_test::wait_until([&] { return paste("text/uri-list") == encode_uri_list(paths); }));
  std::vector<ClipboardFile> files;
  // Polls on the count alone; the names and their order are compared once the list is complete.
  ASSERT_TRUE(tolvarine_test::wait_until([&] {
    files = current_clipboard_files(tools);
    return files.size() == names.size();
  }));
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(files[i].name, names[i]);

  // The same kind of list from another client: one percent-encoded file URI ended by CRLF. Using
  // paths[2] needs at least three names, so the single entry awaited below cannot be the earlier
  // list.
  copy("text/uri-list", "file://" + percent_encode_path(paths[2]) + "\r\n");
  EXPECT_TRUE(tolvarine_test::wait_until([&] {
    files = current_clipboard_files(tools);
    return files.size() == 1 && files[0].path == paths[2];
  }));
}

TEST_F(WaylandClip, OurFileListOffersNoText) {
  TempDir dir;
  tolvarine_test::write_file(dir / "a (1).txt", "abc");
  const std::vector<std::string> paths = {(dir / "a (1).txt").string()};
  auto opened = WaylandSource::open(sway_->wayland_display());
  ASSERT_TRUE(opened) << opened.error();
  auto& source = *opened;
  // `opened` keeps ownership of the source and is declared first, so it is destroyed after
  // `tools`.
  const auto tools = FileListTools::from_environment(nullptr, source.get());
  const std::string png = "\x89PNG\r\n\x1a\nfake";
  ASSERT_TRUE(append_clipboard_paths(paths[0], tools, png));
  EXPECT_TRUE(source->owns());
  const auto types = clip_.targets();
  ASSERT_TRUE(types && *types);
  // The whole list is compared, order included, so a text type slipping in would fail here as well
  // as in read_text below.
  EXPECT_EQ(**types, (std::vector<std::string>{"text/uri-list", "x-special/gnome-copied-files",
                                               "image/png"}));
  // Needs no polling: WaylandSource reports a successful write only after the compositor has
  // answered the sync sent behind it.
  EXPECT_EQ(paste("text/uri-list"), encode_uri_list(paths));
  EXPECT_EQ(paste("image/png"), png);
  EXPECT_EQ(answer(clip_.read_text()), kNothingOffered);
  const auto files = current_clipboard_files(tools);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "a (1).txt");

  // Someone else copies: our source is cancelled and gives way.
  copy("text/plain;charset=utf-8", "theirs");
  // The cancelled event is handled on the source's own thread, so the change shows up some time
  // after wl-copy returns.
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return !source->owns(); }));
  EXPECT_EQ(answer(clip_.read_text()), "theirs");
  // And it can take the clipboard again afterwards.
  ASSERT_TRUE(write_clipboard_paths(paths, tools));
  EXPECT_EQ(paste("text/uri-list"), encode_uri_list(paths));
}

TEST_F(WaylandClip, LargeOffersAreServedWhole) {
  auto source = WaylandSource::open(sway_->wayland_display());
  ASSERT_TRUE(source) << source.error();
  // 12 MiB are far more than a pipe holds, so the source has to serve them in many partial writes.
  std::string big(12u << 20, '\0');
  // i * 131 alone would repeat every 256 bytes. The i / 4099 term shifts the pattern as it goes,
  // so swapped or repeated blocks change the content even when the size is right.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 4099);
  ASSERT_TRUE((*source)->own({{"image/png", big}}));
  const auto back = paste("image/png");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), big.size());
  // A plain comparison, because EXPECT_EQ would print both strings on failure.
  EXPECT_TRUE(*back == big);
}

TEST_F(WaylandClip, SelectionChangesAreCounted) {
  auto opened = WaylandSource::open(sway_->wayland_display());
  ASSERT_TRUE(opened) << opened.error();
  auto& source = *opened;
  // The count is what tells a real re-copy of unchanged bytes from a clipboard left alone, so
  // the same text copied twice must count twice, and our own write must count too.
  copy("text/plain;charset=utf-8", "same");
  // At least 1 and not exactly 1: the test relies only on the count growing, as one change may be
  // announced more than once.
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return source->change_count() >= 1; }));
  const auto first = source->change_count();
  copy("text/plain;charset=utf-8", "same");
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return source->change_count() > first; }));
  const auto second = source->change_count();
  // Our own write goes through the same selection event, so it must raise the count too.
  ASSERT_TRUE(source->own({{"image/png", "png"}}));
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return source->change_count() > second; }));
}

TEST_F(WaylandClip, MarkerTypesAreListed) {
  copy("x-kde-passwordManagerHint", "secret");
  ASSERT_TRUE(tolvarine_test::wait_until([&] {
    // `types` is a Result around an optional: the first test asks whether the tool run succeeded,
    // the second whether anything is offered.
    const auto types = clip_.targets();
    return types && *types &&
           std::find((*types)->begin(), (*types)->end(), "x-kde-passwordManagerHint") !=
               (*types)->end();
  }));
}

}  // namespace
}  // namespace tolvarine_desktop::platform
