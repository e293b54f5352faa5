// What the scenarios that send files with the application binary share: a file of known bytes,
// a byte comparison, and the toolkit's file chooser of the Send files tab, driven as a user
// drives it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scenarios/app_binary_itest_support.hpp"
#include "support/launcher.hpp"
#include "support/run.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::shell::itest {

inline void write_pattern(const fs::path& path, std::size_t bytes, unsigned seed) {
  std::vector<char> block(1 << 20);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t done = 0; done < bytes; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<char>((i * 31 + done / block.size() * 7 + seed) % 251);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
  }
}

inline bool same_bytes(const fs::path& a, const fs::path& b) {
  return tolvarine_test::run_program({"cmp", "-s", a.string(), b.string()}).exit_code == 0;
}

inline std::string on_display(const std::string& display, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"env", "DISPLAY=" + display};
  full.insert(full.end(), argv.begin(), argv.end());
  const auto done = tolvarine_test::run_program(full, {}, 20s);
  return done.exit_code == 0 ? done.out : "";
}

// Pastes `path` into the open file chooser of `display` and takes it, as a user does. The
// chooser shows its location field from the start (see `prepare_chooser`). The path is offered
// on the clipboard for exactly one paste after a look of ours, so Return goes once the chooser
// has fetched the text (before, it would take the field as it was). Keys sent before the chooser
// took the focus are lost, hence the retries; each key goes with a focus on the chooser in one
// command, which ends at an error before any key when the chooser is gone, so that no retry
// reaches the window under it.
inline bool choose_in_dialog(const std::string& display, const fs::path& path) {
  const auto chooser = [&] {
    const std::string found = on_display(
        display, {"xdotool", "search", "--onlyvisible", "--name", "^Choose files to send$"});
    return found.substr(0, found.find('\n'));
  };
  std::string window;
  if (!tolvarine_test::wait_until([&] { return !(window = chooser()).empty(); }, 90s, 200ms)) {
    ADD_FAILURE() << "no file chooser came up";
    return false;
  }
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Pasted whole, not typed: the field's completion would interleave with typed keys. Three
    // requests: our look, then the chooser's two (the types on offer, then the text).
    auto offer = tolvarine_test::Child::start(
        {.argv = {"sh", "-c",
                  "printf '%s' \"$0\" | exec xclip -quiet -selection clipboard -i -loops 3",
                  path.string()},
         .env = {{"DISPLAY", display}}});
    if (!offer) {
      ADD_FAILURE() << offer.error();
      return false;
    }
    const bool offered = tolvarine_test::wait_until(
        [&] {
          return tolvarine_test::run_program(
                     {"env", "DISPLAY=" + display, "xclip", "-o", "-selection", "clipboard"}, {},
                     5s)
                     .out == path.string();
        },
        10s, 50ms);
    on_display(display, {"xdotool", "windowfocus", "--sync", window, "key", "--clearmodifiers",
                         "ctrl+a", "ctrl+v"});
    // Not fetched: the keys were lost.
    if (!offered || !offer.wait(5s)) continue;
    // The first Return may only take the completion the field offers for the path.
    for (int enter = 0; enter < 3; ++enter) {
      on_display(display, {"xdotool", "windowfocus", "--sync", window, "key", "Return"});
      if (tolvarine_test::wait_until([&] { return chooser().empty(); }, 3s, 100ms)) return true;
    }
  }
  ADD_FAILURE() << "the file chooser did not take the pasted path";
  return false;
}

// For an installation that will open the chooser, before it starts. The chooser opens with its
// location field shown and focused, instead of a field that a key toggles (a second try would
// hide it again). And the chooser leaves the toolkit's own leaks: the location completion's
// strings, and a block of GLib's quark table, which its constructor made and which the table's
// growth drops by design. Only a full unwind shows the leak check they are the toolkit's.
inline void prepare_chooser(Installation& inst) {
  const fs::path settings = inst.config() / "glib-2.0" / "settings";
  fs::create_directories(settings);
  tolvarine_test::write_file(settings / "keyfile",
                             "[org/gtk/settings/file-chooser]\nlocation-mode='filename-entry'\n");
  inst.extra_env["GSETTINGS_BACKEND"] = "keyfile";
  const fs::path leaks = inst.home() / "chooser-leaks.supp";
  tolvarine_test::write_file(leaks, "leak:libgtk-3.so\nleak:dl-init.c\n");
  const char* asan = std::getenv("ASAN_OPTIONS");
  inst.extra_env["ASAN_OPTIONS"] =
      std::string(asan != nullptr ? asan : "") + ":fast_unwind_on_malloc=0";
  inst.extra_env["LSAN_OPTIONS"] = "suppressions=" + leaks.string();
}

}  // namespace tolvarine_desktop::shell::itest
