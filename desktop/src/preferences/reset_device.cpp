/*
 * Returns a device to the state of a new installation, in an order that puts the refusals it can
 * foresee before the steps that destroy. The path checks, the fresh settings record and the user's
 * answer come first and erase nothing. Then the sync engine, the transfers and the folder sync
 * scheduler are stopped, the vault is left and the secrets are deleted. Open databases are closed
 * before the data directory is wiped, and the fresh record is saved after it. Removal failures
 * during the wipe are collected, logged and shown in the report, while a failed save is returned
 * as an error.
 */
#include "preferences/reset_device.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <memory>
#include <system_error>
#include <utility>

#include "account_link/service.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "jobs/commands.hpp"
#include "keys/keychain.hpp"
#include "keys/medium.hpp"
#include "keys/vault_shadow.hpp"
#include "settings/config_file.hpp"
#include "settings/dirs.hpp"
#include "sync/vault_medium.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "sync_control/storage_rules.hpp"
#include "transfers/service.hpp"
#include "usage/usage_store.hpp"
#include "vault_setup/leave_vault.hpp"

namespace tolvarine_desktop::preferences {
namespace {

namespace fs = std::filesystem;
namespace log = tolvarine_core::base::log;
using tolvarine_core::base::Json;
using tolvarine_core::base::Unexpected;

constexpr std::string_view kContext = "reset_this_device";
// These two names are spelled out here and must equal the accounts the secrets are saved under;
// with another name the delete would miss them.
constexpr std::string_view kFilesendKeyAccount = "filesend-device-key";
constexpr std::string_view kFilesendTokenAccount = "filesend-device-token";

// Components as written, without the empty and "." ones a trailing slash or "./" add.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

// Compares whole names, so "/data/app2" is not inside "/data/app" although the text begins alike.
// An empty prefix matches any path, so an empty sync folder counts as overlapping.
bool starts_with(const std::vector<fs::path>& whole, const std::vector<fs::path>& prefix) {
  if (prefix.size() > whole.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (whole[i] != prefix[i]) return false;
  }
  return true;
}

bool overlap(const fs::path& a, const fs::path& b) {
  const auto ca = components(a);
  const auto cb = components(b);
  return starts_with(ca, cb) || starts_with(cb, ca);
}

std::optional<fs::path> resolved(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  // Given a null buffer, realpath allocates its result with malloc, hence free as the deleter. It
  // yields null when any part of the path does not exist.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(p.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  return fs::path(real.get());
}

Unexpected<command::CmdError> refuse(std::string_view text) {
  return Unexpected(command::cmd_text(std::string(text)));
}

}  // namespace

Json ResetReport::to_json() const {
  Json j = Json::object();
  j["sync_root"] = sync_root ? Json(*sync_root) : Json(nullptr);
  j["left_vault"] = left_vault;
  j["was_connected_to_mesh"] = was_connected_to_mesh;
  j["managed_local_clips_deleted"] = managed_local_clips_deleted;
  j["local_wipe_complete"] = local_wipe_complete;
  return j;
}

fs::path path_for_comparison(const fs::path& path) {
  fs::path at = path;
  // "a/b/" names "b" as much as "a/b" does.
  while (!at.empty() && !at.has_filename() && at != at.root_path()) at = at.parent_path();
  std::vector<fs::path> pending;  // names set aside, innermost first
  fs::path base;
  // Climbs until an existing ancestor resolves. With "/h/link" pointing to "/data/sub",
  // "/h/link/new/T" sets aside "T" and "new", resolves "/h/link" and gives "/data/sub/new/T". A
  // relative path of which nothing exists climbs to the empty path and is put together again
  // unchanged.
  while (true) {
    if (auto real = resolved(at)) {
      base = std::move(*real);
      break;
    }
    const fs::path name = at.filename();
    // A ".." cannot be set aside like a name, since what it means depends on the links before it;
    // the climb stops there. An empty name ends it at the root or when nothing is left.
    if (name.empty() || name == "." || name == "..") {
      base = at;
      break;
    }
    pending.push_back(name);
    at = at.parent_path();
  }
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) base /= *it;
  return base;
}

std::optional<std::string> ensure_paths_disjoint(const fs::path& data_dir,
                                                 const std::optional<fs::path>& sync_root) {
  if (!sync_root) return std::nullopt;
  // The written form is compared first. The resolved form then catches a link into the data
  // directory, and a folder not made yet below such a link.
  if (overlap(data_dir, *sync_root)) return std::string(kOverlaps);
  if (overlap(path_for_comparison(data_dir), path_for_comparison(*sync_root))) {
    return std::string(kResolvesInto);
  }
  return std::nullopt;
}

std::optional<std::string> ensure_reset_paths_safe(const fs::path& data_dir,
                                                   const std::optional<fs::path>& sync_root,
                                                   settings::SyncMethod sync_method,
                                                   const std::optional<fs::path>& managed_root) {
  // The exception covers exactly the managed folder, compared as written. A folder below it or a
  // link to it goes on to the general check.
  if (sync_method == settings::SyncMethod::LanOnly && managed_root && sync_root &&
      components(*sync_root) == components(*managed_root) &&
      starts_with(components(*sync_root), components(data_dir))) {
    return std::nullopt;
  }
  return ensure_paths_disjoint(data_dir, sync_root);
}

// A failure on the way counts as not connected: storage that cannot be read costs the dialog its
// paragraph on the mesh but does not stop the reset.
bool reset_device_context_from(keys::KeysService& keys, const settings::AppConfig& config) {
  auto medium = keys.open_medium_read_only(config);
  if (!medium) return false;
  // Asking the identity for its key would mint one when there is none.
  auto stored = keys::ProtectedStore(keys.keychain()).load(keys::kDeviceKeyAccount);
  if (!stored || !*stored) return false;
  auto identity = keys.identity().vault_device_keypair();
  if (!identity) return false;
  auto vault = tolvarine_core::backend::load_vault_v3(**medium);
  if (!vault || !*vault) return false;
  const std::string own = identity->public_base64();
  bool listed = false;
  bool others = false;
  // With this device and a phone listed, both flags end true. With this device alone others stays
  // false, and with only the phone listed stays false.
  for (const auto& device : (*vault)->trusted_devices) {
    (device.device_pub == own ? listed : others) = true;
  }
  return listed && others;
}

std::string reset_native_confirmation(bool connected, bool managed) {
  std::string text = "Are you sure you want to reset this device?";
  auto para = [&](std::string_view s) { text.append("\n\n").append(s); };
  if (connected) {
    para(
        "This computer will be disconnected from your Tolvarine mesh and removed from your "
        "other devices' list.");
  }
  if (managed) {
    para(
        "Tolvarine settings, keys, databases, and clips stored in its private LAN folder on "
        "this computer will be erased.");
    if (connected) para("Clips held by your other devices are not deleted.");
  } else {
    para(
        "Tolvarine's local settings, keys, databases, and caches on this computer will be "
        "erased.");
    para("Clips in your selected cloud, NAS, WebDAV, or custom folder are not deleted.");
  }
  return text;
}

bool quiesce_filesend_for_reset(app::AppState& state, QuiesceTiming timing) {
  // On a timeout nothing below has been cleared yet, so the caller can start the engine again and
  // go on as before.
  if (!state.transfers().quiesce_for_reset(timing.wait)) return false;

  // No decrypted text of the old installation may stay in memory.
  state.history.forget_searches();
  auto& shared = *state.shared;
  shared.history.set({});
  shared.history_changes.fetch_add(1);
  shared.arrivals.set({});
  shared.clipboard_files.set({});
  shared.last_error.set(std::nullopt);
  shared.last_error_kind.set(std::nullopt);
  shared.heal.set_vault_trust(std::nullopt);
  shared.heal.set_selfheal_notice(std::nullopt);
  return true;
}

std::vector<std::string> wipe_data_dir(const fs::path& data_dir) {
  std::vector<std::string> failures;
  std::error_code ec;
  // remove_all removes links, never what they point to.
  fs::remove_all(data_dir, ec);
  // A directory that was never there is no failure. After a real failure, what remains is left in
  // place and the directory is not made again.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    failures.push_back(fmt::format("app data directory: {}", ec.message()));
    return failures;
  }
  fs::create_directories(data_dir, ec);
  if (ec) failures.push_back(fmt::format("recreate app data directory: {}", ec.message()));
  return failures;
}

command::CmdResult<ResetReport> reset_this_device(app::AppState& state, const ConfirmReset& confirm,
                                                  QuiesceTiming timing) {
  const settings::AppConfig before = state.config.copy();
  ResetReport report;
  if (before.sync_root)
    report.sync_root = tolvarine_core::base::utf8_lossy(before.sync_root->string());

  const auto data_dir = settings::data_dir(state.paths());
  if (!data_dir) return refuse(kNoDataDir);
  // The managed folder's path, not made here: nothing may change before the user confirms.
  const std::optional<fs::path> managed_root = *data_dir / "localsync";
  if (auto refused = ensure_reset_paths_safe(
          *data_dir, before.sync_root, settings::effective_sync_method(before), managed_root)) {
    return refuse(*refused);
  }
  // Made before the question because the random source can fail, and here a failure still changes
  // nothing.
  auto fresh_made = settings::AppConfig::fresh(*state.world().random);
  if (!fresh_made) return Unexpected(command::cmd_error(kContext, fresh_made.error()));
  settings::AppConfig fresh = std::move(*fresh_made);
  fresh.telemetry_id = before.telemetry_id;

  // Read now, while the vault still lists this device and the keychain still holds its key; after
  // the steps below the answer would be false.
  const bool connected = reset_device_context_from(state.keys, before);
  report.was_connected_to_mesh = connected;
  const bool managed = sync_control::is_app_managed_lan_storage(state.paths(), before);
  auto answer = confirm(kResetTitle, reset_native_confirmation(connected, managed));
  if (!answer) return Unexpected(command::cmd_error(kContext, answer.error()));
  if (!*answer) return refuse(kResetCancelled);

  state.sync.stop();
  if (!quiesce_filesend_for_reset(state, timing)) {
    // The settings are still the old ones here, so the engine comes back on the same storage.
    if (auto restarted = state.sync.start(sync_control::sync_inputs(state)); !restarted) {
      log::log("warn: reset abort could not restart sync engine: " +
               restarted.error().user_message());
    }
    return refuse(kTransferDidNotStop);
  }
  // "jobs.db" goes with the data folder; a run in progress stops at its next step.
  state.jobs.stop();

  // Taken back if leaving fails. A vault that cannot be left does not stop the reset; the report
  // carries the fact to the caller.
  report.left_vault = true;
  if (auto left =
          vault_setup::leave_vault_best_effort(state.paths(), state.config, state.keys, state.sync);
      !left) {
    log::log("reset: could not leave the vault: " + left.error().user_message());
    report.left_vault = false;
  }

  keys::ProtectedStore store(state.keys.keychain());
  store.remove(keys::kVaultKeyAccount);
  // Whether the delete worked is learned by asking the store again. A key that survives stops the
  // reset before the data directory is wiped, though the vault may have been left by then.
  if (store.protection(keys::kVaultKeyAccount).level != keys::KeyProtectionLevel::NotSaved) {
    return Unexpected(command::cmd_msg(kContext, std::string(kVaultKeyStillPresent)));
  }
  store.remove(keys::kPassphraseAccount);
  store.remove(keys::kDeviceKeyAccount);
  for (const std::string_view plain : {keys::kWebdavPasswordAccount, kFilesendKeyAccount,
                                       kFilesendTokenAccount, keys::kProbeAccount}) {
    state.keys.keychain().remove(plain);
  }
  state.account().forget_on_reset();

  // "usage.db" goes with the data folder: closed before it is removed, so that no event lands
  // in a deleted file, and no event is counted until the new id holds.
  state.usage->store().set(usage::UsageStore::disabled());
  // Changes memory only; the commit below writes the file. The usage recorder gets the same new id
  // right after.
  state.config.update([&](settings::AppConfig& c) { c = fresh; });
  state.usage->reset_device_id(fresh.device_id);
  auto peers_reset = state.peer_book->reset();
  auto shadow_reset = keys::vault_shadow::reset(state.paths());

  // "history.db" goes too: no command may go on writing into the deleted file.
  state.history.close_stores();
  std::vector<std::string> failures = wipe_data_dir(*data_dir);
  if (!peers_reset) failures.push_back("remembered peers: " + peers_reset.error().user_message());
  // Opened only after the wipe, so that the file is made in the new directory.
  state.usage->store().set(usage::reopen_after_reset(usage::usage_db(state.paths())));
  if (!shadow_reset) {
    failures.push_back("device list backup: " + shadow_reset.error().user_message());
  }
  for (const auto& failure : failures) log::log("warn: reset could not remove " + failure);
  report.local_wipe_complete = failures.empty();
  report.managed_local_clips_deleted = managed;

  // Saved once the wipe is through. If the save fails, the caller gets the error although the
  // local data is gone and memory already holds the new record; the scheduler is then not started.
  if (auto written = state.config.commit([&](settings::AppConfig& c) -> settings::Result<void> {
        c = fresh;
        return {};
      });
      !written) {
    return Unexpected(command::cmd_error(kContext, written.error()));
  }
  // A failure here is only logged, as the reset itself is done. The lambda keeps the address of
  // state.shell, so state must outlive the scheduler's use of it.
  if (auto scheduler =
          jobs::start_jobs_scheduler(state.jobs, state.paths(), state.clock(), state.usage,
                                     [shell = &state.shell] { return shell->app(); });
      !scheduler) {
    log::log("warn: reset could not restart folder sync scheduler: " +
             scheduler.error().user_message());
  }
  log::log("this device reset: local state cleared, config rebuilt fresh");
  return report;
}

}  // namespace tolvarine_desktop::preferences
