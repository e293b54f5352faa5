/*
 * Turns a change to the settings into a saved and then visible record: copy the published record,
 * apply the change, write the copy, publish it. Both kinds of commit meet in commit_locked, which
 * needs save_lock_ held by its caller. Publishing swaps one shared pointer, so snapshots already
 * handed out keep the old record alive.
 */
#include "settings/settings_store.hpp"

#include "settings/config_file.hpp"
#include "settings/dirs.hpp"

namespace tolvarine_desktop::settings {
namespace {

// What config.json holds now; empty when it cannot be read.
std::string file_bytes(const AppPaths& paths) {
  auto path = config_file_path(paths);
  if (!path) return {};
  auto bytes = tolvarine_core::base::read_file_bounded(*path, kMaxConfigBytes);
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace

SettingsStore::SettingsStore(AppPaths paths, AppConfig initial, WriteFaults faults, Writer writer)
    : paths_(std::move(paths)),
      writer_(writer ? std::move(writer) : Writer([this](const AppConfig& config, WriteFaults f) {
        // Capturing `this` holds because the store can be neither copied nor moved; paths_ is read
        // at each write.
        return save(paths_, config, f);
      })),
      published_(std::move(initial)),
      faults_(faults) {}

SettingsView::SettingsView(AppConfig fixed) : pub_(std::make_shared<Publication>()) {
  pub_->current = std::make_shared<const AppConfig>(std::move(fixed));
}

std::shared_ptr<const AppConfig> SettingsView::snapshot() const {
  std::lock_guard lock(pub_->lock);
  return pub_->current;
}

void SettingsStore::publish(AppConfig next) {
  auto fresh = std::make_shared<const AppConfig>(std::move(next));
  std::lock_guard lock(published_.pub_->lock);
  // The old record is released with `fresh`, after the lock.
  published_.pub_->current.swap(fresh);
}

Result<void> SettingsStore::commit(const Change& change) {
  std::lock_guard save(save_lock_);
  return commit_locked(change, false);
}

Result<void> SettingsStore::commit_if_changed(const Change& change) {
  std::lock_guard save(save_lock_);
  return commit_locked(change, true);
}

Result<void> SettingsStore::commit_locked(const Change& change, bool skip_unchanged) {
  const std::shared_ptr<const AppConfig> before = snapshot();
  AppConfig next = *before;
  TVR_TRY_VOID(change(next));
  if (skip_unchanged && next == *before) return {};
  WriteFaults faults;
  {
    // set_faults takes this lock alone, so it need not wait for a save in progress.
    std::lock_guard lock(faults_lock_);
    faults = faults_;
  }
  // Read before the write so that a failure can be judged by the file: equal bytes afterwards
  // publish nothing, different bytes mean the new record landed despite the error.
  const std::string on_disk = file_bytes(paths_);
  if (auto saved = writer_(next, faults); !saved) {
    if (file_bytes(paths_) != on_disk) publish(std::move(next));
    return saved;
  }
  publish(std::move(next));
  return {};
}

void SettingsStore::set_faults(WriteFaults faults) {
  std::lock_guard lock(faults_lock_);
  faults_ = faults;
}

}  // namespace tolvarine_desktop::settings
