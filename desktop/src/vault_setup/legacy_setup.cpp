/*
 * Sets this device up with the older vault file that a password opens: unlocking the one on the
 * storage, joining by a bundle that carries it, and making or reading such a bundle. unlock_vault
 * and join_vault check the password length and the storage setting, then run_setup runs the step
 * that yields the key and gives it to finish_vault_setup. That caches the key, saves the
 * passphrase and starts sync, in this order. The lasting state is in the keychain, the settings
 * and the storage, not here.
 */
#include "vault_setup/legacy_setup.hpp"

#include <unicode/ucasemap.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "keys/keychain.hpp"
#include "keys/medium.hpp"
#include "settings/device_name.hpp"
#include "sync/vault_medium.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "vault/join.hpp"
#include "vault/legacy_vault.hpp"
#include "vault_setup/internal/setup_route.hpp"

namespace tolvarine_desktop::vault_setup {
namespace {

namespace log = tolvarine_core::base::log;
namespace backend = tolvarine_core::backend;
namespace join = tolvarine_core::join;
using internal::Route;
using tolvarine_core::Case;
using tolvarine_core::fail;
using tolvarine_core::Result;
using tolvarine_core::Unexpected;
using tolvarine_core::crypto::Key;
using tolvarine_core::vault::VaultFile;

// Both ask for at least this many bytes of UTF-8.
constexpr std::size_t kMinPassword = 8;
// Counted in code points, not bytes, so the cut never splits a character.
constexpr std::size_t kHintChars = 8;

// The flow picks the wording of a failure: the same error can read differently when unlocking than
// when joining.
constexpr Route kUnlock{"unlock_vault", "error: unlock vault: ", SetupFlow::LegacyUnlock};
constexpr Route kJoinVault{"join_vault", "error: join vault: ", SetupFlow::General};
constexpr std::string_view kGenerate = "generate_join_bundle";
constexpr std::string_view kParse = "parse_join_bundle";

// Turns a missing file into NoVault, so callers can use the result without a second check; a file
// that cannot be read keeps its own error.
Result<VaultFile> read_legacy_vault(const backend::SyncBackend& medium) {
  TVR_TRY(std::optional<VaultFile> file, backend::load_vault(medium));
  if (!file) return fail(Case::NoVault);
  return std::move(*file);
}

// Only yields the key and leaves the vault file as it is; storing the secrets is the work of
// finish_vault_setup.
Result<Key> unlock_on_medium(keys::KeysService& keys, const settings::AppConfig& config,
                             std::string_view passphrase) {
  TVR_TRY(auto medium, keys.open_medium(config));
  TVR_TRY(const VaultFile file, read_legacy_vault(*medium));
  TVR_TRY(Key key, tolvarine_core::vault::unlock(file, passphrase));
  log::log("vault unlocked");
  return key;
}

// A wrong password fails before the medium is touched.
Result<Key> join_on_medium(keys::KeysService& keys, const settings::AppConfig& config,
                           std::string_view bundle, std::string_view passphrase) {
  TVR_TRY(const join::JoinBundle decoded, join::decode(bundle));
  // The vault file comes from the bundle itself, so joining does not read one from the storage.
  const VaultFile file = decoded.to_vault_file();
  TVR_TRY(Key key, tolvarine_core::vault::unlock(file, passphrase));
  TVR_TRY(auto medium, keys.open_medium(config));
  TVR_TRY_VOID(backend::store_vault(*medium, file));
  log::log("vault joined via bundle");
  return key;
}

// Needs no password: the file goes into the bundle as it is stored, and whoever joins has to open
// it there.
Result<std::string> bundle_of_medium(keys::KeysService& keys, const settings::AppConfig& config) {
  TVR_TRY(auto medium, keys.open_medium_read_only(config));
  TVR_TRY(const VaultFile file, read_legacy_vault(*medium));
  return join::from_vault_file(file).encode();
}

// Runs a legacy setup's blocking step and its finish; `done` is logged on success, with
// whether sync runs: the engine routes a format-2 vault to its re-setup instead.
template <class Step>
command::CmdResult<void> run_setup(diagnostics::RecentErrors& recent, app::SyncService& sync,
                                   app::AppState& root, const Route& route,
                                   std::string_view passphrase, Step&& step,
                                   std::string_view done) {
  auto ran = internal::run_setup_step(std::forward<Step>(step));
  // Tested first because a step ended by an exception also holds a failed result, and the next
  // branch would turn its text into a setup sentence.
  if (ran.abnormal) {
    return Unexpected(internal::general_failure(recent, route.command, ran.result.error()));
  }
  if (!ran.result) {
    return Unexpected(internal::setup_failure(recent, route,
                                              internal::setup_sentence(route, ran.result.error())));
  }
  // An engaged optional here is the text of a failure; empty means success. The key is moved out,
  // so ran.result must not be read afterwards.
  if (auto failed = finish_vault_setup(sync, sync_control::sync_inputs(root), passphrase,
                                       std::move(*ran.result))) {
    return Unexpected(internal::text_failure(recent, *failed));
  }
  log::log(std::string(done) +
           (sync.control() ? ", engine running" : ", sync waits for the re-setup"));
  return {};
}

// Unicode upper-casing of the root locale; the text as it stands when ICU cannot map it.
std::string upper_case(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status) || map == nullptr) {
    if (map != nullptr) ucasemap_close(map);
    return text;
  }
  // Upper-casing can lengthen UTF-8 up to threefold: U+0390 takes 2 bytes and becomes three code
  // points of 2 bytes each, 6 in all, which fits the 2 * 3 + 1 = 7 reserved. The extra byte is for
  // the terminator.
  std::string out(text.size() * 3 + 1, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU calls do nothing when handed a status that already holds a failure, so without this
    // reset the second attempt would not run after an overflow.
    status = U_ZERO_ERROR;
    const std::int32_t n =
        ucasemap_utf8ToUpper(map, out.data(), static_cast<std::int32_t>(out.size()), text.data(),
                             static_cast<std::int32_t>(text.size()), &status);
    // On overflow ICU returns the length it needs, so one retry with that size is enough; a second
    // overflow falls through to the failure check.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && n > 0) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    ucasemap_close(map);
    if (U_FAILURE(status) || n < 0) return text;
    // The count leaves out the terminator, so this cuts off both it and the unused tail.
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  ucasemap_close(map);
  return text;
}

}  // namespace

// These keys are what a reader of the JSON looks up, so they stay as they are even if the fields
// are renamed.
tolvarine_core::base::Json JoinBundleInfo::to_json() const {
  tolvarine_core::base::Json j = tolvarine_core::base::Json::object();
  j["vaultId"] = vault_id;
  j["displayHint"] = display_hint;
  j["deviceName"] = device_name;
  return j;
}

command::CmdResult<void> unlock_vault(settings::SettingsStore& settings,
                                      diagnostics::RecentErrors& recent, keys::KeysService& keys,
                                      app::SyncService& sync, app::AppState& root,
                                      std::string_view passphrase) {
  // size() counts bytes: seven ASCII letters are refused, while four letters of two bytes each
  // pass.
  if (passphrase.size() < kMinPassword) {
    return Unexpected(internal::text_failure(recent, kOlderPasswordTooShort));
  }
  // One copy serves both the storage check and the step, so a settings change in between cannot
  // make them disagree.
  const settings::AppConfig config = settings.copy();
  if (!internal::has_storage(config)) {
    return Unexpected(internal::text_failure(recent, kLegacyChooseStorage));
  }
  // The step captures by reference, which holds because run_setup runs it before returning.
  return run_setup(
      recent, sync, root, kUnlock, passphrase,
      [&] { return unlock_on_medium(keys, config, passphrase); }, "setup complete (unlocked)");
}

command::CmdResult<void> join_vault(settings::SettingsStore& settings,
                                    diagnostics::RecentErrors& recent, keys::KeysService& keys,
                                    app::SyncService& sync, app::AppState& root,
                                    std::string_view bundle, std::string_view passphrase) {
  // Checked before the bundle is decoded, so a short password is reported even when the bundle is
  // bad too.
  if (passphrase.size() < kMinPassword) {
    return Unexpected(internal::text_failure(recent, kPassphraseTooShort));
  }
  const settings::AppConfig config = settings.copy();
  if (!internal::has_storage(config)) {
    return Unexpected(internal::text_failure(recent, kLegacyChooseStorage));
  }
  return run_setup(
      recent, sync, root, kJoinVault, passphrase,
      [&] { return join_on_medium(keys, config, bundle, passphrase); }, "setup complete (joined)");
}

command::CmdResult<std::string> generate_join_bundle(settings::SettingsStore& settings,
                                                     diagnostics::RecentErrors& recent,
                                                     keys::KeysService& keys) {
  const settings::AppConfig config = settings.copy();
  // An exception and an ordinary failure get the same answer here, so the abnormal flag is not
  // consulted.
  auto ran = internal::run_setup_step([&] { return bundle_of_medium(keys, config); });
  if (!ran.result)
    return Unexpected(internal::general_failure(recent, kGenerate, ran.result.error()));
  return std::move(*ran.result);
}

// Only decodes, touching neither the storage nor the password, so success does not mean that
// joining will work. A failure goes back without being put in the recent errors.
command::CmdResult<JoinBundleInfo> parse_join_bundle(std::string_view bundle) {
  auto decoded = join::decode(bundle);
  if (!decoded) return Unexpected(command::cmd_error(kParse, decoded.error()));
  return join_bundle_info(decoded->vault_id, std::nullopt);
}

// A valid v3 vault on the storage settles the answer as false. If the storage cannot be opened or
// probed, the keychain alone decides, and a keychain that cannot be read counts as holding no
// passphrase.
bool legacy_sync_passphrase_available(settings::SettingsStore& settings, keys::KeysService& keys) {
  const settings::AppConfig config = settings.copy();
  if (auto medium = keys.open_medium_read_only(config)) {
    auto probe = backend::probe_vault_v3(**medium);
    if (probe && probe->kind == backend::VaultProbe::Kind::Valid) return false;
  }
  auto stored = keys::load_passphrase(keys.keychain());
  return stored && stored->has_value();
}

JoinBundleInfo join_bundle_info(std::string_view vault_id, std::optional<std::string_view> name) {
  JoinBundleInfo info;
  info.vault_id = std::string(vault_id);
  // Invalid UTF-8 is replaced before the cut, so the hint is valid text, while vault_id keeps the
  // original bytes. An id of "ab12cd34-ef" gives the hint "AB12CD34".
  const std::string text = tolvarine_core::base::utf8_lossy(vault_id);
  info.display_hint =
      upper_case(text.substr(0, tolvarine_core::base::code_point_prefix(text, kHintChars)));
  if (name) info.device_name = settings::trim_white_space(*name);
  return info;
}

// Returns the text of what went wrong, or nothing on success. The key has to be in the keychain
// before sync starts, so failing to store it ends the setup.
std::optional<std::string> finish_vault_setup(app::SyncService& sync, const app::SyncInputs& in,
                                              std::string_view passphrase, Key key) {
  {
    const Key cached = std::move(key);  // wiped once cached, whatever follows
    if (auto stored = keys::store_key(in.keys.keychain(), cached, in.keys.heal().gate()); !stored) {
      std::string text = stored.error().user_message();
      log::log("error: store key: " + text);
      return text;
    }
  }
  keys::ProtectedStore store(in.keys.keychain());
  // Losing the passphrase does not stop the setup, since the key is already cached; it is kept so
  // that it can be revealed later.
  if (auto saved = store.save(keys::kPassphraseAccount, passphrase); !saved) {
    log::log("warn: store passphrase for reveal failed: " +
             saved.error().with_context("store passphrase in OS keychain").user_message());
  }
  // Not started is no failure here: the secrets are in place for the re-setup.
  auto started = sync.start(in);
  // Nothing is rolled back when the start fails: the key, and the passphrase if it was saved, stay
  // in the keychain.
  if (!started) {
    std::string text = started.error().user_message();
    log::log("error: engine start after setup: " + text);
    return text;
  }
  return std::nullopt;
}

}  // namespace tolvarine_desktop::vault_setup
