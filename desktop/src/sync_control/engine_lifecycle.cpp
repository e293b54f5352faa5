/*
 * Brings clipboard sync up from the current settings: checks the storage, gets the vault key,
 * mends the vault file where it can, builds the engine, tries the LAN mesh and spawns the loop
 * thread. SyncService::start and restart_if both take the lifecycle lock and run start_locked,
 * which fills the service's slots after the thread exists, so a refused start has nothing to undo
 * there. The outcome has three forms: true for running, false when setup is still needed (no
 * storage, no key, an older vault), and an error for a failed step. The mesh and the vault repairs
 * are best effort: their failures are logged or passed over, and the start goes on.
 */
#include "sync_control/engine_lifecycle.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "history/history_store.hpp"
#include "keys/medium.hpp"
#include "keys/startup_key.hpp"
#include "keys/vault_shadow.hpp"
#include "materialize/materialize.hpp"
#include "platform/clip_backend.hpp"
#include "settings/device_name.hpp"
#include "settings/dirs.hpp"
#include "sync/vault_medium.hpp"
#include "sync_control/storage_rules.hpp"
#include "sync_control/vault_watch.hpp"
#include "sync_loop/ignore_patterns.hpp"
#include "vault/legacy_vault.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

namespace fs = std::filesystem;
namespace log = tolvarine_core::base::log;
namespace backend = tolvarine_core::backend;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::crypto::Key;
using ProbeKind = backend::VaultProbe::Kind;

// Unsigned overflow would wrap to a small number and turn a huge age limit into a short one, so
// the division tests for it first. With a = 300'000'000'000'000 days and b = 86'400'000, max / a
// is 61'489, b is larger, and the result is the maximum.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    // The test a != 0 comes first because it guards the division.
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

std::string kind_word(const Error& e) {
  switch (e.kind()) {
    case tolvarine_core::ErrorKind::Validation:
      return "Validation";
    case tolvarine_core::ErrorKind::Network:
      return "Network";
    case tolvarine_core::ErrorKind::Server:
      return "Server";
    case tolvarine_core::ErrorKind::Permission:
      return "Permission";
    case tolvarine_core::ErrorKind::Storage:
      return "Storage";
    case tolvarine_core::ErrorKind::Internal:
      return "Internal";
  }
  // Reached when the value matches none of the cases; leaving out a default lets the compiler warn
  // about an enumerator added later.
  return "Internal";
}

// The development mode: the key comes from a passphrase over a format-2 vault.
Result<Key> passphrase_key(const settings::AppConfig& config, const app::SyncInputs& in,
                           std::string_view passphrase) {
  TVR_TRY(auto medium, in.keys.open_medium(config));
  TVR_TRY(auto legacy, backend::load_vault(*medium));
  // An absent vault is a successful but empty load, so it has to be turned into an error here;
  // otherwise the dereference below would have nothing to read.
  if (!legacy) {
    return fail(
        Error::message("TOLVARINE_PASSPHRASE is set but the sync folder has no vault.json"));
  }
  TVR_TRY(auto key, tolvarine_core::vault::unlock(*legacy, passphrase));
  log::log("key derived from TOLVARINE_PASSPHRASE (dev mode; keychain bypassed)");
  return key;
}

// In the app-managed local storage nobody else can bring the vault file back: rebuild it.
void repair_local_vault(const settings::AppConfig& config, const app::SyncInputs& in,
                        const Key& key) {
  // Each early return here is silent and harmless to the caller: start_locked goes on, and a
  // medium that cannot be opened shows up again when the engine's own handle is opened.
  auto medium = in.keys.open_medium(config);
  if (!medium) return;
  auto first = backend::probe_vault_v3(**medium);
  if (!first || (first->kind != ProbeKind::Missing && first->kind != ProbeKind::Corrupt)) return;
  auto second = backend::probe_vault_v3(**medium);
  // A missing file may mean that the storage holds a vault of another format. Nothing is written
  // beside such a vault, and a lookup that fails counts as having found one.
  if (second && second->kind == ProbeKind::Missing) {
    auto incompatible = backend::incompatible_vault_exists(**medium);
    if (!incompatible || *incompatible) return;
  }
  auto identity = in.keys.identity().vault_device_keypair();
  if (!identity) return;
  const auto pub = identity->public_bytes();
  auto repaired = backend::repair_vault_v3(**medium, key, identity->secret_view(), pub,
                                           settings::effective_device_name(config),
                                           in.clock.now_ms(), in.random);
  if (repaired) {
    log::log(
        "startup: repaired a missing/corrupt vault.json locally from the cached vault key (v3)");
  } else {
    log::log("startup: local vault repair skipped: " + repaired.error().user_message());
  }
}

// Takes the attempt from heal_vault_v3_now as it is: no attempt logs nothing, and a failure is
// split by whether it carries a notice. Kinds not named here are not logged.
void log_heal(const std::optional<keys::HealAttempt>& attempt) {
  if (!attempt) return;
  using Kind = keys::HealAttempt::Kind;
  if (attempt->kind == Kind::ProofStamped) {
    log::log(
        "startup: stamped the vault's currency proof (it had none), so a device that loses "
        "its device-list entry can repair itself");
  } else if (attempt->kind == Kind::Failed && !attempt->notice) {
    // This branch must stay ahead of the next one, which reads the notice without testing it
    // again.
    log::log("startup: vault self-heal did not complete; will retry later");
  } else if (attempt->kind == Kind::Failed) {
    log::log("startup: vault self-heal refused (" + attempt->notice->kind +
             ") -- this device is not in the vault's device list");
  }
}

// True when the medium holds only a vault of an older format: the guided re-setup.
Result<bool> only_older_vault(const settings::AppConfig& config, const app::SyncInputs& in) {
  TVR_TRY(auto medium, in.keys.open_medium(config));
  auto exists = backend::vault_exists(*medium);
  auto incompatible = backend::incompatible_vault_exists(*medium);
  // Lookup errors are not passed on: if the search for an incompatible vault fails, the answer is
  // false; if vault_exists fails, the current vault counts as absent. An error from opening the
  // medium does reach the caller.
  return incompatible && *incompatible && !(exists && *exists);
}

// A null result covers a mesh that is switched off, not built in or failed to start; start_locked
// carries on without one in each case.
std::shared_ptr<app::DesktopMesh> start_mesh(
    const settings::AppConfig& config, const app::SyncInputs& sync, const Key& auth,
    std::shared_ptr<tolvarine_core::engine::SyncEngine> engine,
    const sync_loop::ControlSender& control,
    const std::shared_ptr<tolvarine_core::base::Wakeup>& wakeup) {
  if (!config.lan_enabled) {
    sync.p2p.set_active(false);
    log::log("lan mesh disabled in config");
    log::debug("mesh: not started (Direct LAN is off)");
    return nullptr;
  }
  app::MeshStartInputs in;
  in.device_id = config.device_id;
  in.device_name = settings::effective_device_name(config);
  in.port = config.lan_port;
  // Borrowed from a local of start_locked, so the pointer is good no longer than that call; a mesh
  // that needs the key later must hold its own copy.
  in.auth_key = &auth;
  // From the local copy of the vault file: the medium is not read again for it.
  if (auto shadow = keys::vault_shadow::load(sync.paths)) in.vault_id = shadow->vault_id;
  in.trusted = config.trusted_devices;
  std::size_t v4 = 0;
  std::size_t v6 = 0;
  for (const auto& entry : config.manual_peers) {
    auto parsed = parse_peer_addr(entry);
    if (!parsed) {
      log::log("error: manual peer '" + entry + "': " + parsed.error().user_message());
      continue;
    }
    (parsed->ip().is_v4() ? v4 : v6) += 1;
    in.manual_peers.push_back(*parsed);
  }
  in.engine = std::move(engine);
  in.control = control;
  in.wakeup = wakeup;
  log::debug("mesh: starting on port " + std::to_string(config.lan_port) + ", " +
             std::to_string(config.trusted_devices.size()) + " trusted device(s), " +
             std::to_string(in.manual_peers.size()) + " manual peer(s) (" + std::to_string(v4) +
             " v4 / " + std::to_string(v6) + " v6)");
  if (!sync.start_mesh) {
    // Nothing failed: a build without the mesh says so once, as news rather than an error.
    log::log("lan mesh: not part of this build");
    return nullptr;
  }
  Result<std::shared_ptr<app::DesktopMesh>> started = sync.start_mesh(in);
  // A successful result may still hold a null mesh. That counts as a failure too, and gets a
  // message of its own because there is no error to quote.
  if (!started || !*started) {
    const Error e = started ? Error::message("the LAN mesh did not start") : started.error();
    log::log("error: lan mesh failed to start: " + e.user_message());
    log::debug("mesh: start failed, kind=" + kind_word(e));
    return nullptr;
  }
  log::log("lan mesh active on port " + std::to_string(config.lan_port));
  return *started;
}

// The readiness check refuses a damaged vault file, so the start-up restore of this device's
// last-good copy would never be reached: a damaged file goes back here first.
bool restore_damaged_vault(const settings::AppConfig& config, const app::SyncInputs& in) {
  // Passphrase mode does not use the cached key, app-managed storage passes the readiness check
  // without a probe, and a folder that needs attention would be refused again whatever was
  // restored.
  if (in.env.passphrase_mode() || is_app_managed_lan_storage(in.paths, config) ||
      shared_folder_attention(in.paths, config)) {
    return false;
  }
  {
    // The probe uses a read-only handle, and the block closes it before the writable one is
    // opened. Any kind but Corrupt ends here: a missing file in a shared folder may still be on
    // its way, so it must not be written.
    auto medium = in.keys.open_medium_read_only(config);
    if (!medium) return false;
    auto probe = backend::probe_vault_v3(**medium);
    if (!probe || probe->kind != ProbeKind::Corrupt) return false;
  }
  auto cached = keys::load_key(in.keys.keychain());
  if (!cached || !*cached) return false;
  auto medium = in.keys.open_medium(config);
  if (!medium) return false;
  return in.keys.heal().restore_vault_from_last_good(**medium, **cached);
}

}  // namespace

}  // namespace tolvarine_desktop::sync_control

namespace tolvarine_desktop::app {

namespace log = tolvarine_core::base::log;
namespace backend = tolvarine_core::backend;
using sync_control::ensure_existing_shared_storage_ready;
using sync_control::is_app_managed_lan_storage;
using sync_control::kind_word;
using sync_control::local_clip_store_dir;
using sync_control::log_heal;
using sync_control::loop_settings_of;
using sync_control::only_older_vault;
using sync_control::passphrase_key;
using sync_control::repair_local_vault;
using sync_control::restore_damaged_vault;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::crypto::Key;

// The caller holds the lifecycle lock, as start and restart_if do. That makes the running() test
// and the filling of the slots one step: of four concurrent starts one spawns the thread, and the
// others find it running and return true as well.
Result<bool> SyncService::start_locked(const SyncInputs& in) {
  if (running()) return true;
  // One snapshot serves the whole start, so a settings change midway cannot give the engine, the
  // mesh and the loop different values.
  const settings::AppConfig config = in.config.copy();
  if (!config.sync_root && config.webdav_url.empty()) return false;

  auto ready = ensure_existing_shared_storage_ready(in.paths, config, in.keys.keychain(), in.clock);
  // A restore does not settle the matter by itself: the readiness check runs again and its answer
  // decides. Without a restore the first error stands.
  if (!ready && restore_damaged_vault(config, in)) {
    ready = ensure_existing_shared_storage_ready(in.paths, config, in.keys.keychain(), in.clock);
  }
  if (!ready) {
    log::debug("engine start: shared storage not ready, kind=" + kind_word(ready.error()));
    return fail(std::move(ready).error());
  }

  std::optional<Key> cached;
  // Passphrase mode skips the repairs and the older-format check, since the older format is the
  // one it opens; the check would turn its vault away.
  if (in.env.passphrase_mode()) {
    TVR_TRY(auto key, passphrase_key(config, in, in.env.dev_passphrase));
    cached.emplace(std::move(key));
  } else {
    TVR_TRY(auto stored, keys::load_key(in.keys.keychain()));
    // No cached key is not an error: false tells the caller that this device still has to be set
    // up or joined.
    if (!stored) return false;
    cached.emplace(std::move(*stored));
    // Repairs first, so the keys below are read from the vault file they leave behind.
    if (auto medium = in.keys.open_medium(config)) {
      in.keys.heal().restore_vault_from_last_good(**medium, *cached);
    }
    if (is_app_managed_lan_storage(in.paths, config)) {
      repair_local_vault(config, in, *cached);
    }
    // Runs after the restore and the local rebuild, so it works on the file they left.
    log_heal(in.keys.heal().heal_vault_v3_now(config, *cached));
    // Asked after the repairs, and before any keys are derived or an engine is built for a vault
    // this start cannot use.
    TVR_TRY(const bool older, only_older_vault(config, in));
    if (older) {
      log::log("startup: folder vault is an older version; routing to guided re-setup");
      return false;
    }
  }

  // The lambda captures `in` by reference, which is enough for a context that is built for this
  // call.
  tolvarine_core::crypto::VaultKeys keys = keys::vault_keys_for_startup(
      config, *cached,
      keys::StartupKeyContext{
          in.keys.medium_opener(), [&in]() { return in.keys.identity().vault_device_keypair(); },
          in.keys.keychain(), in.keys.heal().gate(), in.paths, in.keys.random()});
  // Must come before the engine is built, because `keys` is moved into it.
  const Key auth = tolvarine_core::crypto::auth_key(keys.current);

  TVR_TRY(std::unique_ptr<backend::SyncBackend> medium, in.keys.open_medium(config));
  // The wrapper takes ownership and hands back the medium the engine will use. The writer's handle
  // opened further down does not pass through it.
  if (in.wrap_medium) medium = in.wrap_medium(std::move(medium));
  // Shared ownership: the mesh, the loop and the service's slot each get a handle, so a loop
  // thread that outlives a stop still has its engine.
  std::shared_ptr<tolvarine_core::engine::SyncEngine> engine =
      tolvarine_core::engine::SyncEngine::new_with_keys(
          std::move(medium), std::move(keys), config.device_id,
          tolvarine_core::engine::EngineOptions{config.max_clip_bytes, config.history_limit,
                                                config.text_only, config.paused},
          in.clock, in.random);
  // The vault lists devices by key, the clips by device id: the key in this device's watermark
  // lets the others put this device's name on its clips. Set on every start, so a new identity
  // or a re-join is written from the first poll on.
  if (!in.env.passphrase_mode()) {
    // A missing identity costs the name on this device's clips, not the sync itself, so it is
    // logged and the start goes on.
    if (auto identity = in.keys.identity().vault_device_keypair()) {
      engine->set_vault_pub(identity->public_base64());
    } else {
      log::debug("sync: no device identity to name in the watermark: " +
                 identity.error().user_message());
    }
  }
  // The store steps come before the mesh starts, so their errors can return at once without a mesh
  // to shut down.
  const auto store_dir = local_clip_store_dir(in.paths);
  if (!store_dir)
    return fail(Error::message("no local data directory available for the clip store"));
  TVR_TRY_VOID(engine->enable_local_store(*store_dir));

  // The mesh and the loop get copies of the sender, and the original moves into the service at the
  // very end; moving it earlier would leave the later users an empty one.
  auto channel = tolvarine_core::base::channel<sync_loop::Control>();
  auto wakeup = std::make_shared<tolvarine_core::base::Wakeup>();
  std::shared_ptr<app::DesktopMesh> mesh =
      sync_control::start_mesh(config, in, auth, engine, channel.sender, wakeup);

  // Stored before the loop thread exists, so it cannot overwrite a value set from that thread.
  in.shared->sync_ok.store(true);

  sync_loop::LoopInputs loop(engine, in.shared, std::move(channel.receiver), channel.sender,
                             in.clock);
  loop.settings = loop_settings_of(config);
  loop.mesh = mesh;
  loop.wakeup = wakeup;
  loop.notifier = in.notify;
  loop.usage = in.usage;
  // A plain pointer: the loop does not own the object, so its owner has to keep it alive for as
  // long as the loop may use it.
  loop.save_file = in.received_file_steps.get();
  // Its own handle, so the writer's uploads never queue behind the engine's reads.
  if (auto writer = in.keys.open_medium(config)) {
    loop.writer_backend = std::move(*writer);
  } else {
    log::log("warn: sync: the back-end writer shares the engine's connection: " +
             writer.error().user_message());
  }
  loop.clipboard_backend = platform::backend();
  loop.history_db = history::history_db_path(in.paths);
  loop.local_only = in.history.shared_registry();
  loop.materializer = materialize::Materializer(in.paths.files_data_home);
  // Comes last, so the hook sees the filled inputs and can replace any of them before they move
  // into the thread.
  if (in.prepare_loop) in.prepare_loop(loop);

  // The handle sees the end once the body and `loop` are gone: by then the loop has released
  // everything it was given, a throw included.
  auto thread = tolvarine_core::base::spawn_guarded(
      "sync", [loop = std::move(loop)]() mutable { sync_loop::run(std::move(loop)); });
  // The mesh is already running at this point but no slot holds it yet, so a later stop could not
  // reach it.
  if (!thread) {
    // Nothing may be left behind for a thread that does not exist.
    if (mesh) mesh->shutdown();
    return fail(std::move(thread).error());
  }
  // From here on no step returns an error. The control sender is set last, after the engine and
  // the thread are in place.
  if (mesh) set_mesh(mesh);
  set_engine(std::move(engine));
  install_thread(std::move(*thread));
  set_control(std::move(channel.sender));
  return true;
}

Result<bool> SyncService::start(const SyncInputs& in) {
  // The lambda limits the lock to the start itself; it is released before after_start runs.
  Result<bool> started = [&] {
    const auto lock = lock_lifecycle();
    return start_locked(in);
  }();
  // start_locked also returns true for a service that was already running, so after_start is
  // called on repeated starts too and has to cope with that. Its failure is recorded but does not
  // change the result.
  if (started && *started && in.after_start) {
    // Without the lifecycle lock: the watch's restarts take it.
    if (auto watching = in.after_start(); !watching) {
      log::log("error: vault: the vault watch did not start: " + watching.error().user_message());
      in.recent_errors.record_error("vault watch", watching.error().user_message());
    }
  }
  return started;
}

// An empty optional means nothing was done because another engine, or none, is in place. Otherwise
// the inner result is that of the new start; if it is false or an error, sync stays stopped.
// after_start is not run on this path.
std::optional<Result<bool>> SyncService::restart_if(
    const SyncInputs& in, const tolvarine_core::engine::SyncEngine* running) {
  const auto lock = lock_lifecycle();
  // The pointer is compared and never dereferenced, so it may belong to an engine that is already
  // gone. Null is refused explicitly because it would match an empty slot.
  if (running == nullptr || engine().get() != running) return std::nullopt;
  // The stop has to come first: start_locked returns true at once while the service runs, and
  // nothing would be restarted.
  stop_locked();
  return start_locked(in);
}

}  // namespace tolvarine_desktop::app

namespace tolvarine_desktop::sync_control {

app::SyncInputs sync_inputs(app::AppState& state) {
  const app::AppWorld& world = state.world();
  app::SyncInputs in{
      .config = state.config,
      .keys = state.keys,
      .history = state.history,
      .recent_errors = state.recent_errors,
      .p2p = state.lan.p2p(),
      .paths = state.paths(),
      .clock = state.clock(),
      .random = *world.random,
      .shared = state.shared,
      .usage = state.usage,
      .received_file_steps = state.received_file_steps,
      .env = world.sync_env,
      .start_mesh = {},
      .notify = world.notify,
      .prepare_loop = world.prepare_loop,
      .wrap_medium = world.wrap_medium,
      .after_start = [&state] { return start_vault_watch(state); },
      .telemetry = &state.telemetry(),
  };
  // Wrapped just when the world has a starter. A lambda around an empty function would look set,
  // and the test in the mesh step for a build without a mesh would no longer work.
  if (world.start_mesh) {
    // Both captures are references, the starter's into the state's world, so the state must
    // outlive these inputs.
    in.start_mesh = [&state, &starter = world.start_mesh](const app::MeshStartInputs& mesh) {
      return starter(state, mesh);
    };
  }
  return in;
}

Result<void> ensure_existing_shared_storage_ready(const settings::AppPaths& paths,
                                                  const settings::AppConfig& config,
                                                  keys::SecretVault& keychain,
                                                  tolvarine_core::base::Clock& clock) {
  // Passed without a probe: a missing or corrupt file here is rebuilt later in the start from the
  // cached key, and a refusal would keep that from being reached.
  if (is_app_managed_lan_storage(paths, config)) return {};
  if (auto attention = shared_folder_attention(paths, config)) {
    return fail(Error::message(*attention));
  }
  auto medium = keys::open_backend_read_only(config, keychain, clock);
  // The reason the open failed is dropped; the user sees the same message as for a vault file that
  // has not arrived.
  if (!medium) return fail(Error::message(std::string(kNotReady)));
  auto probe = backend::probe_vault_v3(**medium);
  // OtherVersion has to pass, so that the start gets as far as the passphrase unlock or the guided
  // re-setup instead of reporting a folder that is not ready.
  if (probe && (probe->kind == ProbeKind::Valid || probe->kind == ProbeKind::OtherVersion)) {
    return {};
  }
  return fail(Error::message(std::string(kNotReady)));
}

std::optional<fs::path> local_clip_store_dir(const settings::AppPaths& paths) {
  const auto data = settings::data_dir(paths);
  if (!data) return std::nullopt;
  return *data / "clip-store";
}

// Splits the text into host and port, checks both, then resolves. For "[::1]:5000" the bracket
// closes at index 4, the host is the 3 characters from index 1, and the port starts at index 6.
// The lookup can block.
Result<tolvarine_core::lan::SocketAddr> parse_peer_addr(std::string_view entry) {
  const std::string text = settings::trim_white_space(entry);
  std::string host = text;
  std::string port = std::to_string(kDefaultLanPort);
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return fail(Error::message("unclosed '[' in the address"));
    host = text.substr(1, close - 1);
    // With nothing after the bracket, as in "[::1]", the default port stays.
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return fail(Error::message("expected ':' after ']'"));
      port = text.substr(close + 2);
    }
  } else if (const auto colon = text.find(':'); colon != std::string::npos) {
    // A second colon marks an IPv6 address without brackets: "fe80::1:41952" could end in a port
    // or in a group.
    if (text.find(':', colon + 1) != std::string::npos) {
      return fail(Error::message(
          "an IPv6 address must be written in square brackets with a port, for example "
          "[fe80::1]:41952"));
    }
    host = text.substr(0, colon);
    // A trailing colon, as in "host:", leaves the port empty, which is refused below rather than
    // replaced by the default.
    port = text.substr(colon + 1);
  }
  if (host.empty()) return fail(Error::message("no host in the address"));
  // The order matters: std::stoul throws on text that is not a number or is too large, so the
  // length and digit tests run first. "70000" passes those and fails the range; "0" is refused as
  // well.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(port) == 0 || std::stoul(port) > 65535) {
    return fail(Error::message("invalid port '" + port + "'"));
  }
  // Zeroed hints leave the address family open, so IPv4 and IPv6 both qualify; the stream type
  // keeps the resolver from listing each address once per socket type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // On failure there is no list to free, so returning here leaks nothing.
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail(Error::message(::gai_strerror(rc)));
  }
  std::optional<tolvarine_core::lan::SocketAddr> first;
  // Takes the first usable entry in the resolver's order and skips other families. The result is
  // stored in `first` before the list is freed.
  for (addrinfo* a = found; a != nullptr && !first; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
      first = tolvarine_core::lan::SocketAddr::from_raw(a->ai_addr, a->ai_addrlen);
    }
  }
  ::freeaddrinfo(found);
  if (!first) return fail(Error::message("address did not resolve"));
  return *first;
}

sync_loop::LoopSettings loop_settings_of(const settings::AppConfig& c) {
  sync_loop::LoopSettings s;
  s.history_limit = c.history_limit;
  s.sync_pins = c.sync_pins;
  // A smaller budget, 0 included, is raised to the floor.
  s.media_budget_bytes = std::max(c.media_budget_bytes, kMinMediaBudget);
  // Days become milliseconds: 2 days of text retention give 172'800'000, and 5 minutes for
  // sensitive clips give 300'000. A setting of 0 stays 0.
  s.media_max_age_ms = saturating_mul(c.media_max_age_days, 86'400'000);
  s.text_max_age_ms = saturating_mul(c.text_retention_days, 86'400'000);
  s.sensitive_ttl_ms = saturating_mul(c.sensitive_ttl_minutes, 60'000);
  return s;
}

// Goes through start rather than start_locked, so a retry takes the lock and starts the vault
// watch too; if sync already runs, it reports true.
command::CmdResult<bool> retry_start_engine(app::SyncService& sync, app::AppState& root) {
  return command::as_command("retry_start_engine", sync.start(sync_inputs(root)));
}

}  // namespace tolvarine_desktop::sync_control
