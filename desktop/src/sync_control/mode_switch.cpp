/*
 * Moves a device from one sync method to another and tells its other devices. A switch starts from
 * the command, set_sync_mode, or from a peer's announcement, follow_mode_event; both end in
 * SyncService::switch_method. That method edits a private copy of the settings, tries the new
 * storage, carries the vault file over, and only then stores the password, commits the settings
 * and restarts the engine. Seeding and announcing come last, since they read the committed
 * settings and the stored password. The order matters: a refusal before the commit must leave the
 * old method running.
 */
#include "sync_control/mode_switch.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "app/telemetry.hpp"
#include "base/log.hpp"
#include "history/history_store.hpp"
#include "keys/medium.hpp"
#include "keys/vault_shadow.hpp"
#include "settings/device_name.hpp"
#include "settings/dirs.hpp"
#include "sync/vault_medium.hpp"
#include "sync/webdav.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "sync_control/seed.hpp"
#include "sync_control/storage_rules.hpp"
#include "sync_control/webdav_settings.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

namespace fs = std::filesystem;
namespace log = tolvarine_core::base::log;
namespace backend = tolvarine_core::backend;
using tolvarine_core::Error;
using tolvarine_core::fail;

// The bracket left open here is closed by unreachable(), which puts the cause between the two.
constexpr std::string_view kUnreachable =
    "Could not reach the new sync backend; nothing was changed. (";

Error message(std::string text) {
  return Error::message(std::move(text));
}

// Only the three keys reach the switch; the command and the peers may send any text.
Error unknown_method(const std::string& mode) {
  return message("unknown sync method '" + mode + "'");
}

// Used at both points where new storage is tried: the WebDAV check in prepare() and the general
// probe in switch_method().
Error unreachable(const Error& e) {
  log::log("sync-mode switch aborted, new backend probe failed: " + e.user_message());
  return message(std::string(kUnreachable) + e.user_message() + ")");
}

// The new storage. A WebDAV password given to the switch is used as given: the keychain still
// holds the working one until the switch is saved.
Result<std::unique_ptr<backend::AnyBackend>> open_new(const settings::AppConfig& config,
                                                      const app::SyncInputs& in,
                                                      const WebdavSecrets* given) {
  // Both conditions are needed: without given settings, a WebDAV config opens through the keychain
  // like the other methods. URL and user come from the config, which prepare() has already filled
  // in; only the password comes from `given`.
  if (given && settings::effective_sync_method(config) == settings::SyncMethod::Webdav) {
    TVR_TRY(auto dav, tolvarine_core::webdav::WebDav::open(config.webdav_url, config.webdav_user,
                                                           given->pass));
    return std::make_unique<backend::AnyBackend>(std::move(dav), in.clock);
  }
  return in.keys.open_medium(config);
}

// The vault file of the storage in use now, to carry over; none when it cannot be read.
std::optional<tolvarine_core::vault::VaultFileV3> current_vault(const settings::AppConfig& config,
                                                                const app::SyncInputs& in) {
  auto medium = in.keys.open_medium(config);
  if (!medium) return std::nullopt;
  // The result wraps an optional, so a failed load and a storage without a vault file are separate
  // cases; both give none here, and the switch goes on with nothing to carry.
  auto vault = backend::load_vault_v3(**medium);
  if (!vault || !*vault) return std::nullopt;
  return std::move(**vault);
}

// Steps that change the copy for the new method; the error is the sentence to show.
Result<void> prepare(const settings::AppPaths& paths, settings::AppConfig& next,
                     settings::SyncMethod mode, const std::optional<WebdavSecrets>& webdav,
                     const std::optional<fs::path>& folder) {
  // The order of the branches decides the case: WebDAV with new settings must be tested before
  // WebDAV without them, and what falls through to the last two is the folder method, with or
  // without a new folder.
  if (mode == settings::SyncMethod::LanOnly) {
    const auto root = settings::lan_only_root(paths);
    if (!root) return fail(message("could not determine the app data directory for LAN-only sync"));
    std::error_code ec;
    // A directory that already exists is no error here, so returning to LAN-only reuses it.
    fs::create_directories(*root, ec);
    if (ec) return fail(message(ec.message()));
    next.sync_root = *root;
  } else if (mode == settings::SyncMethod::Webdav && webdav) {
    // Checked before anything is sent: the password must never travel in the clear.
    TVR_TRY_VOID(check_webdav_credentials(webdav->url));
    // The client opened here is dropped again; it only shows whether these values work before they
    // are written into `next`.
    auto probe = tolvarine_core::webdav::WebDav::open(settings::trim_white_space(webdav->url),
                                                      settings::trim_white_space(webdav->user),
                                                      webdav->pass);
    if (!probe) return fail(unreachable(probe.error()));
    apply_webdav_fields(next, webdav->url, webdav->user);
  } else if (mode == settings::SyncMethod::Webdav) {
    // No new settings were given, so the saved URL is kept, and the password will be the one in
    // the keychain.
    if (next.webdav_url.empty())
      return fail(message("WebDAV URL is required for this sync method."));
  } else if (folder) {
    // A relative root would be resolved against whatever directory the app was started in.
    if (!folder->is_absolute()) return fail(message("Choose an absolute local folder."));
    if (auto conflict = private_data_conflict(paths, *folder)) return fail(message(*conflict));
    next.sync_root = *folder;
  } else if (!next.sync_root) {
    return fail(message("Choose a sync folder first."));
  }
  return {};
}

// Puts the given WebDAV password into the keychain; what it replaced, to undo it on a failed
// save. A current password that cannot be read refuses the switch before anything is written.
PasswordBefore swap_password(keys::SecretVault& keychain, std::string_view password) {
  // Must come before the save, which overwrites the same keychain entry. If either step fails, its
  // error is returned in place of the old password.
  TVR_TRY(auto before, read_webdav_password(keychain));
  TVR_TRY_VOID(save_webdav_password(keychain, password));
  return before;
}

// Runs after the commit, so the config copied here already names the new storage and the keychain
// already holds its password. Failures are only logged, because by then the switch itself is done.
void seed_new_storage(const app::SyncInputs& in) {
  const settings::AppConfig config = in.config.copy();
  auto medium = in.keys.open_medium(config);
  if (!medium) {
    log::log("error: seed skipped, could not open new backend: " + medium.error().user_message());
    return;
  }
  const auto path = history::history_db_path(in.paths);
  // A missing path is turned into a failed result, so the single check below covers both no path
  // and a database that will not open.
  auto store =
      path ? in.history.open(*path)
           : tolvarine_core::Result<history::HistoryStore>(fail(message("no history database")));
  if (!store) {
    log::log("seed skipped: history db unavailable");
    return;
  }
  auto key = keys::load_key(in.keys.keychain());
  if (!key || !*key) {
    log::log("seed skipped: no vault key to seal the pin markers");
    return;
  }
  seed_backend(**medium, *store, config.history_limit, **key);
}

// Sends the new mode and its timestamp to the peers. Only WebDAV adds settings, because the other
// methods have nothing a peer would need to be told.
void announce(const app::SyncInputs& in, const std::shared_ptr<app::DesktopMesh>& mesh,
              settings::SyncMethod mode, std::uint64_t ts) {
  app::ModeEvent event{std::string(settings::name_of(mode)), ts, std::nullopt};
  if (mode == settings::SyncMethod::Webdav) {
    const settings::AppConfig config = in.config.copy();
    auto password = in.keys.keychain().load(keys::kWebdavPasswordAccount);
    auto key = keys::load_key(in.keys.keychain());
    // Nothing is sent in this case: a WebDAV event without its settings would be dropped by
    // follow_mode_event() on the other side.
    if (!password || !*password || !key || !*key) {
      log::log(
          "warn: webdav credentials or vault key unavailable; mode switch will not "
          "propagate over the mesh");
      return;
    }
    // Sealed with the vault key, so a peer needs that same key to open the URL, user and password.
    auto sealed = seal_webdav(**key, config.webdav_url, config.webdav_user, (*password)->view(),
                              in.keys.random());
    if (!sealed) {
      log::log("warn: could not seal webdav credentials for mesh propagation: " +
               sealed.error().user_message());
      return;
    }
    event.webdav = std::move(*sealed);
  }
  // Without a mesh the event is simply discarded.
  if (mesh) mesh->mode_event(std::move(event));
}

}  // namespace

std::string sync_mode_label(std::string_view mode) {
  // An unknown or empty key counts as the folder method: "lan" is not a key, so it gives "Shared
  // cloud or NAS folder".
  switch (settings::sync_method_from_key(mode).value_or(settings::SyncMethod::Folder)) {
    case settings::SyncMethod::LanOnly:
      return "Local network";
    case settings::SyncMethod::Webdav:
      return "WebDAV server";
    case settings::SyncMethod::Folder:
      break;
  }
  return "Shared cloud or NAS folder";
}

// Turns the command's optional texts into typed inputs and leaves the checks of URL and folder to
// switch_method(). A blank value counts as not given, so "webdav" with a blank URL switches back
// to the saved server.
command::CmdResult<void> set_sync_mode(app::SyncService& sync, app::AppState& root,
                                       const std::string& mode,
                                       const std::optional<std::string>& webdav_url,
                                       const std::optional<std::string>& webdav_user,
                                       const std::optional<std::string>& webdav_pass,
                                       const std::optional<std::string>& sync_root) {
  std::optional<WebdavSecrets> webdav;
  // Trimmed only to test for blank; the texts are passed on as typed, and a missing user or
  // password becomes an empty string.
  if (webdav_url && !settings::trim_white_space(*webdav_url).empty()) {
    webdav = WebdavSecrets{*webdav_url, webdav_user.value_or(""), webdav_pass.value_or("")};
  }
  // The key must match exactly: "webdav" is accepted, "WebDAV" is refused.
  const auto method = settings::sync_method_from_key(mode);
  if (!method) {
    return tolvarine_core::base::Unexpected(
        command::cmd_msg("set_sync_mode", unknown_method(mode).user_message()));
  }
  std::optional<fs::path> folder;
  // A folder sent along with another method is ignored, not refused.
  if (*method == settings::SyncMethod::Folder && sync_root &&
      !settings::trim_white_space(*sync_root).empty()) {
    folder = sync_root_for_new_setup(fs::path(settings::trim_white_space(*sync_root)));
  }
  const app::SyncInputs in = sync_inputs(root);
  // The local clock stamps the switch, and the empty last argument marks it as made on this
  // device.
  auto applied = sync.switch_method(in, *method, webdav, folder, in.clock.now_ms(), std::nullopt);
  if (!applied) {
    return tolvarine_core::base::Unexpected(
        command::cmd_msg("set_sync_mode", applied.error().user_message()));
  }
  return {};
}

}  // namespace tolvarine_desktop::sync_control

namespace tolvarine_desktop::app {

namespace fs = std::filesystem;
namespace log = tolvarine_core::base::log;
namespace backend = tolvarine_core::backend;
using sync_control::announce;
using sync_control::current_vault;
using sync_control::message;
using sync_control::open_new;
using sync_control::PasswordBefore;
using sync_control::prepare;
using sync_control::restore_webdav_password;
using sync_control::seed_new_storage;
using sync_control::swap_password;
using sync_control::sync_mode_label;
using sync_control::unknown_method;
using sync_control::unreachable;
using sync_control::unseal_webdav;
using sync_control::WebdavSecrets;
using tolvarine_core::Error;
using tolvarine_core::fail;

// Does the switch for both callers. `ts` is stored with the settings and announced unchanged;
// `switched_by` only alters the notification text.
Result<void> SyncService::switch_method(const SyncInputs& in, settings::SyncMethod mode,
                                        const std::optional<WebdavSecrets>& webdav,
                                        const std::optional<fs::path>& folder, std::uint64_t ts,
                                        const std::optional<std::string>& switched_by) {
  const std::string mode_key(settings::name_of(mode));
  // Taken before the settings are copied and held until return, so that two switches do not work
  // from the same starting state.
  const auto switch_lock = lock_mode_switch();
  settings::AppConfig next = in.config.copy();
  // Must be read before prepare(), while `next` still describes the old storage.
  const auto carried = current_vault(next, in);

  TVR_TRY_VOID(prepare(in.paths, next, mode, webdav, folder));
  next.sync_mode = mode;
  next.sync_mode_ts = ts;
  // Null unless the target is WebDAV and new settings came with the call; from here on it also
  // decides whether the keychain is touched.
  const WebdavSecrets* given = mode == settings::SyncMethod::Webdav && webdav ? &*webdav : nullptr;

  auto probe = open_new(next, in, given);
  if (!probe) return fail(unreachable(probe.error()));
  // Only whether the storage opens mattered; the medium is released here, and the carry step opens
  // its own.
  probe->reset();

  if (carried) {
    TVR_TRY(auto medium, open_new(next, in, given));
    auto there = backend::load_vault_v3(*medium);
    // Copies only when the new storage was read and holds no vault file. A vault already there is
    // kept, and after a failed read nothing is written.
    if (there && !*there) {
      if (auto stored = backend::store_vault_v3(*medium, *carried); !stored) {
        return fail(message(
            "Could not copy the Tolvarine setup to the new sync location; nothing was changed. (" +
            stored.error().user_message() + ")"));
      }
      log::log("migrated vault.json into the new sync backend");
      // Keeping a local copy of the carried vault is a best effort: without a key or an identity
      // it is skipped, and a failed save does not stop the switch.
      auto key = keys::load_key(in.keys.keychain());
      auto identity = in.keys.identity().vault_device_keypair();
      if (key && *key && identity) {
        if (!keys::vault_shadow::save(in.paths, *carried, **key, *identity, in.keys.random())) {
          log::debug("the carried vault.json was not kept as the last-good copy");
        }
      }
    }
  }

  // The working password is replaced only now, and put back when the save fails, so a failed
  // switch has changed nothing.
  std::optional<PasswordBefore> previous_password;
  // Folder, LAN-only and WebDAV with saved settings skip this, so there is nothing to restore if
  // their save fails.
  if (given) {
    auto swapped = swap_password(in.keys.keychain(), given->pass);
    if (!swapped) return fail(message(swapped.error().user_message()));
    previous_password.emplace(std::move(swapped));
  }
  auto saved = in.config.commit([&](settings::AppConfig& live) {
    live = next;
    return Result<void>{};
  });
  if (!saved) {
    if (previous_password) restore_webdav_password(in.keys.keychain(), *previous_password);
    return fail(message(saved.error().user_message()));
  }

  // The old engine has run until now, so each refusal above leaves syncing on the old storage
  // undisturbed. Past this point the new settings are saved, and an error no longer takes them
  // back.
  stop();
  auto started = start(in);
  if (!started) {
    log::log("error: engine restart after sync-mode switch: " + started.error().user_message());
    return fail(message(started.error().user_message()));
  }
  // Success holding false means the engine had nothing to start with yet. The method stays saved
  // and the call succeeds, but seeding, announcing and notifying are skipped.
  if (!*started) {
    log::log("sync mode set to " + mode_key + "; engine not started yet (setup incomplete)");
    return {};
  }
  seed_new_storage(in);
  log::log("sync method switched to " + mode_key);
  if (in.telemetry) in.telemetry->event(next, "setup_done", mode_key);
  // mesh() is asked only after the restart, so the event goes to the mesh of the new engine. A
  // device that follows a peer announces too, with the peer's timestamp, which lets the others
  // recognise it as old.
  announce(in, mesh(), mode, ts);
  if (in.notify) {
    const std::string label = sync_mode_label(mode_key);
    in.notify("Tolvarine", switched_by
                               ? "Sync method: " + label + " (switched by " + *switched_by + ")"
                               : "Sync method: " + label);
  }
  return {};
}

// Applies a switch announced by a peer. There is no caller to hand an error to, so problems are
// logged and the current method stays.
void SyncService::follow_mode_event(const SyncInputs& in, const ModeEvent& event,
                                    const std::string& peer) {
  const auto report = [&](const Error& e) {
    log::log("error: applying remote mode switch (" + event.mode + ") from " + peer + ": " +
             e.user_message());
  };
  // Equal counts as old, which stops echoes: A switches at 1000, B follows, stores 1000 and
  // announces 1000; back at A, 1000 <= 1000 ends it. It also means the later of two switches wins.
  if (event.ts <= in.config.copy().sync_mode_ts) return;
  const auto method = settings::sync_method_from_key(event.mode);
  if (!method) {
    report(unknown_method(event.mode));
    return;
  }
  std::optional<WebdavSecrets> webdav;
  // An event carries no folder path, so this device needs one of its own. Returning before the
  // timestamp is stored means the same event can still be applied once a folder is set.
  if (*method == settings::SyncMethod::Folder && !in.config.copy().sync_root) {
    log::log("lan: mode event from " + peer +
             " wants cloud-folder sync but this device has no folder configured yet; deferred");
    if (in.notify) {
      in.notify("Tolvarine",
                "Your other device switched to cloud-folder sync - pick your folder in "
                "Settings");
    }
    return;
  }
  if (*method == settings::SyncMethod::Webdav) {
    // Without this check prepare() would fall back to a URL saved here earlier, which need not be
    // the peer's server.
    if (!event.webdav) {
      log::log("lan: mode event from " + peer + " names WebDAV without its settings; dropped");
      return;
    }
    auto key = keys::load_key(in.keys.keychain());
    if (!key || !*key) {
      log::log("lan: mode event from " + peer + " dropped: no vault key to open its settings");
      return;
    }
    auto opened = unseal_webdav(**key, *event.webdav);
    if (!opened) {
      log::log("lan: mode event from " + peer + " dropped: " + opened.error().user_message());
      return;
    }
    webdav = std::move(*opened);
  }
  // Passes the event's own timestamp, not the local time, so that both devices end with the same
  // sync_mode_ts. The empty folder keeps the configured one.
  if (auto applied = switch_method(in, *method, webdav, std::nullopt, event.ts, peer); !applied) {
    report(applied.error());
  }
}

}  // namespace tolvarine_desktop::app
