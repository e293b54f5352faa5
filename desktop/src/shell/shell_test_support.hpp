// The application as the shell's tests see it: every request is recorded with the thread that
// made it, dialogs answer what the test scripted, and the opener can be made to fail; nothing is
// ever opened or shown for real. Any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/strict_json.hpp"
#include "command/app_handle.hpp"

namespace tolvarine_desktop::shell::testing {

using tolvarine_core::Result;

// One mutex guards both the record and the scripted answers. Most overrides first call `note`,
// which locks and unlocks it, and then lock it again to read their answer, so another thread may
// change the script between the two steps.
class RecordingApp final : public command::AppHandle {
 public:
  struct Request {
    std::string what;  // "show main", "hide picker", "exit 0", "open <url>", "emit <name>", ...
    std::thread::id thread;
  };

  void exit(int code) override { note("exit " + std::to_string(code)); }
  // Runs the job at once on the calling thread, before returning, so whatever the job requests is
  // recorded right after "post": `begin_shutdown` gives "post", "remove tray". After `close_loop`
  // it returns false, records nothing and drops the job unrun.
  bool post(std::function<void()> job) override {
    {
      // The lock must end with this block: `note` and the job's own requests lock the same
      // non-recursive mutex and would deadlock.
      std::lock_guard lock(mu_);
      if (loop_closed_) return false;
    }
    note("post");
    job();
    return true;
  }
  void show_window(std::string_view label) override { note("show " + std::string(label)); }
  void hide_window(std::string_view label) override { note("hide " + std::string(label)); }
  void focus_window(std::string_view label) override { note("focus " + std::string(label)); }
  // A query, not a request: it leaves no entry, so it never shows up in `what()`.
  bool main_window_open() override {
    std::lock_guard lock(mu_);
    return main_open_;
  }
  void remove_tray_icon() override { note("remove tray"); }
  void set_tray_paused(bool paused) override { note(paused ? "tray paused" : "tray resumed"); }
  // The attempt is recorded even when the scripted error makes it fail.
  Result<void> register_hotkey(std::string_view accelerator) override {
    note("register hotkey " + std::string(accelerator));
    std::lock_guard lock(mu_);
    if (hotkey_error_) return tolvarine_core::fail(*hotkey_error_);
    return {};
  }
  void unregister_hotkey(std::string_view accelerator) override {
    note("unregister hotkey " + std::string(accelerator));
  }
  Result<void> open_url(std::string_view url) override {
    note("open " + std::string(url));
    std::lock_guard lock(mu_);
    if (opener_error_) return tolvarine_core::fail(*opener_error_);
    return {};
  }
  // Recorded as "open <path>", just like a URL, and subject to the same scripted opener error.
  Result<void> open_path(const std::filesystem::path& path) override {
    return open_url(path.string());
  }
  // Recorded as "reveal <path>"; nothing is started.
  Result<void> reveal_path(const std::filesystem::path& path) override {
    note("reveal " + path.string());
    std::lock_guard lock(mu_);
    if (opener_error_) return tolvarine_core::fail(*opener_error_);
    return {};
  }
  // Only the title is recorded; the text and the buttons are ignored.
  Result<bool> message_dialog(std::string_view title, std::string_view,
                              command::DialogButtons) override {
    note("dialog " + std::string(title));
    std::lock_guard lock(mu_);
    return dialog_answer_;
  }
  // `pick_folder`, `pick_file` and `save_file` share one scripted answer, which is copied out and
  // stays in force for later calls.
  Result<std::optional<command::ChosenLocation>> pick_folder() override {
    note("pick folder");
    std::lock_guard lock(mu_);
    return picked_;
  }
  Result<std::optional<command::ChosenLocation>> pick_file() override {
    note("pick file");
    std::lock_guard lock(mu_);
    return picked_;
  }
  Result<std::optional<std::vector<command::ChosenLocation>>> pick_files() override {
    note("pick files");
    std::lock_guard lock(mu_);
    return picked_many_;
  }
  Result<std::optional<command::ChosenLocation>> save_file(const command::SaveRequest&) override {
    note("save file");
    std::lock_guard lock(mu_);
    return picked_;
  }
  // The name goes into the request list and the payload into the event list under two separate
  // locks, so emits from several threads may be ordered differently in the two lists.
  void emit(std::string_view event, const tolvarine_core::base::Json& payload) override {
    note("emit " + std::string(event));
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
  }

  // Scripting.
  void set_main_open(bool open) {
    std::lock_guard lock(mu_);
    main_open_ = open;
  }
  // Cannot be undone: from here on `post` refuses every job.
  void close_loop() {
    std::lock_guard lock(mu_);
    loop_closed_ = true;
  }
  // Fails `open_url`, `open_path` and `reveal_path` from now on; a later call can replace the
  // error but not clear it.
  void fail_opener(tolvarine_core::Error error) {
    std::lock_guard lock(mu_);
    opener_error_ = std::move(error);
  }
  // Every later registration fails with `error`; nothing: they succeed again.
  void fail_hotkeys(std::optional<tolvarine_core::Error> error) {
    std::lock_guard lock(mu_);
    hotkey_error_ = std::move(error);
  }
  void answer_dialogs(Result<bool> answer) {
    std::lock_guard lock(mu_);
    dialog_answer_ = std::move(answer);
  }
  void pick(Result<std::optional<command::ChosenLocation>> choice) {
    std::lock_guard lock(mu_);
    picked_ = std::move(choice);
  }

  void pick_many(Result<std::optional<std::vector<command::ChosenLocation>>> choice) {
    std::lock_guard lock(mu_);
    picked_many_ = std::move(choice);
  }

  // What happened, in order.
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Must not lock here: `requests()` takes the lock itself and returns a copy to walk.
  std::vector<std::string> what() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.what);
    return out;
  }
  std::vector<std::pair<std::string, tolvarine_core::base::Json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Call it without holding `mu_`. The thread id is that of the caller, which for a posted job is
  // the thread that called `post`.
  void note(std::string what) {
    std::lock_guard lock(mu_);
    requests_.push_back(Request{std::move(what), std::this_thread::get_id()});
  }

  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<std::pair<std::string, tolvarine_core::base::Json>> events_;
  bool main_open_ = false;
  bool loop_closed_ = false;
  std::optional<tolvarine_core::Error> opener_error_;
  std::optional<tolvarine_core::Error> hotkey_error_;
  // Unscripted, a dialog answers false and the pickers below succeed with an empty choice, which
  // is not an error.
  Result<bool> dialog_answer_ = false;
  Result<std::optional<command::ChosenLocation>> picked_ = std::optional<command::ChosenLocation>();
  Result<std::optional<std::vector<command::ChosenLocation>>> picked_many_ =
      std::optional<std::vector<command::ChosenLocation>>();
};

}  // namespace tolvarine_desktop::shell::testing
