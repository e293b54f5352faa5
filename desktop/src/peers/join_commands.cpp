// Nothing a joiner learns before the code is confirmed is trusted: names are only hints, and
// the vault arrives only through the exchange. Once it has arrived the devices are paired, so
// every later failure is reported as one that retyping the code cannot mend, and nothing
// already written is undone. A folder that already holds this vault (the usual shared folder)
// is joined, never written over.
#include "peers/join_commands.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "foundation/device.hpp"
#include "keys/vault_shadow.hpp"
#include "mesh/engine.hpp"
#include "peers/labels.hpp"
#include "peers/local_addrs.hpp"
#include "peers/pairing_slots.hpp"
#include "peers/peer_commands.hpp"
#include "settings/device_name.hpp"
#include "settings/dirs.hpp"
#include "sync/vault_medium.hpp"
#include "sync/watched_folder.hpp"
#include "vault/vault.hpp"
#include "vault_setup/setup_commands.hpp"
#include "vault_setup/setup_errors.hpp"

namespace tolvarine_desktop::peers {
namespace {

namespace log = tolvarine_core::base::log;
using tolvarine_core::Case;
using tolvarine_core::fail;
using tolvarine_core::base::Json;
using tolvarine_core::base::Unexpected;

// The longest exchange_outcome waits for the dial thread once the code is handed over: 150
// seconds. Running out counts as an ended dial, so lan_join_confirm reports it with the same
// answer as a wrong code.
constexpr std::chrono::seconds kDialResultWait{150};
// Returned when the port is 0 or when none of the given hosts parses as an IP address.
constexpr std::string_view kNoDialAddress = "That device has no address this computer can dial.";
// Used in the log when a dial has no name, and handed to clean_device_label as its fallback.
constexpr std::string_view kDefaultDialLabel = "the other computer";

// This device's own name and id, copied out of one settings snapshot so that the two belong to the
// same configuration even if the settings change meanwhile.
struct Me {
  std::string name;
  std::string device_id;
};

Me me(const settings::SettingsStore& settings) {
  const auto config = settings.snapshot();
  return Me{settings::effective_device_name(*config), config->device_id};
}

// Builds what the pairing protocol is told about this device. Only the public half of the key pair
// goes in, and the mesh id is the device id from the settings.
core_pairing::OwnIdentity identity_of(const Me& self,
                                      const tolvarine_core::vault::DeviceKeypair& keys) {
  core_pairing::OwnIdentity out;
  const auto pub = keys.public_bytes();
  std::copy(pub.begin(), pub.end(), out.public_key.begin());
  out.name = self.name;
  out.mesh_id = self.device_id;
  return out;
}

// Takes what a slot holds out under its lock; it is dropped (and its thread joined) after.
template <class T>
T take(std::mutex& mu, T& slot) {
  std::lock_guard lock(mu);
  // The slot is left holding an empty T, so a second take finds nothing. The return value is built
  // before the guard unlocks, and what it owns dies in the caller, outside the lock.
  return std::exchange(slot, T{});
}

// For failures before the exchange: no code has been used yet, so the same attempt can be repeated
// once the cause is gone.
LanJoinConfirmError setup_failed(std::string message) {
  return LanJoinConfirmError{"setup_failed", std::move(message), true};
}
// Answers every failed exchange, including a dial that ended or ran out of time, because
// join_blocking keeps only the fact of the failure.
LanJoinConfirmError wrong_code() {
  return LanJoinConfirmError{
      "code_not_accepted",
      "That code was not accepted. Check the code on the other device and try again.", true};
}
// For failures after the exchange has succeeded, hence not retryable.
LanJoinConfirmError save_failed(std::string message) {
  return LanJoinConfirmError{"save_failed_after_pairing", std::move(message), false};
}

// The blocking step's failures: the code did not work, or the vault could not be saved.
struct JoinFailure {
  // When true, `sentence` is empty and lan_join_confirm answers with wrong_code; when false,
  // `sentence` is the reason it puts inside the save_failed message.
  bool code_not_accepted = false;
  std::string sentence;
};
// The parts of the exchange's outcome still needed once the vault is stored: the key to finish the
// setup with, and the approver's id and name to grant it trust.
struct Joined {
  tolvarine_core::crypto::Key key;
  // Empty when the exchange gave no mesh id; lan_join_confirm then grants no trust and only logs
  // that this must be done by hand.
  std::optional<std::string> approver_mesh_id;
  std::string approver_name;
};

// Gets the outcome by one of two routes. With a dial, the code goes to its waiting thread and the
// result comes back over a second channel; without one, `id` names an offer taken by the join
// listener and the registry runs the exchange. The dial is owned here, so it is dropped when this
// returns, whatever the result.
Result<core_pairing::JoinOutcome> exchange_outcome(app::AppState& state,
                                                   std::unique_ptr<PairDial> dial,
                                                   const std::string& id, const std::string& code) {
  if (!dial) return state.pairing.confirm_join(id, code);
  // Any status but Sent is taken as the end of the dial, so there is no wait for a result that
  // could not come from this code.
  if (dial->code.send(tolvarine_core::base::SecretBytes(std::string_view(code))) !=
      tolvarine_core::base::SendStatus::Sent) {
    return tolvarine_core::fail(tolvarine_core::Case::LanProtocol, "the dial has ended");
  }
  auto got = dial->result.recv_for(kDialResultWait);
  if (!got) return tolvarine_core::fail(tolvarine_core::Case::LanProtocol, "the dial has ended");
  // This is the thread's own Result, which may itself be an error; a successful receive does not
  // mean a successful exchange.
  return std::move(*got);
}

// Runs the exchange, then decides by the folder's contents. With no vault there, a new file is
// written; with vault "A" there and "A" delivered, nothing is written; with "A" there and "B"
// delivered, the join is refused. The file is built completely before the folder is opened for
// writing, so a failure while building it leaves the folder as it was.
tolvarine_core::base::Expected<Joined, JoinFailure> join_blocking(
    app::AppState& state, std::unique_ptr<PairDial> dial, const std::string& id,
    const std::string& code, const Me& self, const tolvarine_core::vault::DeviceKeypair& keys,
    const JoinTarget& target, const std::optional<std::string>& vault_there) {
  auto outcome = exchange_outcome(state, std::move(dial), id, code);
  // The exchange's own error text is dropped here; the caller shows one fixed sentence for every
  // such failure.
  if (!outcome) return Unexpected(JoinFailure{true, {}});
  // Moves the key, mesh id and name out of the outcome, so below they must be read from `joined`.
  // The vault id and the approver's key stay in `outcome` and are still read from there.
  Joined joined{std::move(outcome->vault_key), std::move(outcome->approver_mesh_id),
                std::move(outcome->approver_name)};

  if (vault_there && *vault_there == outcome->vault_id) {
    // The folder already holds this vault (another device shares it): the approver's write
    // adds this device to it; ours would only be refused.
    log::log("lan join: the chosen folder already holds this vault; joining it as it is");
    return joined;
  }
  // A different vault is in the folder. This can only be told now, because the delivered id is not
  // known before the exchange, so it counts as a failure after pairing.
  if (vault_there) {
    return Unexpected(JoinFailure{false, vault_setup::setup_error_message(tolvarine_core::Error(
                                             tolvarine_core::Case::AlreadyExists, "vault.json"))});
  }
  const auto pub = keys.public_bytes();
  // The new file takes the delivered key and the delivered vault id instead of fresh ones; that is
  // what makes it the approver's vault and not a second one. It starts with this device's public
  // key.
  auto file = tolvarine_core::vault::create_v3_with_key(
      joined.key, pub, self.name, outcome->vault_id, state.clock().now_ms(), *state.world().random);
  if (!file) return Unexpected(JoinFailure{false, vault_setup::setup_error_message(file.error())});
  // A vault file of its own (the local network's) would otherwise know only this device: the
  // approver, which holds the key already, is listed under the label its trust is granted by,
  // so this device can tell it apart and remove it.
  const auto& approver = outcome->approver_key;
  // The approver's key counts as known only if some byte of it is not zero, and it must also
  // differ from this device's key, which the file was already created with.
  const bool approver_known =
      std::any_of(approver.begin(), approver.end(), [](std::uint8_t b) { return b != 0; }) &&
      !std::equal(approver.begin(), approver.end(), pub.begin(), pub.end());
  if (approver_known) {
    // A failure here ends the join before the folder is touched. The label comes from the same
    // function that lan_join_confirm uses when it grants trust, so the two entries match.
    if (auto added = tolvarine_core::vault::add_trusted_device(
            *file, joined.key, tolvarine_core::crypto::ByteView(approver.data(), approver.size()),
            paired_device_label(joined.approver_name), *state.world().random);
        !added) {
      return Unexpected(JoinFailure{false, vault_setup::setup_error_message(added.error())});
    }
  }
  auto folder = tolvarine_core::backend::WatchedFolder::open(target.path);
  if (!folder) {
    return Unexpected(JoinFailure{false, vault_setup::setup_error_message(folder.error())});
  }
  if (auto stored = tolvarine_core::backend::store_vault_v3(*folder, *file); !stored) {
    return Unexpected(JoinFailure{false, vault_setup::setup_error_message(stored.error())});
  }
  // Saved only after the folder has accepted the file, so the shadow never runs ahead of the
  // stored vault. The branch that joins an existing vault returns earlier and does not come here.
  keys::vault_shadow::save(state.paths(), *file, joined.key, keys, *state.world().random);
  return joined;
}

// What the target folder holds already: none, or the id of the vault in it. A file that cannot
// be read, or of another format, is left alone and refused before anything is exchanged.
Result<std::optional<std::string>> vault_in(const JoinTarget& target) {
  TVR_TRY(auto folder, tolvarine_core::backend::WatchedFolder::open(target.path));
  TVR_TRY(const auto probe, tolvarine_core::backend::probe_vault_v3(folder));
  using Kind = tolvarine_core::backend::VaultProbe::Kind;
  // A success holding an empty optional: the folder is usable and a new vault may be written to
  // it.
  if (probe.kind == Kind::Missing) return std::optional<std::string>();
  if (probe.kind != Kind::Valid) {
    return fail(
        Case::Message,
        "The chosen folder holds a vault file Tolvarine cannot read. Choose another folder.");
  }
  auto loaded = tolvarine_core::backend::load_vault_v3(folder);
  if (!loaded) return fail(loaded.error());
  // The probe and the load read the folder one after the other, so the file can be gone by now
  // even though the probe found it valid; that is treated as no vault.
  if (!*loaded) return std::optional<std::string>();
  // Only the id is returned: join_blocking compares it with the delivered one, and no key is
  // needed to read it.
  return std::optional<std::string>((*loaded)->vault_id);
}

// The body of the "pair-dial" thread. It blocks in the dial, which takes the typed code from
// `code` and can be cancelled through `handle`, then logs and sends the outcome to whoever holds
// the PairDial. Everything is passed by value because lan_join_dial has usually returned long
// before this ends.
void pair_dial_thread(std::vector<tolvarine_core::lan::IpAddr> addrs, std::uint16_t port,
                      tolvarine_core::lan::PairRequest request,
                      tolvarine_core::base::Receiver<tolvarine_core::base::SecretBytes> code,
                      core_pairing::OwnIdentity self, core_pairing::JoinerDialHandle handle,
                      tolvarine_core::base::Sender<Result<core_pairing::JoinOutcome>> result,
                      std::string label) {
  auto outcome = core_pairing::joiner_dial_cancelable(addrs, port, request, code, self, handle);
  if (outcome) {
    log::log("pair: request accepted by " + label);
  } else {
    const std::string text = outcome.error().user_message();
    std::string lower = text;
    // The cast matters: std::tolower is undefined for negative values, which a plain char can have
    // for non-ASCII bytes in the message.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the wording of the log depends on this. "Timed out" is lowered to "timed out", which
    // contains "time", so it is logged as a timeout; a message without "time" is logged as a
    // refusal.
    log::log((lower.find("time") != std::string::npos ? "pair: request timed out for "
                                                      : "pair: request refused by ") +
             label + ": " + text);
  }
  // A dial dropped meanwhile has no one waiting for this.
  if (result.send(std::move(outcome)) != tolvarine_core::base::SendStatus::Sent) return;
}

}  // namespace

Json LanJoinConfirmError::to_json() const {
  Json j = Json::object();
  j["code"] = code;
  j["message"] = message;
  j["retryable"] = retryable;
  return j;
}

Result<JoinTarget> lan_join_target(const settings::AppPaths& paths,
                                   const std::optional<std::string>& folder) {
  // A folder of nothing but white space counts as none chosen. Otherwise the text is used exactly
  // as given, without trimming: "  " falls through to the app's own directory, while " a" stays "
  // a".
  if (folder && folder->find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
    return JoinTarget{*folder, "folder"};
  }
  const auto root = settings::lan_only_root(paths);
  if (!root) {
    return fail(Case::Message, "could not determine the app data directory for LAN-only sync");
  }
  return JoinTarget{root->string(), "lan_only"};
}

// Starts listening for approvers and advertises where. Each call replaces the previous advert in
// the slot, and the returned port is the one the listener got.
command::CmdResult<std::uint16_t> lan_join_start(settings::SettingsStore& settings,
                                                 keys::KeysService& keys_service,
                                                 core_pairing::Registry& pairing,
                                                 app::PairingSlotsHolder& holder) {
  const Me self = me(settings);
  auto keys = keys_service.identity().vault_device_keypair();
  if (!keys) return Unexpected(command::cmd_error("lan_join_start_cmd", keys.error()));
  // The advertised label is derived from the key's fingerprint; the readable device name is passed
  // to the advert separately.
  const std::string label = core_pairing::pair_advert_label(keys->fingerprint());
  // The listener has to come first: the advert carries its port and the highest version it speaks,
  // and neither is known before it has started.
  auto listening = core_pairing::start_join_listener(pairing, identity_of(self, *keys));
  if (!listening) {
    const std::string text = listening.error().user_message();
    log::log("error: lan join start: " + text);
    return Unexpected(command::cmd_text(text));
  }
  PairingSlots& slots = slots_of(holder);
  auto advert = PairAdvert::start(slots.responders, label, self.name, listening->port,
                                  listening->highest_version);
  if (!advert) return Unexpected(command::cmd_error("lan_pair_advertise", advert.error()));
  log::log("pair: advertising " + label + " port " + std::to_string(listening->port) + " addrs " +
           std::to_string(local_addrs().size()));
  // Kept for lan_join_address, which shows the port to the user.
  slots.join_port.store(listening->port);
  // Declared outside the locked block so that the old advert is destroyed only after advert_mu is
  // released.
  std::unique_ptr<PairAdvert> replaced;
  {
    std::lock_guard lock(slots.advert_mu);
    replaced = std::exchange(slots.advert, std::move(*advert));
  }
  return listening->port;
}

// Lists the offers the listener has taken; each row's id is what lan_join_confirm or
// lan_join_reject expects. With no offers the array is empty.
Json lan_join_pending(core_pairing::Registry& pairing) {
  Json rows = Json::array();
  for (const auto& row : pairing.poll_join_pending()) {
    Json j = Json::object();
    j["id"] = row.id;
    j["approverName"] = row.approver_name;
    rows.push_back(std::move(j));
  }
  return rows;
}

// Ends the whole joining attempt, not just the offer `id`: the listener stops, and the advert, the
// browser and any dial are dropped even if the dial has another id.
void lan_join_reject(core_pairing::Registry& pairing, app::PairingSlotsHolder& holder,
                     const std::string& id) {
  pairing.reject_join(id);
  core_pairing::stop_join_listener(pairing);
  // Each slot is emptied in a block of its own, so its content is destroyed with no slot lock held
  // and before the next slot is locked.
  PairingSlots& slots = slots_of(holder);
  { const auto advert = take(slots.advert_mu, slots.advert); }
  { const auto browser = take(slots.setup_browser_mu, slots.setup_browser); }
  { const auto dial = take(slots.dial_mu, slots.dial); }
}

command::CmdResult<Json> lan_join_found(settings::SettingsStore& settings,
                                        tolvarine_core::base::Clock& clock,
                                        app::PairingSlotsHolder& holder) {
  // Starts the browser on demand, so the page can simply poll this command; the first answers may
  // well be empty.
  TVR_TRY_VOID(ensure_setup_browser(holder, settings, clock));
  PairingSlots& slots = slots_of(holder);
  Json rows = Json::array();
  std::lock_guard lock(slots.setup_browser_mu);
  // The lock is taken only after the browser was ensured, and lan_join_reject may have emptied the
  // slot in between. That gives an empty list, not an error.
  if (!slots.setup_browser) return rows;
  for (const FoundDevice& row : slots.setup_browser->snapshot()) rows.push_back(row.to_json());
  return rows;
}

// Collects what a user needs to reach this device by hand when discovery does not find it. It
// cannot fail: what is not available is reported as an empty or default value.
Json lan_join_address(keys::KeysService& keys_service, app::PairingSlotsHolder& holder) {
  PairingSlots& slots = slots_of(holder);
  Json j = Json::object();
  Json hosts = Json::array();
  for (const LocalAddr& addr : local_addrs()) {
    // Addresses of other kinds are left out of the list.
    if (addr.kind == AddrKind::Lan || addr.kind == AddrKind::GlobalV6) {
      hosts.push_back(addr.ip.to_string());
    }
  }
  bool no_discovery = false;
  {
    std::lock_guard lock(slots.setup_browser_mu);
    // Stays false while no browser exists, so the flag reports trouble only from a browser that
    // was started.
    if (slots.setup_browser) no_discovery = slots.setup_browser->no_discovery();
  }
  auto keys = keys_service.identity().vault_device_keypair();
  j["hosts"] = std::move(hosts);
  j["port"] = slots.join_port.load();
  j["noDiscovery"] = no_discovery;
  // Without a key pair the fingerprint is empty and the rest of the answer is still given.
  j["fingerprint"] = keys ? keys->fingerprint() : std::string();
  return j;
}

// Starts a dial in the background and returns its id at once. The code is not needed yet:
// lan_join_confirm sends it later to the dial with this id.
command::CmdResult<std::string> lan_join_dial(settings::SettingsStore& settings,
                                              keys::KeysService& keys_service,
                                              tolvarine_core::base::Clock& clock,
                                              app::PairingSlotsHolder& holder,
                                              const std::vector<std::string>& hosts,
                                              std::uint16_t port,
                                              const std::optional<std::string>& name) {
  const Me self = me(settings);
  auto keys = keys_service.identity().vault_device_keypair();
  if (!keys) return Unexpected(command::cmd_error("lan_join_dial_cmd", keys.error()));
  std::vector<tolvarine_core::lan::IpAddr> addrs;
  for (const std::string& host : hosts) {
    // Hosts that do not parse as IP addresses are skipped, not resolved as names. Of three hosts
    // with one unreadable, the other two are dialled.
    if (auto ip = tolvarine_core::lan::IpAddr::parse(host)) addrs.push_back(*ip);
  }
  if (port == 0 || addrs.empty()) {
    return Unexpected(command::cmd_msg("lan_join_dial_cmd", std::string(kNoDialAddress)));
  }
  // Names reach this from the network through the page: cleaned before they are logged.
  const std::string label = name && !name->empty() ? clean_device_label(*name, kDefaultDialLabel)
                                                   : std::string(kDefaultDialLabel);
  log::log("pair: dialing " + label + " at " + addrs.front().to_string() + ":" +
           std::to_string(port));
  // The highest pairing version is asked for only with a valid device id; otherwise the request
  // falls back to the lowest.
  const std::uint32_t pv = tolvarine_core::device::is_valid_device_id(self.device_id)
                               ? core_pairing::kMaxPairVersion
                               : core_pairing::kMinPairVersion;
  const auto request =
      tolvarine_core::lan::PairRequest::make(pv, self.name, self.device_id, keys->fingerprint());
  // Two channels in opposite directions: the code goes to the thread and the outcome comes back.
  // The thread gets one end of each and the PairDial the other.
  auto code = tolvarine_core::base::channel<tolvarine_core::base::SecretBytes>();
  auto result = tolvarine_core::base::channel<Result<core_pairing::JoinOutcome>>();
  core_pairing::JoinerDialHandle handle;
  // Built from the clock, so at 5000 ms the id is "dial-5000". lan_join_confirm compares it with
  // the slot to tell a dial from a listener's offer.
  const std::string id = "dial-" + std::to_string(clock.now_ms());

  PairingSlots& slots = slots_of(holder);
  // The lambda is mutable because its captures are moved on into pair_dial_thread. The handle is
  // copied, one for the thread and one for the PairDial.
  auto started =
      slots.threads.spawn("pair-dial", [addrs, port, request, code_rx = std::move(code.receiver),
                                        me = identity_of(self, *keys), handle,
                                        result_tx = std::move(result.sender), label]() mutable {
        pair_dial_thread(std::move(addrs), port, std::move(request), std::move(code_rx),
                         std::move(me), std::move(handle), std::move(result_tx), label);
      });
  // On failure the slot has not been touched, so an earlier dial stays in place.
  if (!started) return Unexpected(command::cmd_error("lan_join_dial_cmd", started.error()));
  auto dial =
      std::make_unique<PairDial>(id, std::move(code.sender), std::move(result.receiver), handle);
  // The slot holds one dial, so the newest wins. The earlier one is destroyed after dial_mu is
  // released, and its id no longer matches anything in the slot.
  std::unique_ptr<PairDial> replaced;
  {
    std::lock_guard lock(slots.dial_mu);
    replaced = std::exchange(slots.dial, std::move(dial));
  }
  return id;
}

command::CmdResult<std::string> lan_join_dial_address(settings::SettingsStore& settings,
                                                      keys::KeysService& keys,
                                                      tolvarine_core::base::Clock& clock,
                                                      app::PairingSlotsHolder& holder,
                                                      const std::string& text) {
  // The approver is dialled at its LAN sync port: without one typed, the usual one, as for a
  // peer typed in the settings.
  auto parsed = parse_typed_address(text, tolvarine_core::mesh::kDefaultLanPort);
  if (!parsed) return Unexpected(command::cmd_error("lan_join_dial_address_cmd", parsed.error()));
  // There is no name to go with a typed address, so the dial is logged under the default label.
  return lan_join_dial(settings, keys, clock, holder, {parsed->host}, parsed->port, std::nullopt);
}

// Everything that can be checked without the code comes first: keys, target, and what the folder
// holds. Then the exchange runs, and after it trust, settings and the final setup. The order
// decides the error: before the exchange it is setup_failed, during it wrong_code, afterwards
// save_failed.
tolvarine_core::base::Expected<void, LanJoinConfirmError> lan_join_confirm(
    app::AppState& state, const std::string& id, const std::string& code,
    const std::optional<std::string>& folder) {
  const Me self = me(state.config);
  auto keys = state.keys.identity().vault_device_keypair();
  if (!keys) return Unexpected(setup_failed(keys.error().user_message()));
  auto target = lan_join_target(state.paths(), folder);
  if (!target) return Unexpected(setup_failed(target.error().user_message()));
  // The app's own directory may not exist yet and vault_in has to open it, so it is created first;
  // one that already exists is no error. A folder chosen by the user is not created here.
  if (target->kind == "lan_only") {
    std::error_code ec;
    std::filesystem::create_directories(target->path, ec);
    if (ec) return Unexpected(setup_failed(ec.message()));
  }
  // Looked at before the exchange, so that an unreadable vault file is refused while the pairing
  // can still be tried again.
  auto vault_there = vault_in(*target);
  if (!vault_there) {
    return Unexpected(setup_failed(vault_setup::setup_error_message(vault_there.error())));
  }

  PairingSlots& slots = slots_of(state);
  std::unique_ptr<PairDial> dial;
  {
    // The dial is moved out under the lock and waited on without it, since that wait can take
    // minutes. A dial with another id stays in the slot, and `dial` is then null, which sends the
    // code through the registry. A dial taken here serves a single confirm, even if the code turns
    // out wrong.
    std::lock_guard lock(slots.dial_mu);
    if (slots.dial && slots.dial->id == id) dial = std::move(slots.dial);
  }
  auto joined = join_blocking(state, std::move(dial), id, code, self, *keys, *target, *vault_there);
  // Returns before the advert is taken down, so this device can still be found for another try.
  if (!joined && joined.error().code_not_accepted) {
    log::log("lan join: a typed pairing code was not accepted");
    return Unexpected(wrong_code());
  }
  { const auto advert = take(slots.advert_mu, slots.advert); }
  // The exchange worked but the vault could not be stored. By now the advert has been withdrawn.
  if (!joined) {
    log::log("error: lan join confirm: " + joined.error().sentence);
    return Unexpected(
        save_failed("The devices connected, but Tolvarine could not save this setup: " +
                    joined.error().sentence +
                    " Start pairing again after fixing the folder or permission "
                    "problem."));
  }

  // Trust in the mesh needs the approver's mesh id; without one the join still succeeds.
  if (joined->approver_mesh_id) {
    trust_paired_mesh_device(state.config, state.sync, *joined->approver_mesh_id,
                             paired_device_label(joined->approver_name));
  } else {
    log::log(
        "joined over the v3 pairing protocol: no mesh id, LAN trust must still be granted "
        "by hand");
  }
  if (target->kind == "lan_only") {
    const std::uint64_t now = state.clock().now_ms();
    // Root, mode and timestamp change in one commit, so the settings never show the new mode with
    // the old folder.
    auto saved = state.config.commit([&](settings::AppConfig& config) -> Result<void> {
      config.sync_root = std::filesystem::path(target->path);
      config.sync_mode = settings::SyncMethod::LanOnly;
      config.sync_mode_ts = now;
      return {};
    });
    if (!saved) {
      return Unexpected(
          save_failed("The devices connected, but Tolvarine could not save its "
                      "settings: " +
                      saved.error().user_message()));
    }
  }
  // Comes after the commit, so the setup is finished with the new settings in place. It returns a
  // sentence only on failure. The key is moved into it and must not be used from `joined`
  // afterwards.
  if (auto failed = vault_setup::finish_vault_setup_v3(state, std::move(joined->key))) {
    return Unexpected(
        save_failed("The devices connected, but Tolvarine could not finish setup: " + *failed));
  }
  log::log("setup complete (LAN pairing), engine running");
  return {};
}

namespace {

// This and the handlers below adapt the public functions to command::bind: they take the page's
// arguments by value and leave the work to the function they call.
command::CmdResult<std::uint16_t> start_cmd(settings::SettingsStore& settings,
                                            keys::KeysService& keys,
                                            core_pairing::Registry& pairing,
                                            app::PairingSlotsHolder& holder) {
  return lan_join_start(settings, keys, pairing, holder);
}
Json pending_cmd(core_pairing::Registry& pairing) {
  return lan_join_pending(pairing);
}
Json reject_cmd(core_pairing::Registry& pairing, app::PairingSlotsHolder& holder,
                const std::string& id) {
  lan_join_reject(pairing, holder, id);
  // The public function returns nothing, so the page is answered with a JSON null.
  return Json(nullptr);
}
command::CmdResult<Json> found_cmd(settings::SettingsStore& settings,
                                   tolvarine_core::base::Clock& clock,
                                   app::PairingSlotsHolder& holder) {
  return lan_join_found(settings, clock, holder);
}
Json address_cmd(keys::KeysService& keys, app::PairingSlotsHolder& holder) {
  return lan_join_address(keys, holder);
}
command::CmdResult<std::string> dial_cmd(settings::SettingsStore& settings, keys::KeysService& keys,
                                         tolvarine_core::base::Clock& clock,
                                         app::PairingSlotsHolder& holder,
                                         std::vector<std::string> hosts, std::uint16_t port,
                                         std::optional<std::string> name) {
  return lan_join_dial(settings, keys, clock, holder, hosts, port, name);
}
command::CmdResult<std::string> dial_address_cmd(settings::SettingsStore& settings,
                                                 keys::KeysService& keys,
                                                 tolvarine_core::base::Clock& clock,
                                                 app::PairingSlotsHolder& holder,
                                                 std::string text) {
  return lan_join_dial_address(settings, keys, clock, holder, text);
}
// Builds the Reply itself because the failure is an object with a code and a retryable flag, which
// the page needs as fields and not as one error text.
command::Reply confirm_cmd(app::AppState& state, std::string id, std::string code,
                           std::optional<std::string> folder) {
  auto done = lan_join_confirm(state, id, code, folder);
  if (done) return command::Reply{true, Json(nullptr)};
  return command::Reply{false, done.error().to_json()};
}

using command::Opt;
using command::Req;

// Ties the command names to the handlers. The Req and Opt entries name the page's arguments in the
// order of the handler's last parameters, so changing that order means changing both; the services
// before them have no entry.
constexpr command::CommandEntry kCommands[] = {
    {"lan_join_start_cmd", command::kAsync, command::bind<&start_cmd>},
    {"lan_join_pending_cmd", command::kAsync, command::bind<&pending_cmd>},
    {"lan_join_reject_cmd", command::kAsync, command::bind<&reject_cmd, Req<std::string, "id">>},
    {"lan_join_found_cmd", command::kAsync, command::bind<&found_cmd>},
    {"lan_join_address_cmd", command::kAsync, command::bind<&address_cmd>},
    {"lan_join_dial_cmd", command::kAsync,
     command::bind<&dial_cmd, Req<std::vector<std::string>, "hosts">, Req<std::uint16_t, "port">,
                   Opt<std::string, "name">>},
    {"lan_join_dial_address_cmd", command::kAsync,
     command::bind<&dial_address_cmd, Req<std::string, "text">>},
    {"lan_join_confirm_cmd", command::kAsync,
     command::bind<&confirm_cmd, Req<std::string, "id">, Req<std::string, "code">,
                   Opt<std::string, "folder">>},
};

}  // namespace

// kCommands has static storage, so a list that refers to it stays valid for the whole run.
command::CommandList join_commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::peers
