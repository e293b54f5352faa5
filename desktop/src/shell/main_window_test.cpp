/*
 * Checks the window placement rule, the monitor order, the drag events and the saved window
 * states. The pure functions run over tables of named cases, with SCOPED_TRACE putting the case's
 * name into a failure message. The window states go through a real file in a temporary directory,
 * first saved and loaded back, then overwritten with damaged text to see how many entries survive.
 */
#include "shell/main_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/strict_json.hpp"
#include "shell/window_state.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::shell {
namespace {

using tolvarine_core::base::Json;

TEST(MainWindow, AWindowOffEveryScreenIsCentredOnTheFirst) {
  const Rect primary{0, 0, 1920, 1050};  // a panel takes the bottom 30 px
  const Rect right{1920, 0, 1280, 1024};
  struct Case {
    const char* name;
    Rect window;
    std::vector<Rect> monitors;
    std::optional<Rect> moved;
  };
  // On the 1920 by 1050 primary a 460 by 760 window is centred at (1920 - 460) / 2 = 730 and (1050
  // - 760) / 2 = 145. A left edge of 1919 still overlaps because 1919 < 1920, while 1920 does not,
  // as the comparison is strict. A size of 2500 by 1200 is cut to the monitor's own, which leaves
  // an offset of 0.
  const std::vector<Case> cases = {
      {"on the primary", {100, 100, 460, 760}, {primary, right}, std::nullopt},
      {"on the second monitor", {2000, 50, 460, 760}, {primary, right}, std::nullopt},
      {"one pixel on screen is enough", {1919, 1049, 460, 760}, {primary}, std::nullopt},
      {"touching the edge is not on screen",
       {1920, 0, 460, 760},
       {primary},
       Rect{730, 145, 460, 760}},
      {"where a removed monitor was",
       {3500, 200, 460, 760},
       {primary, right},
       Rect{730, 145, 460, 760}},
      {"above every screen", {100, -900, 460, 760}, {primary}, Rect{730, 145, 460, 760}},
      {"larger than the screen", {-5000, 0, 2500, 1200}, {primary}, Rect{0, 0, 1920, 1050}},
      {"a window of no size", {100, 100, 0, 0}, {primary}, Rect{960, 525, 0, 0}},
      {"a monitor of no size is no screen",
       {3000, 3000, 460, 760},
       {primary, Rect{3000, 3000, 0, 0}},
       Rect{730, 145, 460, 760}},
      {"already centred after the fix", {730, 145, 460, 760}, {primary}, std::nullopt},
      {"edges near the end of the range",
       {std::numeric_limits<std::int32_t>::max() - 10, 0, 460, 760},
       {primary},
       Rect{730, 145, 460, 760}},
      {"no monitor known", {5000, 5000, 460, 760}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offscreen_correction(c.window, c.monitors), c.moved);
  }
}

// With b as primary, a follows and b is not listed twice. Without a primary the given order
// stands, and the second a is dropped.
TEST(MainWindow, MonitorListPutsThePrimaryFirstAndEachOnce) {
  const Rect a{0, 0, 1920, 1080}, b{1920, 0, 1280, 1024};
  EXPECT_EQ(monitor_list(b, {a, b}), (std::vector<Rect>{b, a}));
  EXPECT_EQ(monitor_list(std::nullopt, {a, b, a}), (std::vector<Rect>{a, b}));
  EXPECT_TRUE(monitor_list(std::nullopt, {}).empty());
}

TEST(MainWindow, DragEventsAsThePageReceivesThem) {
  const double nan = std::nan("");
  struct Case {
    DragEvent event;
    std::string_view name;
    Json payload;
  };
  // The expected coordinates are written as doubles, the type the event holds, since the payloads
  // are compared as text. Only the NaN turns into null; the y beside it is still sent.
  const std::vector<Case> cases = {
      {{DragEvent::Kind::Enter, 10.5, 20, {}},
       "tvr://drag-enter",
       Json{{"position", {{"x", 10.5}, {"y", 20.0}}}}},
      {{DragEvent::Kind::Over, nan, 3, {}},
       "tvr://drag-over",
       Json{{"position", {{"x", nullptr}, {"y", 3.0}}}}},
      {{DragEvent::Kind::Drop, 1, 2, {"/home/u/a b.txt", "/tmp/c"}},
       "tvr://drag-drop",
       Json{{"paths", {"/home/u/a b.txt", "/tmp/c"}}, {"position", {{"x", 1.0}, {"y", 2.0}}}}},
      {{DragEvent::Kind::Leave, 0, 0, {}}, "tvr://drag-leave", Json(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(drag_event_name(c.event.kind), c.name);
    // Compared as text: the key order is part of what the page is sent.
    EXPECT_EQ(drag_event_payload(c.event).dump(), c.payload.dump());
  }
}

TEST(WindowState, KeepsEachWindowAndIgnoresWhatDoesNotRead) {
  tolvarine_test::TempDir dir;
  const auto path = dir / "window-state.json";
  EXPECT_TRUE(load_window_states(path).empty());  // no file yet

  // The values include a negative position, as on a monitor left of the primary, and both states
  // of the maximized flag, so the round trip has to keep each of them.
  WindowStates states;
  states["main"] = SavedWindow{-40, 30, 500, 800, false};
  states["other"] = SavedWindow{0, 0, 10, 10, true};
  ASSERT_TRUE(save_window_states(path, states));
  EXPECT_EQ(load_window_states(path), states);

  struct Case {
    const char* name;
    std::string text;
    std::size_t kept;
  };
  // Text that is not a JSON object gives an empty result, but a bad entry costs only itself: main
  // stays when bad lacks its other fields. The large x is 2 to the power of 32, which would turn
  // into 0 if it were cut to 32 bits instead of refused.
  const std::vector<Case> cases = {
      {"not JSON", "{\"main\": ", 0},
      {"not an object", "[1]", 0},
      {"one bad entry", R"({"main": {"x": 1, "y": 2, "width": 3, "height": 4, "maximized": false},
                            "bad": {"x": 1}})",
       1},
      {"a position beyond 32 bits", R"({"main": {"x": 4294967296, "y": 2, "width": 3,
                                        "height": 4, "maximized": false}})",
       0},
      {"a negative size", R"({"main": {"x": 1, "y": 2, "width": -3, "height": 4,
                              "maximized": false}})",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tolvarine_test::write_file(path, c.text);
    EXPECT_EQ(load_window_states(path).size(), c.kept);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::shell
