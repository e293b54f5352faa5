/*
 * Builds the tray icon and its menu, keeps the menu in step with the application's state, and acts
 * on clicks. At the start the icon is made by a job on the application's loop, and start_tray
 * waits for its result before it starts a refresh thread. That thread compares a small signature
 * of history, pause and contacts at intervals and posts a new menu when it differs. A click comes
 * back as the entry's id, passes through a single worker, and is matched to an action by that
 * text, so the ids given when building the menu and those tested on a click must stay the same.
 */
#include "shell/tray.hpp"

#include <charconv>
#include <future>
#include <limits>
#include <memory>
#include <utility>

#include "account_link/service.hpp"
#include "base/log.hpp"
#include "command/worker_pool.hpp"
#include "imaging/imaging.hpp"
#include "shell/app_context.hpp"
#include "shell/gui_app.hpp"
#include "shell/shell_commands.hpp"
#include "shell/shutdown.hpp"
#include "shell/single_instance.hpp"
#include "sync_loop/recent.hpp"

namespace tolvarine_desktop::shell {

using command::WorkerPool;

namespace {

namespace imaging = tolvarine_core::imaging;
namespace gui = platform::gui;
namespace log = tolvarine_core::base::log;
using tolvarine_core::Case;
using tolvarine_core::fail;
using Kind = gui::TrayEntry::Kind;

// The menu builder puts these prefixes before a history id or an address, and the click handler
// recognises them: "clip:42" is history entry 42. "send-other" and "send-none" do not collide with
// "send:" because of the dash.
constexpr std::string_view kClipPrefix = "clip:";
constexpr std::string_view kSendPrefix = "send:";
constexpr std::string_view kPauseId = kTrayPauseId;

// One code point of valid UTF-8 starting at `i`: its value and length. A stray byte counts as
// one character of its own, so a broken preview still gets a bounded label.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length. A byte that cannot start a sequence gets
  // length 1, so callers still move forward.
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 1;
  // A sequence cut off by the end of the text is taken as a single byte, which keeps the loop
  // below from reading past the end.
  if (i + len > s.size()) len = 1;
  if (len == 1) return {b, 1};
  // The mask keeps the value bits of the first byte, 0x0F for length 3. For E2 82 AC that leaves
  // 2, then 0x82 after the second byte and 0x20AC after the third, the euro sign.
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    // When a following byte does not fit, just the first byte is consumed, so the next call looks
    // at the following byte afresh.
    if ((c & 0xC0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The character starts of `s`, and its end.
std::vector<std::size_t> char_starts(std::string_view s) {
  // For n characters the result has n + 1 offsets, the last being the size: a one-byte character
  // followed by a two-byte one gives 0, 1, 3. Empty text gives a single 0, so callers may rely on
  // at least one element.
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size();) {
    out.push_back(i);
    i += decode_at(s, i).second;
  }
  out.push_back(s.size());
  return out;
}

gui::TrayEntry item(std::string id, std::string label, bool enabled = true) {
  gui::TrayEntry e;
  e.id = std::move(id);
  e.label = std::move(label);
  e.enabled = enabled;
  return e;
}

gui::TrayEntry separator() {
  gui::TrayEntry e;
  e.kind = Kind::Separator;
  return e;
}

gui::TrayMenu current_menu(app::AppState& state) {
  const bool paused = state.config.copy().paused;
  // Ids and finished labels are made inside the callback, so the menu holds no reference into the
  // history list.
  const auto clips = state.shared->history.with(
      [](const std::deque<sync_loop::HistoryEntry>& list) { return tray_recent_clips(list); });
  std::vector<std::string> contacts;
  for (auto& c : state.account().contacts().accepted()) contacts.push_back(std::move(c.email));
  return build_tray_menu(paused, clips, contacts);
}

// The history and pause, and how often the contacts were fetched: the list may come newer than
// the count read first, and the next tick then builds it again.
std::pair<std::uint64_t, std::uint64_t> current_signature(app::AppState& state) {
  return {tray_signature(state.shared->history_changes.load(), state.config.copy().paused),
          state.account().contacts().version()};
}

void quick_clip(app::AppState& state, std::uint64_t number) {
  struct Found {
    std::string name;
    std::string mime;
  };
  // The entry is looked up again by id, as the list may have changed since the menu was drawn.
  // Name and type are copied out so that loading the payload and setting the clipboard happen
  // after the history callback has returned.
  const auto found = state.shared->history.with(
      [&](const std::deque<sync_loop::HistoryEntry>& list) -> std::optional<Found> {
        for (const auto& e : list) {
          if (e.id == number) return Found{e.name, e.mime};
        }
        return std::nullopt;
      });
  if (!found) return;  // it left the list after the menu was built
  auto payload =
      clip_sync::load_clip_payload(state.paths(), state.history, state.sync, found->name);
  if (!payload) {
    log::log("error: tray quick-clip: " + payload.error().user_message());
    return;
  }
  auto put = clip_sync::activate_clipboard(state.sync, found->mime, payload->span());
  if (!put) log::log("error: tray quick-clip activation: " + put.error().message);
}

// Acts on clicks one at a time, in order: two quick clicks on pause pause and resume.
class TrayActions {
 public:
  TrayActions(app::AppState& state, GuiApp& app) : state_(state), app_(app) {}

  void clicked(const std::string& id) {
    // Clicks that arrive during shutdown are dropped here, before they are queued.
    if (state_.shell.shutting_down()) return;
    GuiApp* app = &app_;
    app::AppState* state = &state_;
    // The job copies the id and holds pointers to the state and the application, which must
    // therefore outlive the worker.
    actions_.submit([state, app, id] {
      on_tray_entry(*state, *app, id, [app](bool paused) { app->set_tray_paused(paused); });
    });
  }

 private:
  app::AppState& state_;
  GuiApp& app_;
  // One worker is what keeps the order. With two, a second click on pause could read the saved
  // value before the first had changed it.
  WorkerPool actions_{1};
};

}  // namespace

std::string tray_icon_rgba() {
  // Four bytes per pixel, row by row. The zero fill leaves undrawn pixels fully transparent,
  // because their alpha is 0.
  std::string out(static_cast<std::size_t>(kTrayIconSide) * kTrayIconSide * 4, '\0');
  for (int y = 0; y < kTrayIconSide; ++y) {
    for (int x = 0; x < kTrayIconSide; ++x) {
      const bool board = x >= 3 && x <= 28 && y >= 5 && y <= 30;
      const bool clip = x >= 11 && x <= 20 && y >= 2 && y <= 8;
      const bool hole = x >= 13 && x <= 18 && y >= 4 && y <= 6;
      // The hole is cut from both shapes: its rows 5 and 6 also lie inside the board and would be
      // filled if the board alone decided.
      if ((!board && !clip) || hole) continue;
      char* p = out.data() + (static_cast<std::size_t>(y) * kTrayIconSide + x) * 4;
      p[0] = 0x5A;
      p[1] = 0x5A;
      p[2] = 0x5F;
      p[3] = static_cast<char>(0xFF);
    }
  }
  return out;
}

std::string tray_clip_label(std::string_view preview) {
  std::string text(preview);
  // Replacing single bytes is fine in UTF-8, where these three values do not occur inside a longer
  // character.
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  const auto starts = char_starts(text);
  std::size_t first = 0;
  // From here first and last index characters, not bytes. Two spaces, "hi" and one space give
  // offsets 0 to 5; trimming leaves first at 2 and last at 4, so two characters remain.
  std::size_t last = starts.size() - 1;  // index of the end
  while (first < last && is_space(decode_at(text, starts[first]).first)) ++first;
  while (last > first && is_space(decode_at(text, starts[last - 1]).first)) --last;
  // Empty text and text of nothing but white space both end here, so an entry is not left without
  // a visible label.
  if (first == last) return "(clip)";
  const std::size_t count = last - first;
  const std::size_t keep = std::min(count, kTrayLabelChars);
  // The offset at first + keep exists even when nothing is cut, because the list of starts
  // includes the end. Cutting at a start keeps multi-byte characters whole, and the dots come on
  // top of the limit.
  std::string label = text.substr(starts[first], starts[first + keep] - starts[first]);
  if (count > kTrayLabelChars) label += "...";
  return label;
}

std::vector<TrayClip> tray_recent_clips(const std::deque<sync_loop::HistoryEntry>& history) {
  std::vector<TrayClip> out;
  for (const auto& e : history) {
    // The size is that of the result, so entries skipped for their type do not use up a place.
    if (out.size() == kTrayClips) break;
    if (e.mime != sync_loop::kMimeText && e.mime != sync_loop::kMimePng) continue;
    out.push_back(TrayClip{e.id, tray_clip_label(e.preview)});
  }
  return out;
}

gui::TrayMenu build_tray_menu(bool paused, const std::vector<TrayClip>& clips,
                              const std::vector<std::string>& contacts) {
  gui::TrayEntry send;
  send.kind = Kind::Submenu;
  send.label = "Send files...";
  for (const auto& email : contacts)
    send.children.push_back(item(std::string(kSendPrefix) + email, email));
  // The placeholder is disabled, and its id has no action in on_tray_entry either.
  if (contacts.empty()) send.children.push_back(item("send-none", "No contacts yet", false));
  send.children.push_back(separator());
  send.children.push_back(item("send-other", "Send to someone else..."));

  gui::TrayMenu menu;
  menu.push_back(item("version", "Tolvarine v" + std::string(kAppVersion), false));
  menu.push_back(item("open", "Open Tolvarine"));
  menu.push_back(std::move(send));
  menu.push_back(item("settings", "Settings"));
  menu.push_back(item("troubleshoot", "Troubleshoot Tolvarine"));
  menu.push_back(item("about", "About Tolvarine"));
  // Without clips the heading and its separator are left out together.
  if (!clips.empty()) {
    menu.push_back(separator());
    menu.push_back(item("recent-clips", "Recent clips", false));
    for (const auto& c : clips) {
      menu.push_back(item(std::string(kClipPrefix) + std::to_string(c.id), c.label));
    }
  }
  menu.push_back(separator());
  gui::TrayEntry pause = item(std::string(kPauseId), "Pause clipboard syncing");
  pause.kind = Kind::Check;
  pause.checked = paused;
  menu.push_back(std::move(pause));
  menu.push_back(item("quit", "Quit Tolvarine"));
  return menu;
}

std::uint64_t tray_signature(std::uint64_t history_rev, bool paused) {
  // The lowest bit holds the pause state and the rest the history count: count 5 gives 11 when
  // paused and 10 when not, so a change in either changes the result.
  return (history_rev << 1) | (paused ? 1u : 0u);
}

std::optional<std::uint64_t> tray_clip_number(std::string_view entry_id) {
  if (!entry_id.starts_with(kClipPrefix)) return std::nullopt;
  std::string_view digits = entry_id.substr(kClipPrefix.size());
  // std::from_chars does not accept a leading plus, so one is removed first: "clip:+42" and
  // "clip:42" both give 42.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole rest must be a number that fits: "clip:4x", "clip:-1" and a value beyond 64 bits
  // give none.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

void on_tray_entry(app::AppState& state, command::AppHandle& app, std::string_view entry_id,
                   const clip_sync::PauseItem& mark) {
  struct Tab {
    std::string_view id;
    std::string_view tab;
  };
  // The id and the tab name can differ: "troubleshoot" opens the help tab and "send-other" the
  // files tab.
  static constexpr Tab kTabs[] = {{"settings", "settings"},
                                  {"about", "about"},
                                  {"troubleshoot", "help"},
                                  {"send-other", "files"}};
  if (entry_id == "open") {
    app.show_window(command::kMainWindow);
    return;
  }
  for (const Tab& t : kTabs) {
    if (entry_id == t.id) {
      show_main_window_tab(state.shell, app, t.tab);
      return;
    }
  }
  if (entry_id == kPauseId) {
    // The new state is the opposite of the saved one, not of the mark in the menu, so a mark that
    // is out of step cannot reverse the action.
    const bool paused = state.config.copy().paused;
    auto done = clip_sync::set_paused(state.config, state.sync, !paused, mark);
    if (!done) {
      log::log("error: pause toggle: " + done.error().message);
      // The menu flipped its own mark on the click: show what is saved again.
      if (mark) mark(state.config.copy().paused);
    }
    return;
  }
  if (entry_id == "quit") {
    quit_app(state, app);
    return;
  }
  if (entry_id.starts_with(kSendPrefix)) {
    // Sending to a contact needs the account service, which this build does not have; the
    // window is where the user goes on from.
    app.show_window(command::kMainWindow);
    return;
  }
  // Ids that matched nothing above and carry no clip number, such as "version", end here without
  // effect.
  if (const auto number = tray_clip_number(entry_id)) quick_clip(state, *number);
}

// This blocks until the application's loop has run the posted job, so it must be called from
// another thread than the loop's, and the loop has to be running or about to run.
Result<void> start_tray(app::AppState& state, GuiApp& app, ShellThreads& threads) {
  TVR_TRY(const std::filesystem::path runtime, private_runtime_dir(state.paths().runtime_dir));
  auto png = imaging::rgba_to_png(kTrayIconSide, kTrayIconSide, tray_icon_rgba());
  if (!png) return fail(png.error());
  gui::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.title = std::string(kTrayTitle);
  spec.icon_png = std::move(*png);
  spec.icon_dir = runtime / "tray";

  auto actions = std::make_shared<TrayActions>(state, app);
  // The tray's click callback gets a weak reference, so the icon does not keep the worker alive; a
  // click after the actions are gone does nothing.
  std::weak_ptr<TrayActions> weak = actions;
  auto made = std::make_shared<std::promise<Result<void>>>();
  auto answer = made->get_future();
  const bool posted =
      app.post([&app, made, spec = std::move(spec), menu = current_menu(state), weak] {
        auto tray = gui::TrayIndicator::create(spec, menu, [weak](const std::string& id) {
          if (auto a = weak.lock()) a->clicked(id);
        });
        if (!tray) {
          made->set_value(fail(tray.error()));
          return;
        }
        app.set_tray_ui(std::move(*tray));
        made->set_value({});
      });
  if (!posted) return fail(Case::Platform, "the application is closing");
  Result<void> built = fail(Case::Platform, "the application is closing");
  try {
    built = answer.get();
  } catch (const std::future_error&) {
    // The loop ended with the job unrun.
  }
  if (!built) return built;

  // The refresh owns the actions: once it ends (at shutdown) clicks are no longer acted on.
  return threads.start("tray-refresh", [&state, &app, actions](const StopSignal& stop) {
    // Empty at first, so the first tick posts a menu whatever the signature is. That picks up
    // changes made since the first menu was built.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> last;
    while (stop.wait_for(kTrayRefreshPeriod)) {
      if (state.shell.shutting_down()) return;
      const auto now = current_signature(state);
      if (now == last) continue;
      last = now;
      // The menu is built on this thread and handed to the loop, where the icon is looked up by
      // its id, as it may be gone by the time the job runs.
      app.post([&app, menu = current_menu(state)] {
        auto* tray = app.tray_ui(kTrayId);
        if (tray == nullptr) return;
        if (auto replaced = tray->set_menu(menu); !replaced) {
          log::debug("tray: the menu was kept: " + replaced.error().user_message());
        }
      });
    }
  });
}

}  // namespace tolvarine_desktop::shell
