// Nothing in a row is authenticated: rows only name a device to pick, and trust comes from the
// code exchange alone. Names in rows are kept as received; every one that reaches a log line or
// the notice goes through the display label first, so a peer's name cannot forge a line.
#include "peers/approver_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "keys/vault_shadow.hpp"
#include "pairing/connections.hpp"
#include "peers/labels.hpp"
#include "peers/lan_mesh.hpp"
#include "peers/pairing_slots.hpp"
#include "peers/peer_commands.hpp"
#include "settings/device_name.hpp"
#include "vault/vault_heal.hpp"
#include "vault_setup/setup_errors.hpp"

namespace tolvarine_desktop::peers {
namespace {

namespace base = tolvarine_core::base;
namespace log = tolvarine_core::base::log;
using base::Json;
using command::kAsync;
using command::Opt;
using command::Req;
using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::Unexpected;

// These two names go into the errors the commands return; they must stay equal to the literals in
// kCommands, or an error would name a command that does not exist.
constexpr std::string_view kDeliverCmd = "lan_approve_deliver_cmd";
constexpr std::string_view kAcceptCmd = "lan_approve_accept_cmd";
constexpr const char* kNoMeshId =
    "paired a device over the v3 pairing protocol: no mesh id, LAN trust must still be granted "
    "by hand";

// A parked request is listed this long, and offered as a notice for its first minute.
constexpr std::chrono::seconds kRequestLife{180};
// Shorter than kRequestLife on purpose of the two checks that use them: a request that is 90
// seconds old no longer raises a notice but is still listed on the approval screen, until it is
// dropped at 180.
constexpr std::chrono::seconds kNoticeWindow{60};
// How long the accept waits for its thread to say the joiner is listening.
constexpr std::chrono::seconds kReadyWait{5};
// How often an accept whose joiner typed a wrong code looks for that joiner's next request.
constexpr std::chrono::milliseconds kAskAgainPoll{200};
// Also the outcome when a stop ends the wait, since accept_attempt returns it for both cases.
constexpr std::string_view kNeverAskedAgain =
    "That device typed a wrong code and did not try again while the code lasted. Pick it again "
    "to show a new code.";
// Used on the accept path only, in place of failure_sentence for a burned code. The dial-out path
// marks the same case with the "dead" tag instead.
constexpr std::string_view kTooManyWrongCodes =
    "Too many wrong codes were typed on that device. Pick it again to show a new code.";

// ---- the queue of parked requests ----

// Takes the first request (in queue order) that `match` accepts out of the queue.
std::optional<app::PendingPairRequest> take_request(
    app::LanSlots& lan, const std::function<bool(const app::PendingPairRequest&)>& match) {
  // Search and removal happen under one lock, so two callers cannot both get the same request: one
  // takes it and the other finds nothing. `match` runs with the lock held and must therefore not
  // go back to the queue.
  app::PendingPairs& queue = *lan.pending_pairs();
  std::lock_guard lock(queue.mu);
  const auto it = std::find_if(queue.entries.begin(), queue.entries.end(), match);
  if (it == queue.entries.end()) return std::nullopt;
  // The entry is moved out before the erase destroys it. From here the caller owns the connection,
  // and dropping the result closes it.
  std::optional<app::PendingPairRequest> out(std::move(*it));
  queue.entries.erase(it);
  return out;
}

// The port is 0 because there is nothing to dial: this joiner has already connected and waits on
// its open stream. The row is accepted through its request_id instead.
LanJoinerInfo asked_row(const app::PendingPairRequest& r) {
  LanJoinerInfo row;
  row.hosts = {r.peer_ip.to_string()};
  row.port = 0;
  row.name = r.request.joiner_name;
  row.pv = r.request.pv;
  row.source = "asked";
  row.request_id = r.id;
  row.fingerprint = r.request.fingerprint;
  return row;
}

// A joiner that another peer saw. Resolving that peer's name takes the mesh's lock, so call this
// with no queue or sightings lock held.
LanJoinerInfo via_row(app::SyncService& sync, const tolvarine_core::lan::JoinerSeen& seen) {
  LanJoinerInfo row;
  for (const auto& ip : seen.hosts) row.hosts.push_back(ip.to_string());
  row.port = seen.port;
  row.name = seen.name;
  row.pv = seen.pv;
  row.source = "via";
  row.fingerprint = seen.fingerprint;
  row.via = peer_display_name(sync, seen.seen_by);
  return row;
}

// ---- finishing a pairing ----

void grant_trust(settings::SettingsStore& settings, app::SyncService& sync,
                 const std::optional<std::string>& mesh_id, const std::string& label) {
  // Without a mesh id there is nothing to attach trust to. The pairing still stands as a success,
  // and only the log tells that LAN trust is left to do by hand.
  if (mesh_id) {
    trust_paired_mesh_device(settings, sync, *mesh_id, label);
  } else {
    log::log(kNoMeshId);
  }
}

// What the user reads when an attempt fails. A connection that broke or never came is said in
// the user's words: the system's text ("failed to fill whole buffer") tells them nothing.
std::string failure_sentence(const Error& error) {
  using tolvarine_core::error::IoKind;
  // I/O errors are sorted by kind into three sentences: the device was not reached, it was too
  // slow, or, for every other kind, the connection ended early.
  if (error.code() == Case::Io) {
    switch (error.io_error().kind) {
      case IoKind::NotFound:
      case IoKind::ConnectionRefused:
      case IoKind::AddrNotAvailable:
        return "Could not reach that device. Check that it still shows its pairing screen and is "
               "on this network, then pick it again.";
      case IoKind::TimedOut:
        return "That device did not answer in time. Ask it to try again.";
      default:
        return "The connection to that device ended before the pairing finished. Ask it to try "
               "again.";
    }
  }
  // The LanProtocol code covers other failures as well, so the text must match too. A protocol
  // error with another text, and every remaining code, falls through to the general wording below.
  if (error.code() == Case::LanProtocol && error.text() == core_pairing::kAckRefused) {
    return "That device did not confirm that it has the key, so it was not added. Ask it to try "
           "again.";
  }
  return vault_setup::setup_error_message(error);
}

// The front end reads only the tag: "retry" dials again with the same code, "dead" retires it.
command::CmdError deliver_error(const Error& error) {
  // Stays empty for errors that are not about the code itself, and the message then goes out
  // without a prefix. A mismatch gives "pairing_retry:" followed by the sentence, and a burned or
  // expired code gives "pairing_dead:". The front end depends on this prefix, so its form must not
  // change.
  std::optional<std::string_view> tag;
  switch (error.code()) {
    case Case::PairingBurned:
    case Case::PairingExpired:
      tag = "dead";
      break;
    case Case::PairingCodeMismatch:
      tag = "retry";
      break;
    default:
      break;
  }
  std::string message = failure_sentence(error);
  if (tag) {
    log::log("lan pairing: a code attempt was refused");
    message = fmt::format("pairing_{}:{}", *tag, message);
  }
  return command::cmd_typed(kDeliverCmd, command::core_error_kind(error), std::move(message));
}

// A name that is missing or only white space would leave a gap in the log line, so a fixed phrase
// stands in for it.
std::string name_for_log(const std::optional<std::string>& name) {
  if (name && !settings::trim_white_space(*name).empty()) return paired_device_label(*name);
  return "the new device";
}

// ---- the accept path ----

struct Ready {};

// What one "pair-accept" thread runs with.
// The services outlive the thread: it is one of the pairing slots' threads, joined first.
struct AcceptJob {
  const settings::AppPaths* paths;
  keys::KeysService* keys;
  tolvarine_core::base::Clock* clock;
  core_pairing::Registry* pairing;
  app::LanSlots* lan;
  // The thread has its own copy, so a settings change during the attempt does not reach it.
  settings::AppConfig config;
  tolvarine_core::vault::DeviceKeypair identity;
  std::string code_id;
  std::string label;
  app::PendingPairRequest request;
  // Optional so that it can be dropped early. Sending says that the code may be shown; resetting
  // without having sent tells the waiting command that it will not be.
  std::optional<base::Sender<Ready>> ready;
  base::Sender<AcceptResult> result;
  // Held to swap `request` for the joiner's next one, and by a stop that cuts its connection.
  std::shared_ptr<std::mutex> request_mu = std::make_shared<std::mutex>();
};

// After a wrong code the joiner's page asks again at once over a new connection: that request,
// from the same fingerprint and address, is answered with the same code (one try fewer). None
// while the code lives, or once the application stops.
std::optional<app::PendingPairRequest> await_asked_again(AcceptJob& job,
                                                         const base::StopSignal& stop) {
  const std::string fingerprint = job.request.request.fingerprint;
  const tolvarine_core::lan::IpAddr peer_ip = job.request.peer_ip;
  // Once the registry has no status for the code, no answer with it is possible, so the code's own
  // life bounds this loop.
  while (job.pairing->pairing_code_status(job.code_id)) {
    // Both the fingerprint and the address must match, so another device's request is not drawn
    // into this attempt. A matching request whose connection has died is left in the queue for
    // sweep_dead_pair_requests to drop and log.
    auto again = take_request(*job.lan, [&](const app::PendingPairRequest& r) {
      return r.request.fingerprint == fingerprint && r.peer_ip == peer_ip &&
             pair_socket_alive(r.stream);
    });
    if (again) return again;
    // A false result means that a stop cut the wait short; otherwise the queue is looked at again
    // after 200 ms.
    if (!stop.wait_for(kAskAgainPoll)) break;
  }
  return std::nullopt;
}

// Opens the vault before answering the joiner, so that a vault that cannot be opened ends the
// attempt with no code shown. Then it answers one request after another with the same code until
// one is delivered, an error other than a wrong code occurs, or the joiner does not come back.
tolvarine_core::Result<AcceptDone> accept_attempt(AcceptJob& job, const base::StopSignal& stop) {
  TVR_TRY(vault_setup::ApproverVault vault,
          vault_setup::approver_vault(*job.paths, job.config, job.identity, job.keys->keychain(),
                                      *job.clock, job.keys->random()));
  // One context serves every try. It gets a clone of the key because `vault` is needed again to
  // record the new device.
  const core_pairing::ApproverContext context{
      job.code_id,
      core_pairing::OwnIdentity{job.identity.public_bytes(), vault.name, job.config.device_id},
      vault.vault_id, vault.key.clone()};
  // Runs once `HelloA` is out: only a joiner still on the line is shown a code.
  const auto ready_check = [&job]() -> tolvarine_core::Result<void> {
    if (!pair_socket_alive(job.request.stream)) {
      return fail(Case::LanProtocol,
                  "that device closed the connection before its code could be shown");
    }
    // Sent at most once. The reset leaves `ready` empty, so a later try with the same code passes
    // this check without signalling a command that has long since returned.
    if (job.ready) static_cast<void>(job.ready->send(Ready{}));
    job.ready.reset();
    return {};
  };
  // Example: the joiner first types a wrong code, so the first turn gets a mismatch, closes that
  // connection and swaps in the next request; the second turn then delivers the key and returns.
  for (;;) {
    auto delivered = core_pairing::approver_accept_watched(
        *job.pairing, job.request.stream, job.request.request, context, ready_check);
    if (delivered) {
      // Recording comes before the outcome is returned, so a device that could not be added to the
      // vault is reported as a failure, even though the exchange itself went through.
      TVR_TRY_VOID(record_pairing_success(*job.paths, vault, job.identity, delivered->joiner_key,
                                          delivered->joiner_name, job.keys->random()));
      // This label comes from the name in the request, the one the user picked. The vault entry is
      // labelled from the name given in the exchange, and the two may differ.
      return AcceptDone{job.label, std::move(delivered->joiner_mesh_id)};
    }
    // Only a wrong code earns another try; anything else, a burned code included, ends the attempt
    // here.
    if (delivered.error().code() != Case::PairingCodeMismatch) return fail(delivered.error());
    {
      // Its read of the delivery ends now, not at its own timeout.
      std::lock_guard lock(*job.request_mu);
      job.request.stream.shutdown();
    }
    log::log("pair: " + job.label + " typed a wrong code; waiting for it to try again");
    // Waits without holding request_mu, because a stop needs that mutex to shut the stream down.
    auto again = await_asked_again(job, stop);
    if (!again) return fail(Case::Message, std::string(kNeverAskedAgain));
    log::log("pair: " + job.label + " asked again; answering with the same code");
    {
      // The stop callback may be using the old stream at this moment, so the swap must exclude it.
      std::lock_guard lock(*job.request_mu);
      job.request = std::move(*again);  // the refused connection closes here
    }
    // Needed after the swap: a stop that came earlier has shut down only the old stream. Without
    // this check the next read would wait on the new connection with nothing left to cut it.
    if (stop.stopped()) return fail(Case::Message, std::string(kNeverAskedAgain));
  }
}

// The body of the thread. It turns the attempt into exactly one message on the result channel,
// which lan_approve_accept_poll collects later.
void run_pair_accept(AcceptJob& job, const base::StopSignal& stop) {
  // A read that waits for the joiner's user must not hold up the application's exit.
  const auto on_stop = stop.on_stop([&job] {
    // Runs on behalf of the stop while the attempt may be blocked in a read. Shutting the stream
    // down makes that read return, and the mutex keeps the request from being swapped meanwhile.
    std::lock_guard lock(*job.request_mu);
    job.request.stream.shutdown();
  });
  auto outcome = accept_attempt(job, stop);
  if (outcome) {
    // A failed send is ignored: the command may have given up after kReadyWait, or a newer accept
    // may have replaced this one, and then nobody listens.
    static_cast<void>(job.result.send(AcceptResult(std::move(*outcome))));
  } else {
    // The log keeps the error's own text, while the page gets only the plain sentence chosen
    // below.
    log::log(
        fmt::format("error: pair accept for {}: {}", job.label, outcome.error().user_message()));
    // The page shows this sentence alone: the dial-out path's tag and advice are not added.
    const std::string said = outcome.error().code() == Case::PairingBurned
                                 ? std::string(kTooManyWrongCodes)
                                 : failure_sentence(outcome.error());
    static_cast<void>(job.result.send(AcceptResult(fail(Error::message(said)))));
  }
  // Last: a command still waiting learns that no code will be shown, with the cause logged.
  job.ready.reset();
}

// The code to show, none when the request turned out stale, or the failure to answer.
command::CmdResult<std::optional<LanPairCodeDto>> start_pair_accept(
    const AcceptServices& with, const settings::AppConfig& config, app::PendingPairRequest request,
    const std::string& label) {
  using Shown = std::optional<LanPairCodeDto>;
  // Tested before a code is made, so a dead request uses none up. An empty success, unlike an
  // error, lets lan_approve_accept look for a newer request from the same joiner.
  if (!pair_socket_alive(request.stream)) return Shown();
  auto identity = with.keys.identity().vault_device_keypair();
  if (!identity) return Unexpected(command::cmd_error(kAcceptCmd, identity.error()));
  auto code = with.pairing.create_pairing_code();
  if (!code) return Unexpected(command::cmd_error(kAcceptCmd, code.error()));

  // Each channel carries at most one message, so one place is enough and the thread need not wait
  // for a reader.
  auto ready = base::bounded_channel<Ready>(1);
  auto result = base::bounded_channel<AcceptResult>(1);
  // Copied now, because `request` is moved into the job before the reply is built.
  const std::string fingerprint = request.request.fingerprint;
  // Filled by position, so the order must follow the fields of AcceptJob; request_mu is left to
  // its default.
  AcceptJob job{&with.paths,
                &with.keys,
                &with.clock,
                &with.pairing,
                &with.lan,
                config,
                std::move(*identity),
                code->id,
                label,
                std::move(request),
                std::move(ready.sender),
                std::move(result.sender)};
  PairingSlots& slots = slots_of(with.holder);
  // The job moves into the thread's function. That is why its mutex sits behind a pointer: a
  // std::mutex cannot be moved, and the callback in run_pair_accept needs it to stay in place.
  auto spawned = slots.threads.spawn(
      "pair-accept",
      [job = std::move(job)](const base::StopSignal& stop) mutable { run_pair_accept(job, stop); });
  if (!spawned) {
    // The code exists already but no thread will ever answer with it, so it is withdrawn at once.
    with.pairing.cancel_pairing_code(code->id);
    return Unexpected(command::cmd_error(kAcceptCmd, spawned.error()));
  }
  // Holds the command until the joiner is known to be listening, so the user does not see a code
  // that nobody can use. It fails after five seconds, or sooner when the thread ends early and
  // drops its sender.
  if (!ready.receiver.recv_for(kReadyWait)) {
    // Whatever kept the code from being shown is in the log; the result goes unread.
    with.pairing.cancel_pairing_code(code->id);
    return Shown();
  }
  log::log("pair: showing code for " + label);
  std::optional<PairAccept> replaced;  // an earlier accept's thread runs on, unheard
  {
    std::lock_guard lock(slots.accept_mu);
    // There is one slot, so a new accept pushes out the older one, and polls with the older code
    // id then get nothing. `replaced` is destroyed only after the lock is released.
    replaced = std::move(slots.accept);
    slots.accept.emplace(PairAccept{std::move(result.receiver), code->id});
  }
  return Shown(LanPairCodeDto{code->id, std::string(code->code.view()), fingerprint});
}

// ---- the rows ----

command::CmdResult<void> browse_start_row(app::LanSlots& lan, app::PairingSlotsHolder& holder) {
  return lan_approve_browse_start(lan, holder);
}
// The row functions adapt commands to the operations further down: services come first and, where
// there are any, the values sent by the front end follow. They hold no logic, so behaviour belongs
// in the operation and not here.
std::vector<LanJoinerInfo> browse_poll_row(app::SyncService& sync, base::Clock& clock,
                                           app::LanSlots& lan, app::PairingSlotsHolder& holder) {
  return lan_approve_browse_poll(sync, clock, lan, holder);
}
void browse_stop_row(app::LanSlots& lan) {
  lan_approve_browse_stop(lan);
}
std::optional<PairRequestNoticeDto> notice_row(base::Clock& clock, app::LanSlots& lan) {
  return lan_pair_request_notice(clock, lan);
}
// Taken by value, so the string outlives the call that receives it as a view.
void dismiss_row(app::LanSlots& lan, std::string id) {
  lan_pair_request_dismiss(lan, id);
}
command::CmdResult<LanPairCodeDto> code_create_row(core_pairing::Registry& pairing) {
  return lan_pair_code_create(pairing);
}
std::optional<LanPairCodeStatusDto> code_status_row(core_pairing::Registry& pairing,
                                                    std::string id) {
  return lan_pair_code_status(pairing, id);
}
void code_cancel_row(core_pairing::Registry& pairing, std::string id) {
  lan_pair_code_cancel(pairing, id);
}
command::CmdResult<std::string> deliver_row(settings::SettingsStore& settings,
                                            const settings::AppPaths& paths,
                                            keys::KeysService& keys, app::SyncService& sync,
                                            base::Clock& clock, core_pairing::Registry& pairing,
                                            std::string code_id, std::vector<std::string> hosts,
                                            std::uint16_t port, std::optional<std::uint32_t> pv,
                                            std::optional<std::string> name) {
  // Both records are filled by position; a change in their field order must be repeated here.
  return lan_approve_deliver(
      DeliverServices{settings, paths, keys, sync, clock, pairing},
      DeliverArgs{std::move(code_id), std::move(hosts), port, pv, std::move(name)});
}
command::CmdResult<LanPairCodeDto> accept_row(settings::SettingsStore& settings,
                                              const settings::AppPaths& paths,
                                              keys::KeysService& keys, base::Clock& clock,
                                              app::LanSlots& lan, core_pairing::Registry& pairing,
                                              app::PairingSlotsHolder& holder,
                                              std::string request_id) {
  return lan_approve_accept(AcceptServices{settings, paths, keys, clock, lan, pairing, holder},
                            request_id);
}
std::optional<LanAcceptDoneDto> accept_poll_row(settings::SettingsStore& settings,
                                                app::SyncService& sync,
                                                app::PairingSlotsHolder& holder,
                                                std::string code_id) {
  return lan_approve_accept_poll(settings, sync, holder, code_id);
}
command::CmdResult<LanJoinerInfo> dial_address_row(std::string text) {
  return lan_approve_dial_address(text);
}

using Text = std::string;

// Each name in Req and Opt is the key the front end sends, and the list follows the trailing
// parameters of the row function in order: for deliver_row, "codeId" fills code_id and "hosts"
// fills hosts. Services are not listed. "pv" and "name" may be left out and then arrive as empty
// optionals.
constexpr command::CommandEntry kCommands[] = {
    {"lan_approve_browse_start_cmd", kAsync, command::bind<&browse_start_row>},
    {"lan_approve_browse_poll_cmd", kAsync, command::bind<&browse_poll_row>},
    {"lan_approve_browse_stop_cmd", kAsync, command::bind<&browse_stop_row>},
    {"lan_pair_request_notice_cmd", kAsync, command::bind<&notice_row>},
    {"lan_pair_request_dismiss_cmd", kAsync, command::bind<&dismiss_row, Req<Text, "id">>},
    {"lan_pair_code_create_cmd", kAsync, command::bind<&code_create_row>},
    {"lan_pair_code_status_cmd", kAsync, command::bind<&code_status_row, Req<Text, "id">>},
    {"lan_pair_code_cancel_cmd", kAsync, command::bind<&code_cancel_row, Req<Text, "id">>},
    {"lan_approve_deliver_cmd", kAsync,
     command::bind<&deliver_row, Req<Text, "codeId">, Req<std::vector<Text>, "hosts">,
                   Req<std::uint16_t, "port">, Opt<std::uint32_t, "pv">, Opt<Text, "name">>},
    {"lan_approve_accept_cmd", kAsync, command::bind<&accept_row, Req<Text, "requestId">>},
    {"lan_approve_accept_poll_cmd", kAsync, command::bind<&accept_poll_row, Req<Text, "codeId">>},
    {"lan_approve_dial_address_cmd", kAsync, command::bind<&dial_address_row, Req<Text, "text">>},
};

}  // namespace

// ---- records ----

Json PairRequestNoticeDto::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  return j;
}

Json LanPairCodeDto::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["code"] = code;
  // The key is left out, not set to null, when the code was made without a joiner in view, as
  // lan_pair_code_create does.
  if (fingerprint) j["fingerprint"] = *fingerprint;
  return j;
}

Json LanPairCodeStatusDto::to_json() const {
  Json j = Json::object();
  j["attemptsLeft"] = attempts_left;
  j["secondsLeft"] = seconds_left;
  return j;
}

Json LanAcceptDoneDto::to_json() const {
  Json j = Json::object();
  // All three keys are present in both outcomes: a success has an empty error and a failure has an
  // empty name, so the reader should go by "ok".
  j["ok"] = ok;
  j["name"] = name;
  j["error"] = error;
  return j;
}

// ---- shared operations ----

std::string joiner_dedup_key(const LanJoinerInfo& row) {
  // Only ASCII letters and digits count, in lower case, so "AB-CD 12" and "abcd12" both give
  // "fp:abcd12" and the way a source groups or capitalises a fingerprint does not split one device
  // into two rows.
  std::string folded;
  for (const char c : row.fingerprint.value_or(std::string())) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u)) folded.push_back(static_cast<char>(std::tolower(u)));
  }
  // A fingerprint that is missing or has no letter or digit falls through to the address. Hosts
  // "a" and "b" with port 4000 give "addr:a,b:4000", and the differing prefixes keep the two kinds
  // of key from colliding.
  if (!folded.empty()) return "fp:" + folded;
  std::string hosts;
  for (std::size_t i = 0; i < row.hosts.size(); ++i) {
    if (i > 0) hosts += ',';
    hosts += row.hosts[i];
  }
  return fmt::format("addr:{}:{}", hosts, row.port);
}

std::vector<LanJoinerInfo> merge_joiner_rows(std::vector<LanJoinerInfo> asked,
                                             std::vector<LanJoinerInfo> found,
                                             std::vector<LanJoinerInfo> via) {
  std::vector<LanJoinerInfo> out;
  std::set<std::string> seen;
  // The order of the groups is the order of preference. A device that asked and was also found
  // keeps its asked row, the one with the request_id that an accept needs. Within a group the
  // first row wins and the order is kept. An asked row without a fingerprint has port 0 in its
  // key, so it does not merge with a found row on a real port.
  for (auto* group : {&asked, &found, &via}) {
    for (auto& row : *group) {
      if (seen.insert(joiner_dedup_key(row)).second) out.push_back(std::move(row));
    }
  }
  return out;
}

void sweep_dead_pair_requests(base::Clock& clock, app::LanSlots& lan) {
  // Read once, so that every request in this sweep is measured against the same moment.
  const base::MonoTime now = clock.monotonic();
  std::vector<app::PendingPairRequest> dropped;  // closed after the lock
  std::vector<std::string> lines;
  {
    app::PendingPairs& queue = *lan.pending_pairs();
    std::lock_guard lock(queue.mu);
    for (auto it = queue.entries.begin(); it != queue.entries.end();) {
      // A request is expired at exactly 180 seconds. Age is tested first, so the connection is
      // probed only for requests that are still young enough.
      const bool expired = now - it->received_at >= kRequestLife;
      if (!expired && pair_socket_alive(it->stream)) {
        ++it;
        continue;
      }
      lines.push_back("pair: request from " + paired_device_label(it->request.joiner_name) +
                      (expired ? " expired; dropped" : " went stale; dropped"));
      dropped.push_back(std::move(*it));
      // erase gives the next entry, so the iterator moves on by itself only when a request is
      // kept.
      it = queue.entries.erase(it);
    }
  }
  // Written after the lock is released, so that logging does not hold up threads that need the
  // queue.
  for (const auto& line : lines) log::log(line);
}

tolvarine_core::Result<std::string> record_pairing_success(
    const settings::AppPaths& paths, vault_setup::ApproverVault& vault,
    const tolvarine_core::vault::DeviceKeypair& identity,
    const tolvarine_core::pairing::PublicKey& joiner_key, std::string_view joiner_name,
    tolvarine_core::base::RandomSource& random) {
  std::string label = paired_device_label(joiner_name);
  // The joiner holds the vault key by now; a failure here still fails the pairing, so that the
  // user is told the vault does not list the new device.
  TVR_TRY(
      const tolvarine_core::vault::VaultFileV3 published,
      tolvarine_core::vault_heal::add_trusted_device_with_key_confirmed(
          *vault.storage, vault.key, identity.secret_view(),
          tolvarine_core::crypto::ByteView(joiner_key.data(), joiner_key.size()), label, random));
  // A failure to save this copy is ignored on purpose: the vault already lists the device, so the
  // pairing has succeeded. What is saved is `published`, the state that includes the new device.
  static_cast<void>(keys::vault_shadow::save(paths, published, vault.key, identity, random));
  log::log("paired a new device into the v3 vault (LAN pairing)");
  return label;
}

// ---- browsing and requests ----

command::CmdResult<void> lan_approve_browse_start(app::LanSlots& lan,
                                                  app::PairingSlotsHolder& holder) {
  // Set even when the browser cannot start: the pair-watch loop keeps trying while it is.
  lan.approving()->store(true);
  return ensure_pair_browser(holder);
}

void lan_approve_browse_stop(app::LanSlots& lan) {
  // Clears only the flag. The browser and the queue are left as they are, and
  // lan_pair_request_notice may raise notices again.
  lan.approving()->store(false);
}

std::vector<LanJoinerInfo> lan_approve_browse_poll(app::SyncService& sync, base::Clock& clock,
                                                   app::LanSlots& lan,
                                                   app::PairingSlotsHolder& holder) {
  // Gathers three sources and merges them. The locks for the browser, the queue and the sightings
  // are taken one after another and never nested, with the rows or sightings copied out under
  // each. With no browser running, `found` stays empty and the other two sources are still listed.
  std::vector<LanJoinerInfo> found;
  {
    PairingSlots& slots = slots_of(holder);
    std::lock_guard lock(slots.pair_browser_mu);
    if (slots.pair_browser) found = slots.pair_browser->snapshot();
  }
  // Comes before the listing so that dead requests are not offered. It takes the queue's lock
  // itself, so it must stay outside the block below.
  sweep_dead_pair_requests(clock, lan);
  std::vector<LanJoinerInfo> asked;
  {
    app::PendingPairs& queue = *lan.pending_pairs();
    std::lock_guard lock(queue.mu);
    for (const auto& r : queue.entries) asked.push_back(asked_row(r));
  }
  std::vector<tolvarine_core::lan::JoinerSeen> sightings;
  {
    app::JoinerSightings& map = *lan.joiner_sightings();
    const base::MonoTime now = clock.monotonic();
    std::lock_guard lock(map.mu);
    // Old sightings are removed only here, when somebody polls; one that has exactly reached the
    // age limit goes too.
    std::erase_if(map.by_fingerprint, [&](const auto& entry) {
      return now - entry.second.received_at >= app::kJoinerSightingMaxAge;
    });
    for (const auto& [fingerprint, entry] : map.by_fingerprint) sightings.push_back(entry.sighting);
  }
  // The peer's name comes from the mesh's lock, taken only now.
  std::vector<LanJoinerInfo> via;
  for (const auto& s : sightings) via.push_back(via_row(sync, s));
  return merge_joiner_rows(std::move(asked), std::move(found), std::move(via));
}

std::optional<PairRequestNoticeDto> lan_pair_request_notice(base::Clock& clock,
                                                            app::LanSlots& lan) {
  // The open screen lists the requests itself.
  if (lan.approving()->load()) return std::nullopt;
  const base::MonoTime now = clock.monotonic();
  app::PendingPairs& queue = *lan.pending_pairs();
  std::lock_guard lock(queue.mu);
  // Gives the first request in the queue that is under 60 seconds old. Older ones ahead of it are
  // passed over, not treated as the end of the search.
  for (const auto& r : queue.entries) {
    if (now - r.received_at < kNoticeWindow) {
      return PairRequestNoticeDto{r.id, paired_device_label(r.request.joiner_name)};
    }
  }
  return std::nullopt;
}

void lan_pair_request_dismiss(app::LanSlots& lan, std::string_view id) {
  auto refused = take_request(lan, [&](const app::PendingPairRequest& r) { return r.id == id; });
  // An unknown id is no error: the request may have been accepted or swept since the notice was
  // shown.
  if (!refused) return;
  log::log("pair: request refused by this device from " +
           paired_device_label(refused->request.joiner_name));
  // Dropping it closes the connection: the joiner gets no reply.
}

// ---- codes ----

command::CmdResult<LanPairCodeDto> lan_pair_code_create(core_pairing::Registry& pairing) {
  auto code = pairing.create_pairing_code();
  if (!code) return Unexpected(command::cmd_error("lan_pair_code_create_cmd", code.error()));
  // This code belongs to no particular joiner yet, so there is no fingerprint to return.
  return LanPairCodeDto{code->id, std::string(code->code.view()), std::nullopt};
}

std::optional<LanPairCodeStatusDto> lan_pair_code_status(core_pairing::Registry& pairing,
                                                         std::string_view id) {
  const auto status = pairing.pairing_code_status(id);
  // A code the registry has no status for gives an empty answer and not an error.
  if (!status) return std::nullopt;
  return LanPairCodeStatusDto{status->attempts_left, status->seconds_left};
}

void lan_pair_code_cancel(core_pairing::Registry& pairing, std::string_view id) {
  pairing.cancel_pairing_code(id);
}

// ---- completing a pairing ----

command::CmdResult<std::string> lan_approve_deliver(const DeliverServices& with,
                                                    const DeliverArgs& args) {
  // One copy of the settings serves the whole exchange, so the vault is opened and the joiner
  // greeted with the same configuration even if the user changes something meanwhile.
  const settings::AppConfig config = with.settings.copy();
  auto identity = with.keys.identity().vault_device_keypair();
  if (!identity) return Unexpected(command::cmd_error(kDeliverCmd, identity.error()));
  const std::string log_name = name_for_log(args.name);

  struct Delivered {
    std::string label;
    std::optional<std::string> mesh_id;
  };
  // Wrapping the steps lets each of them return a plain error. They all come out at one place,
  // where deliver_error adds the tag that the front end needs.
  auto delivered = [&]() -> tolvarine_core::Result<Delivered> {
    TVR_TRY(vault_setup::ApproverVault vault,
            vault_setup::approver_vault(with.paths, config, *identity, with.keys.keychain(),
                                        with.clock, with.keys.random()));
    // The list of hosts comes from the front end and may be empty, and front() on an empty vector
    // is undefined.
    log::log(fmt::format("pair: dialing joiner {} at {}:{}", log_name,
                         args.hosts.empty() ? std::string("?") : args.hosts.front(), args.port));
    const core_pairing::OwnIdentity self{identity->public_bytes(), vault.name, config.device_id};
    TVR_TRY(core_pairing::ApproveOutcome outcome,
            core_pairing::approve_deliver(
                with.pairing, args.code_id, args.hosts, args.port, self, args.pv,
                core_pairing::VaultCredentials{vault.vault_id, vault.key}));
    // Runs only after the joiner has been given the key, and takes the joiner's public key and
    // name from the exchange, not from the row the user picked.
    TVR_TRY(std::string label,
            record_pairing_success(with.paths, vault, *identity, outcome.joiner_key,
                                   outcome.joiner_name, with.keys.random()));
    return Delivered{std::move(label), std::move(outcome.joiner_mesh_id)};
  }();
  if (!delivered) return Unexpected(deliver_error(delivered.error()));
  // Comes last, so a device that the vault does not list gains no LAN trust.
  grant_trust(with.settings, with.sync, delivered->mesh_id, delivered->label);
  return std::move(delivered->label);
}

command::CmdResult<LanPairCodeDto> lan_approve_accept(const AcceptServices& with,
                                                      std::string_view request_id) {
  // Taking the request out of the queue claims it: a second accept with the same id finds nothing
  // and is told that the device no longer waits.
  auto request =
      take_request(with.lan, [&](const app::PendingPairRequest& r) { return r.id == request_id; });
  if (!request) return Unexpected(command::cmd_msg(kAcceptCmd, std::string(kNoLongerWaiting)));
  const settings::AppConfig config = with.settings.copy();
  // Each turn takes one request out of the queue, so this ends.
  while (request) {
    // Label, fingerprint and address are copied first, because the request is moved away and they
    // are needed to find the joiner's next one.
    const std::string label = paired_device_label(request->request.joiner_name);
    const std::string fingerprint = request->request.fingerprint;
    const tolvarine_core::lan::IpAddr peer_ip = request->peer_ip;
    auto shown = start_pair_accept(with, config, std::move(*request), label);
    // There are three outcomes: an error ends the command, a code is returned, and an empty
    // success means that this connection was of no use and a newer one is looked for.
    if (!shown) return Unexpected(std::move(shown).error());
    if (*shown) return std::move(**shown);
    log::log("pair: request from " + label + " went stale");
    // A joiner that gave up on its first connection may have dialled again meanwhile.
    request = take_request(with.lan, [&](const app::PendingPairRequest& r) {
      return r.request.fingerprint == fingerprint && r.peer_ip == peer_ip &&
             pair_socket_alive(r.stream);
    });
    if (request) log::log("pair: " + label + " had asked again; accepting that request instead");
  }
  // Reached when the request was found but neither it nor a later one from the same joiner led to
  // a code, which is why the sentence differs from the one for an unknown id.
  return Unexpected(command::cmd_msg(kAcceptCmd, std::string(kRequestExpired)));
}

std::optional<LanAcceptDoneDto> lan_approve_accept_poll(settings::SettingsStore& settings,
                                                        app::SyncService& sync,
                                                        app::PairingSlotsHolder& holder,
                                                        std::string_view code_id) {
  PairingSlots& slots = slots_of(holder);
  std::optional<AcceptResult> got;
  std::optional<PairAccept> finished;  // dropped after the lock
  {
    std::lock_guard lock(slots.accept_mu);
    // A poll for a code that was replaced gets the same empty answer as one that is still running,
    // so an old page cannot collect the result of a newer accept.
    if (!slots.accept || slots.accept->code_id != code_id) return std::nullopt;
    auto received = slots.accept->result.try_recv();
    if (received.status() == base::RecvStatus::Empty) return std::nullopt;
    // When the channel is closed with no message, `got` stays empty while the slot is still
    // cleared. That is the case reported below as kStoppedResponding.
    if (received) got.emplace(std::move(*received));
    finished = std::move(slots.accept);
    // A moved-from optional still counts as holding a value, so it is cleared by hand. A second
    // poll then finds no accept, and each outcome is handed out once.
    slots.accept.reset();
  }
  if (!got) return LanAcceptDoneDto{false, "", std::string(kStoppedResponding)};
  // `got` tells whether a message came, and the result inside it tells whether the pairing worked.
  if (!*got) return LanAcceptDoneDto{false, "", got->error().user_message()};
  // Trust is granted when the outcome is collected, not by the thread.
  grant_trust(settings, sync, (*got)->mesh_id, (*got)->label);
  return LanAcceptDoneDto{true, (*got)->label, ""};
}

// Only parses the text and shapes it as a row; nothing is dialled yet. The row has no name or
// fingerprint, so joiner_dedup_key would know it by its address alone.
command::CmdResult<LanJoinerInfo> lan_approve_dial_address(std::string_view text) {
  auto parsed = parse_typed_address(text);
  if (!parsed) {
    return Unexpected(command::cmd_error("lan_approve_dial_address_cmd", parsed.error()));
  }
  LanJoinerInfo row;
  row.hosts = {parsed->host};
  row.port = parsed->port;
  row.source = "typed";
  return row;
}

command::CommandList approver_commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::peers
