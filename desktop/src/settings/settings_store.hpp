// The settings record of this process and the only writer of config.json. A commit runs its
// change on a copy under the save lock, writes the copy atomically and only then publishes it;
// readers take the published record under a short lock of its own, so they never wait for a
// save or a commit in progress. A failed save leaves the record and the file as they were. Any
// thread; a change must not commit to the same store (it runs under the save lock).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/files.hpp"
#include "settings/app_config.hpp"
#include "settings/app_paths.hpp"

namespace tolvarine_desktop::settings {

using tolvarine_core::base::WriteFaults;

// The published record, shared with readers that may outlive the store (a sync thread the
// medium held past shutdown): they read the record the store last published, never a copy kept
// in step by hand. A view made without a store holds one record that never changes.
class SettingsView {
 public:
  SettingsView() : SettingsView(AppConfig{}) {}
  explicit SettingsView(AppConfig fixed);

  // The record as last published; it never changes under the caller.
  std::shared_ptr<const AppConfig> snapshot() const;

 private:
  friend class SettingsStore;
  struct Publication {
    mutable std::mutex lock;  // only around the pointer's copy or swap
    std::shared_ptr<const AppConfig> current;
  };
  std::shared_ptr<Publication> pub_;
};

class SettingsStore {
 public:
  using Change = std::function<Result<void>(AppConfig&)>;
  // Writes one record to the file; the default is `save` under the store's paths. Tests hand in
  // one that holds a save until they let it go.
  using Writer = std::function<Result<void>(const AppConfig& config, WriteFaults faults)>;

  // The file is config.json under `paths` (config_file.hpp).
  SettingsStore(AppPaths paths, AppConfig initial, WriteFaults faults = {}, Writer writer = {});
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The record as last published; it never changes under the caller.
  std::shared_ptr<const AppConfig> snapshot() const { return published_.snapshot(); }
  AppConfig copy() const { return *snapshot(); }
  // What a reader that may outlive the store holds.
  SettingsView view() const { return published_; }

  // Runs `change` on a copy of the record and saves the copy; the record is replaced only once
  // saved. A change that fails is returned and nothing is written. A write that failed after its
  // rename (the folder's flush) has replaced the file all the same: the record follows the file,
  // and the failure is still returned.
  Result<void> commit(const Change& change);
  // As `commit`, but no write at all when the change leaves the record as it was.
  Result<void> commit_if_changed(const Change& change);

  // Changes the record in memory only (a value for this run that the next commit saves). Waits
  // for a commit in progress, so neither undoes the other.
  template <class F>
  void update(F&& change) {
    std::lock_guard save(save_lock_);
    AppConfig next = *snapshot();
    std::forward<F>(change)(next);
    publish(std::move(next));
  }

  // The faults every later write passes on (tests of what a failed save leaves).
  void set_faults(WriteFaults faults);

 private:
  Result<void> commit_locked(const Change& change, bool skip_unchanged);
  void publish(AppConfig next);

  const AppPaths paths_;
  const Writer writer_;
  std::mutex save_lock_;  // one commit at a time, held across the write
  SettingsView published_;
  mutable std::mutex faults_lock_;
  WriteFaults faults_;
};

}  // namespace tolvarine_desktop::settings
