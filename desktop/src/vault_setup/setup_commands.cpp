// A replaced vault file is kept beside the new one, never deleted:
//   <root>/vault.json.replaced-<unix ms>   the old bytes as they were, written create-only
// (the next free millisecond when the name is taken); a folder and a WebDAV server alike.
#include "vault_setup/setup_commands.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <utility>

#include "app/telemetry.hpp"
#include "base/log.hpp"
#include "keys/keychain.hpp"
#include "keys/medium.hpp"
#include "keys/vault_shadow.hpp"
#include "settings/device_name.hpp"
#include "sync/vault_medium.hpp"
#include "sync/watched_folder.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "vault/recovery.hpp"
#include "vault/vault.hpp"
#include "vault_setup/internal/setup_route.hpp"
#include "vault_setup/internal/vault_step.hpp"

namespace tolvarine_desktop::vault_setup {
namespace {

namespace fs = std::filesystem;
namespace log = tolvarine_core::base::log;
namespace backend = tolvarine_core::backend;
using internal::Route;
using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::Result;
using tolvarine_core::Unexpected;
using tolvarine_core::crypto::Key;
using tolvarine_core::vault::DeviceKeypair;
using tolvarine_core::vault::VaultFileV3;

// Each route ties a command name to the start of its log line and to the flow its error sentences
// are chosen for; create and replace share one code path and differ by route and flag.
constexpr Route kCreate{"create_new_vault_v3", "error: create v3 vault: ", SetupFlow::General};
constexpr Route kReplace{"replace_vault_v3", "error: replace vault: ", SetupFlow::General};
constexpr Route kJoin{"join_by_wrap_v3", "error: join by wrap: ", SetupFlow::General};
constexpr Route kRecover{"recover_vault_v3", "error: recover vault: ", SetupFlow::Recovery};

// Two devices keeping a copy in the same millisecond take the next free names; past a few,
// something is wrong enough that nothing should be written.
constexpr std::uint64_t kCopyNameTries = 16;

// Kept as two strings so that a caller can decide when to log: the join poll holds the line back
// when the failure is a repeat.
struct FinishFailure {
  std::string line;  // how it is logged
  std::string text;  // what the user reads
};

// The common end of every setup: cache the key, start sync, report the event. Empty means success.
// It logs nothing itself and returns the line instead. Storing must come first, because start is
// given no key of its own.
std::optional<FinishFailure> finish_steps(app::SyncService& sync, const app::SyncInputs& in,
                                          Key key) {
  {
    const Key cached = std::move(key);  // wiped once cached, whatever follows
    if (auto stored = keys::store_key(in.keys.keychain(), cached, in.keys.heal().gate()); !stored) {
      std::string text = stored.error().user_message();
      // Braces evaluate their parts from left to right, so the log line is built from the text
      // before the text is moved away.
      return FinishFailure{"error: store key: " + text, std::move(text)};
    }
  }
  auto started = sync.start(in);
  // Two ways to fail: start returned an error, or it returned false, which has no error to quote
  // and gets a fixed sentence.
  if (!started || !*started) {
    std::string text = started ? std::string(kSyncNotStarted) : started.error().user_message();
    return FinishFailure{"error: engine start after setup: " + text, std::move(text)};
  }
  if (in.telemetry) {
    // Holds one snapshot for the whole event, so the settings and the sync method reported with
    // them belong together.
    const auto live = in.config.snapshot();
    in.telemetry->event(*live, "setup_done", settings::effective_sync_method_key(*live));
  }
  return std::nullopt;
}

// Keeps the vault file there under a new name. The tag of the version kept (empty where the
// medium has none), or none when there was no file.
Result<std::optional<std::string>> keep_replaced(const backend::SyncBackend& medium,
                                                 std::uint64_t now_ms) {
  // Bytes and tag come from the same read, so the tag describes exactly the version that is
  // copied.
  TVR_TRY(std::optional<backend::TaggedFile> current,
          medium.read_root_file_tagged(backend::kVaultFile, backend::kVaultReadCap));
  if (!current) return std::optional<std::string>();
  std::string name;
  // With now_ms at 1000, the names tried end in 1000, 1001 and so on up to 1015. Create-only makes
  // a taken name fail instead of overwriting an older copy.
  for (std::uint64_t i = 0; i < kCopyNameTries; ++i) {
    name = std::string(kReplacedCopyPrefix) + std::to_string(now_ms + i);
    auto kept = medium.write_root_file(name, current->bytes, backend::RootWrite::CreateOnly);
    if (kept) {
      log::log("kept the replaced vault file as " + name);
      // The tag travels up so that the later write can insist on this very version.
      return std::optional<std::string>(std::move(current->tag));
    }
    // A different error would not be cured by another name, so it ends the search at once.
    if (kept.error().code() != Case::AlreadyExists) return fail(std::move(kept).error());
  }
  // The name still holds the last one tried, and the error shows that one.
  return fail(Case::AlreadyExists, medium.shown_root_file(name));
}

// The vault file is written last, so a failure before it leaves the medium as it was.
Result<Key> create_on_medium(keys::KeysService& keys, const settings::AppPaths& paths,
                             const settings::AppConfig& config, const DeviceKeypair& identity,
                             const std::string& device_name, bool replace) {
  TVR_TRY(auto medium, keys.open_medium(config));
  // Made in memory before the old file is copied, so a failure here adds nothing to the medium,
  // not even a copy.
  TVR_TRY(tolvarine_core::vault::NewVault made,
          tolvarine_core::vault::create_v3(identity.public_bytes(), device_name,
                                           keys.clock().now_ms(), keys.random()));
  std::optional<std::string> replaced_tag;
  if (replace) {
    TVR_TRY(replaced_tag, keep_replaced(*medium, keys.clock().now_ms()));
  }
  // Asks whether a file was kept, not whether its tag has text: an empty tag still takes the
  // replacing branch.
  if (replaced_tag) {
    // Only the version just kept is written over; one another writer put there since fails.
    TVR_TRY_VOID(backend::replace_vault_v3(*medium, made.vault, *replaced_tag));
  } else {
    // Serves a plain create, and also a replace that found no vault file to keep.
    TVR_TRY_VOID(backend::store_vault_v3(*medium, made.vault));
  }
  // The result is dropped because the vault is already published: an error here would report a
  // failed setup for a vault that exists. It must run before the key is moved out below.
  static_cast<void>(keys::vault_shadow::save(paths, made.vault, made.key, identity, keys.random()));
  log::log("v3 vault created");
  return std::move(made.key);
}

// Has three outcomes: an error when the medium or vault cannot be read, an empty value when the
// vault yields no key for this device, or the key. The empty value is what the waiting screen
// hears as not yet.
Result<std::optional<Key>> join_on_medium(keys::KeysService& keys,
                                          const settings::AppConfig& config,
                                          const DeviceKeypair& identity) {
  TVR_TRY(auto medium, keys.open_medium(config));
  TVR_TRY(const VaultFileV3 vault, internal::read_vault(*medium));
  return tolvarine_core::vault::open_v3_or_none(vault, identity.secret_view(),
                                                identity.public_bytes());
}

// Reads but writes nothing. No device identity is involved: the password alone opens the vault, so
// this works on a device that is not on its list.
Result<Key> recover_on_medium(keys::KeysService& keys, const settings::AppConfig& config,
                              std::string_view passphrase) {
  TVR_TRY(auto medium, keys.open_medium(config));
  TVR_TRY(const VaultFileV3 vault, internal::read_vault(*medium));
  TVR_TRY(Key key, tolvarine_core::vault::recover_with_passphrase(vault, passphrase));
  log::log("vault recovered via recovery passphrase");
  return key;
}

// Runs the cheap checks first, storage chosen and identity readable, and touches the medium after
// both pass. The local finish follows once the vault is published, so a failure there leaves a
// valid vault behind.
command::CmdResult<void> create_or_replace(const settings::AppPaths& paths,
                                           settings::SettingsStore& settings,
                                           diagnostics::RecentErrors& recent,
                                           keys::KeysService& keys, app::SyncService& sync,
                                           app::AppState& root, const Route& route, bool replace) {
  // One copy serves the storage check, the device name and the medium, so a settings change midway
  // cannot mix two configurations.
  const settings::AppConfig config = settings.copy();
  if (!internal::has_storage(config)) {
    return Unexpected(internal::text_failure(recent, kChooseFolderFirst));
  }
  const std::string device_name = settings::effective_device_name(config);
  auto identity = keys.identity().vault_device_keypair();
  if (!identity)
    return Unexpected(internal::general_failure(recent, route.command, identity.error()));

  auto step = internal::run_setup_step(
      [&] { return create_on_medium(keys, paths, config, *identity, device_name, replace); });
  // Tested before the ordinary failure, since an abnormal end also carries an error in result but
  // is reported under the command name and not as a setup sentence.
  if (step.abnormal) {
    return Unexpected(internal::general_failure(recent, route.command, step.result.error()));
  }
  if (!step.result) {
    return Unexpected(internal::setup_failure(
        recent, route, internal::setup_sentence(route, step.result.error())));
  }
  // A sync still running on the old vault's key would seal clips nobody can open any more.
  if (replace) sync.stop();
  // The key is moved out of the step here and must not be read from it afterwards.
  if (auto failed =
          finish_vault_setup_v3(sync, sync_control::sync_inputs(root), std::move(*step.result))) {
    return Unexpected(internal::text_failure(recent, *failed));
  }
  log::log(replace ? "setup complete (v3 replaced), engine running"
                   : "setup complete (v3 created), engine running");
  return {};
}

// The waiting screen polls every few seconds: a failure that repeats the last one answers the
// same but is neither logged nor recorded again. A success or a "not yet" ends the run.
class JoinPoll {
 public:
  explicit JoinPoll(app::VaultSetupSlots& slots) : slots_(slots) {}

  command::CmdResult<bool> failed(command::CmdError answer, const std::function<void()>& tell) {
    // Joins every part of the error that the user could see, so two failures count as the same
    // when all three parts match. For failures A, A, B, A, tell runs for the first, third and
    // fourth.
    std::string seen = answer.context + '\n' + answer.message + '\n' + answer.detail;
    // Compares and stores within one call on the slot. The comparison must come before the move,
    // which empties seen.
    const bool repeat = slots_.join_poll_failure.with([&](std::optional<std::string>& last) {
      const bool same = last == seen;
      last = std::move(seen);
      return same;
    });
    if (!repeat) tell();
    // Told once per streak, the command's way: the router must not record the repeats.
    answer.recorded = true;
    return Unexpected(std::move(answer));
  }
  command::CmdResult<bool> answered(bool joined) {
    // Forgetting the last failure is what ends a streak: A, not yet, A is told twice.
    slots_.join_poll_failure.set(std::nullopt);
    return joined;
  }

 private:
  app::VaultSetupSlots& slots_;
};

// Sync already runs on this very key: another way in (a recovery, while the waiting screen
// kept asking) has finished the setup, and finishing it again would only tell it twice.
bool already_set_up_with(app::SyncService& sync, keys::SecretVault& keychain, const Key& key) {
  // Both halves are needed: a cached key without running sync still has to be finished, and
  // running sync with another key is a different vault. A keychain that cannot be read counts as
  // no match, so the setup is then finished normally.
  if (!sync.control().has_value()) return false;
  auto cached = keys::load_key(keychain);
  return cached && *cached && **cached == key;
}

std::optional<backend::WatchedFolder> probe_folder(std::string_view path) {
  // An embedded zero byte would cut the path short once it reaches the operating system, and a
  // different folder would be probed.
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path root{std::string(path)};
  // A relative path would depend on the process's working directory.
  if (!root.is_absolute()) return std::nullopt;
  return backend::WatchedFolder::open_read_only(root);
}

// Folds a bad path, a failed probe and a thrown standard exception into false. So true means
// found, while false means not found or not readable.
template <class Probe>
bool probe_answer(std::string_view path, Probe&& probe) {
  try {
    auto folder = probe_folder(path);
    if (!folder) return false;
    Result<bool> found = probe(*folder);
    return found && *found;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

command::CmdResult<void> create_new_vault_v3(const settings::AppPaths& paths,
                                             settings::SettingsStore& settings,
                                             diagnostics::RecentErrors& recent,
                                             keys::KeysService& keys, app::SyncService& sync,
                                             app::AppState& root) {
  return create_or_replace(paths, settings, recent, keys, sync, root, kCreate, false);
}

command::CmdResult<void> replace_vault_v3(const settings::AppPaths& paths,
                                          settings::SettingsStore& settings,
                                          diagnostics::RecentErrors& recent,
                                          keys::KeysService& keys, app::SyncService& sync,
                                          app::AppState& root) {
  return create_or_replace(paths, settings, recent, keys, sync, root, kReplace, true);
}

// Called again and again by the waiting screen. Failures leave through poll.failed and the other
// answers through poll.answered, which keeps the streak in the slots correct; a direct return
// would leave a stale failure there.
command::CmdResult<bool> join_by_wrap_v3(settings::SettingsStore& settings,
                                         diagnostics::RecentErrors& recent, keys::KeysService& keys,
                                         app::SyncService& sync, app::VaultSetupSlots& slots,
                                         app::AppState& root) {
  JoinPoll poll(slots);
  // Builds the action that records an error. It holds its own copy of the error and runs only when
  // the failure is new.
  auto told = [&recent](const command::CmdError& e) {
    return [&recent, e] { command::record(recent, e); };
  };
  const settings::AppConfig config = settings.copy();
  if (!internal::has_storage(config)) {
    command::CmdError e = command::cmd_text(std::string(kChooseFolderFirst));
    return poll.failed(e, told(e));
  }
  auto identity = keys.identity().vault_device_keypair();
  if (!identity) {
    command::CmdError e = command::cmd_error(kJoin.command, identity.error());
    return poll.failed(e, told(e));
  }

  auto step = internal::run_setup_step([&] { return join_on_medium(keys, config, *identity); });
  if (step.abnormal || !step.result) {
    if (step.abnormal) {
      command::CmdError e = command::cmd_error(kJoin.command, step.result.error());
      return poll.failed(e, told(e));
    }
    const std::string sentence = internal::setup_sentence(kJoin, step.result.error());
    // Called for its effects: the value it returns is discarded because the answer is already made
    // from the same sentence. Capturing the sentence by reference works because the poll runs the
    // action before returning.
    return poll.failed(command::cmd_text(sentence), [&recent, &sentence] {
      static_cast<void>(internal::setup_failure(recent, kJoin, sentence));
    });
  }
  // The first star opens the result and the second, on the next line, the optional key. Being
  // without a key is a normal answer here, not an error.
  if (!*step.result) return poll.answered(false);
  if (already_set_up_with(sync, keys.keychain(), **step.result)) return poll.answered(true);

  // Uses finish_steps and not finish_vault_setup_v3, which would log its line on each poll. Here
  // the line is handed to the poll and logged once per streak.
  if (auto failed = finish_steps(sync, sync_control::sync_inputs(root), std::move(**step.result))) {
    command::CmdError e = command::cmd_text(failed->text);
    return poll.failed(e, [&recent, e, line = failed->line] {
      log::log(line);
      command::record(recent, e);
    });
  }
  log::log("setup complete (paired via QR), engine running");
  return poll.answered(true);
}

command::CmdResult<void> recover_vault_v3(settings::SettingsStore& settings,
                                          diagnostics::RecentErrors& recent,
                                          keys::KeysService& keys, app::SyncService& sync,
                                          app::AppState& root, std::string_view passphrase) {
  // Counts bytes, and refuses before settings or medium are read.
  if (passphrase.size() < tolvarine_core::vault::kMinRecoveryPassphrase) {
    return Unexpected(internal::text_failure(recent, kRecoveryTooShort));
  }
  const settings::AppConfig config = settings.copy();
  if (!internal::has_storage(config)) {
    return Unexpected(internal::text_failure(recent, kChooseStorageBeforeRecovery));
  }
  // No identity is loaded beforehand, unlike in create and join, because the password does the
  // opening.
  auto step = internal::run_setup_step([&] { return recover_on_medium(keys, config, passphrase); });
  if (step.abnormal) {
    return Unexpected(internal::general_failure(recent, kRecover.command, step.result.error()));
  }
  if (!step.result) {
    return Unexpected(internal::setup_failure(
        recent, kRecover, internal::setup_sentence(kRecover, step.result.error())));
  }
  {
    // The engine start's heal puts this device back on the list: the recovery did that.
    const auto asked = keys.heal().user_repair();
    if (auto failed =
            finish_vault_setup_v3(sync, sync_control::sync_inputs(root), std::move(*step.result))) {
      return Unexpected(internal::text_failure(recent, *failed));
    }
  }
  log::log("setup complete (recovered), engine running");
  return {};
}

bool vault_exists(std::string_view path) {
  return probe_answer(path,
                      [](const backend::WatchedFolder& f) { return backend::vault_exists(f); });
}

bool incompatible_vault_exists(std::string_view path) {
  return probe_answer(
      path, [](const backend::WatchedFolder& f) { return backend::incompatible_vault_exists(f); });
}

// Wraps the shared finish for callers that report a failure once: the line is logged here, and the
// returned text is for the user. An empty return means that sync is running.
std::optional<std::string> finish_vault_setup_v3(app::SyncService& sync, const app::SyncInputs& in,
                                                 Key key) {
  auto failed = finish_steps(sync, in, std::move(key));
  if (!failed) return std::nullopt;
  log::log(failed->line);
  return std::move(failed->text);
}

// Gathers the sync inputs from the whole state for callers that hold nothing narrower.
std::optional<std::string> finish_vault_setup_v3(app::AppState& state, Key key) {
  return finish_vault_setup_v3(state.sync, sync_control::sync_inputs(state), std::move(key));
}

}  // namespace tolvarine_desktop::vault_setup
