/*
 * Checks the tray in two halves. The pure functions for labels, recent clips, menu, ids, signature
 * and icon run over tables of inputs and are compared with whole expected values. The fixture then
 * calls the click handler directly on the test's thread, against an application state with a
 * temporary home and an in-memory vault, so the effects can be read as soon as the call returns:
 * requests recorded by the application handle, check marks collected by a callback, the settings
 * in memory and as saved, and the log. The last test reaches the same pause setting through the
 * command router.
 */
#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "command/router.hpp"
#include "settings/config_file.hpp"
#include "shell/app_commands.hpp"
#include "shell/app_context.hpp"
#include "shell/shell_test_support.hpp"
#include "support/desktop/app_world.hpp"
#include "support/desktop/config.hpp"
#include "support/log_capture.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_desktop::shell {
namespace {

using platform::gui::TrayEntry;
using Kind = TrayEntry::Kind;

// `n` counts copies of `s`, not bytes, so a multi-byte character repeated 44 times is 44
// characters but 88 or 176 bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The rows fix the order of the steps: white space becomes spaces, the ends are trimmed, and only
// then are characters counted. Three spaces, 44 letters and three spaces make 50 characters, yet
// nothing is cut and no "..." is added. The dots come on top of the 44, so a cut label has 47
// characters.
TEST(TrayLabel, PreviewsBecomeBoundedOneLineLabels) {
  struct Case {
    const char* name;
    std::string preview;
    std::string label;
  } cases[] = {
      {"44 characters stay whole", repeat("a", 44), repeat("a", 44)},
      {"45 characters are cut to 44", repeat("a", 45), repeat("a", 44) + "..."},
      {"characters, not bytes", repeat("\xC3\xA9", 45), repeat("\xC3\xA9", 44) + "..."},
      {"four-byte characters", repeat("\xF0\x9F\x93\x8B", 44), repeat("\xF0\x9F\x93\x8B", 44)},
      {"tab and line feed are one space each", "one\t\ntwo", "one  two"},
      {"carriage returns too", "a\r\nb", "a  b"},
      {"trimmed at both ends", "  \n padded \t ", "padded"},
      {"the cut counts after the trim", "   " + repeat("b", 44) + "   ", repeat("b", 44)},
      {"wide spaces are trimmed too", "\xE3\x80\x80wide\xC2\xA0", "wide"},
      {"only white space", " \n\r\t ", "(clip)"},
      {"empty", "", "(clip)"},
      {"markup is text", "<b>x</b>", "<b>x</b>"},
      {"underscores are text", "snake_case", "snake_case"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tray_clip_label(c.preview), c.label);
  }
}

sync_loop::HistoryEntry entry(std::uint64_t id, std::string mime, std::string preview) {
  sync_loop::HistoryEntry e;
  e.id = id;
  e.mime = std::move(mime);
  e.preview = std::move(preview);
  return e;
}

// The history holds twelve entries: 100, 0, 1, 101, 2 and so on up to 9. The file list and the
// HTML clip are passed over without using up a place, so the result is 0 to 7, and 8 and 9 fall
// beyond the limit. Clip 3 is an image and must keep its place among the texts.
TEST(TrayRecentClips, TheFirstEightTextAndImageClipsInListOrder) {
  std::deque<sync_loop::HistoryEntry> history;
  history.push_back(entry(100, "application/x-file-list", "files"));
  for (std::uint64_t i = 0; i < 10; ++i) {
    history.push_back(entry(i, i == 3 ? "image/png" : "text/plain", "clip " + std::to_string(i)));
    if (i == 1) history.push_back(entry(101, "text/html", "<p>"));
  }
  const auto clips = tray_recent_clips(history);
  ASSERT_EQ(clips.size(), kTrayClips);
  // Ids were handed out in list order, so the index serves as the expected id and label at once.
  for (std::uint64_t i = 0; i < kTrayClips; ++i) {
    EXPECT_EQ(clips[i], (TrayClip{i, "clip " + std::to_string(i)}));
  }
  EXPECT_TRUE(tray_recent_clips({}).empty());
}

// The menu as kind/id/label/enabled lines, so a mismatch shows where.
std::vector<std::string> lines(const platform::gui::TrayMenu& menu,
                               const std::string& indent = "") {
  std::vector<std::string> out;
  for (const auto& e : menu) {
    std::string kind = e.kind == Kind::Separator ? "sep"
                       : e.kind == Kind::Submenu ? "sub"
                       : e.kind == Kind::Check   ? (e.checked ? "[x]" : "[ ]")
                                                 : "item";
    // An empty id or label still leaves its space, which is why a separator reads "sep" with two
    // trailing spaces and the submenu, having no id, has two spaces before its label.
    out.push_back(indent + kind + " " + e.id + " " + e.label + (e.enabled ? "" : " (off)"));
    for (const auto& l : lines(e.children, indent + "  ")) out.push_back(l);
  }
  return out;
}

// Whole menus are compared, so order, separators and disabled entries count as well as labels. The
// second contact already begins with "send:" and gets the prefix once more, so removing one prefix
// gives back the exact address.
TEST(TrayMenu, FollowsItsInputs) {
  const std::string version = "item version Tolvarine v" + std::string(kAppVersion) + " (off)";
  struct Case {
    const char* name;
    bool paused;
    std::vector<TrayClip> clips;
    std::vector<std::string> contacts;
    std::vector<std::string> expected;
  } cases[] = {
      {"nothing recent, no contacts",
       false,
       {},
       {},
       {version, "item open Open Tolvarine", "sub  Send files...",
        "  item send-none No contacts yet (off)", "  sep  ",
        "  item send-other Send to someone else...", "item settings Settings",
        "item troubleshoot Troubleshoot Tolvarine", "item about About Tolvarine", "sep  ",
        "[ ] pause Pause clipboard syncing", "item quit Quit Tolvarine"}},
      {"clips, contacts, paused",
       true,
       {{7, "seven"}, {3, "<b>x</b>"}},
       {"a@example.org", "send:b@example.org"},
       {version, "item open Open Tolvarine", "sub  Send files...",
        "  item send:a@example.org a@example.org",
        "  item send:send:b@example.org send:b@example.org", "  sep  ",
        "  item send-other Send to someone else...", "item settings Settings",
        "item troubleshoot Troubleshoot Tolvarine", "item about About Tolvarine", "sep  ",
        "item recent-clips Recent clips (off)", "item clip:7 seven", "item clip:3 <b>x</b>",
        "sep  ", "[x] pause Pause clipboard syncing", "item quit Quit Tolvarine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines(build_tray_menu(c.paused, c.clips, c.contacts)), c.expected);
  }
}

// The largest 64-bit number, 18446744073709551615, is accepted and the next one up gives nothing
// instead of wrapping to 0. The prefix must stand at the start of the id: "send:clip:42" belongs
// to a contact and must not be taken for clip 42.
TEST(TrayMenu, ClipNumbersOfEntryIds) {
  struct Case {
    const char* id;
    std::optional<std::uint64_t> number;
  } cases[] = {
      {"clip:42", 42},
      {"clip:+42", 42},
      {"clip:0", 0},
      {"clip:18446744073709551615", 18446744073709551615ull},
      {"clip:18446744073709551616", std::nullopt},
      {"clip:", std::nullopt},
      {"clip:+", std::nullopt},
      {"clip:-1", std::nullopt},
      {"clip:++1", std::nullopt},
      {"clip:4 2", std::nullopt},
      {"clip:42x", std::nullopt},
      {"send:clip:42", std::nullopt},
      {"pause", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(tray_clip_number(c.id), c.number);
  }
}

// Shifting left by one frees the lowest bit for the pause: revision 5 gives 10 while running and
// 11 while paused, and revision 6 gives 12, so neither input can imitate the other.
TEST(TrayMenu, TheSignatureChangesWithEachInput) {
  const std::uint64_t base = tray_signature(5, false);
  EXPECT_EQ(base, 10ull);
  EXPECT_NE(tray_signature(6, false), base);
  EXPECT_EQ(tray_signature(5, true), base | 1);
  // The counter wraps: the highest history bit falls off rather than overflow.
  EXPECT_EQ(tray_signature(~0ull, false), ~0ull << 1);
}

// The probed pixels sit on both sides of the edges. The board covers columns 3 to 28 and rows 5 to
// 30, the clip columns 11 to 20 and rows 2 to 4, and the hole columns 13 to 18 and rows 4 to 6, so
// the hole takes one row from the clip and two from the board.
TEST(TrayIcon, AGreyClipboardWithAHoleInItsClip) {
  const std::string rgba = tray_icon_rgba();
  ASSERT_EQ(rgba.size(), 4096u);
  // Rows follow one another without padding, four bytes to a pixel: (3, 5) starts at byte (5 * 32
  // + 3) * 4 = 652.
  auto pixel = [&](int x, int y) { return rgba.substr((y * 32 + x) * 4, 4); };
  const std::string grey("\x5A\x5A\x5F\xFF", 4);
  const std::string clear(4, '\0');
  struct Case {
    int x, y;
    bool grey;
  } cases[] = {
      {0, 0, false},  {3, 5, true},  {28, 30, true}, {2, 5, false}, {29, 30, false}, {3, 31, false},
      {11, 2, true},  {20, 2, true}, {10, 2, false}, {15, 3, true}, {13, 4, false},  {18, 6, false},
      {15, 5, false}, {12, 5, true}, {19, 6, true},  {15, 7, true}, {4, 4, false},   {21, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(pixel(c.x, c.y), c.grey ? grey : clear);
  }
  std::size_t greys = 0;
  for (int i = 0; i < 1024; ++i) greys += rgba.substr(i * 4, 4) == grey;
  // Board 26 x 26, the clip's 10 x 3 rows above it, less its 6 x 3 hole.
  EXPECT_EQ(greys, 676u + 30u - 18u);
  // The grey has no zero byte, so zero bytes divided by four count the clear pixels. 688 grey and
  // 336 clear ones make 1024, which leaves no room for a third colour.
  EXPECT_EQ(greys + static_cast<std::size_t>(std::count(rgba.begin(), rgba.end(), '\0')) / 4,
            1024u);
}

// The vault and the temporary home are declared before the state, so they exist when the
// constructor body builds it and are destroyed after it.
class TrayEntryTest : public ::testing::Test {
 protected:
  TrayEntryTest() {
    app::AppWorld world = tolvarine_test::app_world(vault_);
    state_ = std::make_unique<app::AppState>(settings::AppConfig{}, std::move(world));
  }
  void click(std::string_view id) {
    on_tray_entry(*state_, app_, id, [this](bool on) { marks_.push_back(on); });
  }
  // Loads the settings again instead of asking the state, so a test can tell a saved pause from
  // one that changed only in memory. A failed load fails the test and returns false without
  // touching the empty result.
  bool saved_paused() {
    auto loaded = settings::testing::load_or_create();
    EXPECT_TRUE(loaded);
    return loaded && loaded->paused;
  }

  tolvarine_test::LogCapture log_;
  tolvarine_test::TempHome home_;
  tolvarine_test::MemoryVault vault_;
  std::unique_ptr<app::AppState> state_;
  testing::RecordingApp app_;
  std::vector<bool> marks_;
};

TEST_F(TrayEntryTest, WindowEntriesOpenTheMainWindowAtTheirTab) {
  struct Case {
    const char* id;
    std::optional<std::string> tab;
  } cases[] = {
      {"open", std::nullopt},   {"settings", "settings"}, {"about", "about"},
      {"troubleshoot", "help"}, {"send-other", "files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The record of requests keeps growing over the rows, so only what was added after this point
    // is compared. Clearing the pending tab keeps one row's tab from passing for the next one's.
    const std::size_t before = app_.what().size();
    state_->shell.set_pending_tab(std::nullopt);
    click(c.id);
    const auto what = app_.what();
    EXPECT_EQ(
        std::vector<std::string>(what.begin() + static_cast<std::ptrdiff_t>(before), what.end()),
        (std::vector<std::string>{"show main"}));
    EXPECT_EQ(state_->shell.pending_tab(), c.tab);
  }
}

// Clip 5 is in the history, so "clip:6" is a valid number that finds no clip, while "clip:x5" is
// no number at all. "pausex" and "Quit" show that ids match whole and by case.
TEST_F(TrayEntryTest, OtherIdsDoNothing) {
  state_->shared->history.with([](auto& list) { list.push_back(entry(5, "text/plain", "five")); });
  for (const char* id : {"version", "recent-clips", "send-none", "", "clip:", "clip:+", "clip:6",
                         "clip:x5", "pausex", "Quit"}) {
    SCOPED_TRACE(id);
    click(id);
  }
  EXPECT_TRUE(app_.what().empty());
  EXPECT_TRUE(marks_.empty());
  EXPECT_EQ(log_.count("error:"), 0u) << log_.text();
  EXPECT_FALSE(state_->config.copy().paused);
}

TEST_F(TrayEntryTest, PauseTogglesTheSavedSettingAndTheMark) {
  click("pause");
  EXPECT_TRUE(state_->config.copy().paused);
  EXPECT_TRUE(saved_paused());
  click("pause");
  EXPECT_FALSE(state_->config.copy().paused);
  EXPECT_FALSE(saved_paused());
  EXPECT_EQ(marks_, (std::vector<bool>{true, false}));
}

// The callback runs even though the save failed, and is given the saved value, false. Without that
// call the check item could go on showing a pause that never took effect.
TEST_F(TrayEntryTest, AFailedPauseIsLoggedAndTheMarkShowsWhatIsSaved) {
  state_->set_config_faults({2, 0});
  click("pause");
  EXPECT_FALSE(state_->config.copy().paused);
  EXPECT_EQ(log_.count("error: pause toggle: "), 1u) << log_.text();
  EXPECT_EQ(marks_, (std::vector<bool>{false}));
}

// The plus sign is accepted and the number finds clip 42, so the click gets past the lookup and
// fails only when the clip is to be opened. That is what separates this case from an unknown id,
// which logs nothing.
TEST_F(TrayEntryTest, AClipThatCannotBeOpenedIsLogged) {
  state_->shared->history.with([](auto& list) {
    auto e = entry(42, "text/plain", "forty-two");
    e.name = "c42.clip";
    list.push_back(e);
  });
  // Sync is not running, so there are no keys to open the clip with.
  click("clip:+42");
  EXPECT_EQ(log_.count("error: tray quick-clip: Sync is not running."), 1u) << log_.text();
  EXPECT_TRUE(app_.what().empty());
}

TEST_F(TrayEntryTest, QuitEndsTheApplicationAsThePageQuitDoes) {
  click("quit");
  EXPECT_TRUE(state_->shell.shutting_down());
  // The whole list is compared, so the order is fixed too: the tray icon is removed before the
  // exit with code 0 is requested.
  EXPECT_EQ(app_.what(), (std::vector<std::string>{"post", "remove tray", "exit 0"}));
}

// Here the mark moves through the application handle, not through the callback given to a click.
// The third call fails to save, so the record must still end with the second call's "tray
// resumed".
TEST_F(TrayEntryTest, APauseFromTheMainWindowMovesTheTrayMarkOnlyWhenSaved) {
  command::WorkerPool pool(1);
  command::Router router(shell::app_commands(), state_->services(), pool, app_);
  auto call = [&](std::string_view args) {
    // The promise is shared because the callback may still be returning from `set_value` on the
    // worker when this lambda has its answer and leaves.
    auto answered = std::make_shared<std::promise<command::Reply>>();
    auto reply = answered->get_future();
    EXPECT_TRUE(router.invoke(command::kMainWindow, "set_paused", args,
                              [answered](command::Reply r) { answered->set_value(std::move(r)); }));
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return reply.get().ok;
  };
  EXPECT_TRUE(call(R"({"paused": true})"));
  EXPECT_TRUE(call(R"({"paused": false})"));
  state_->set_config_faults({2, 0});
  EXPECT_FALSE(call(R"({"paused": true})"));
  EXPECT_EQ(app_.what(), (std::vector<std::string>{"tray paused", "tray resumed"}));
}

}  // namespace
}  // namespace tolvarine_desktop::shell
