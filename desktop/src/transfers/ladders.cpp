/*
 * Builds the functions that connect a transfer by trying several routes in order. Each maker moves
 * its inputs into one constant shared object captured by the returned function, so copies of that
 * function share it and the last one to go destroys it. Sending lists its connectors and leaves
 * the order of attempts to the core, while receiving runs the LAN listener here first and gives
 * the remaining rungs to the core. Both report the winner through the log and the plan's label.
 */
#include "transfers/ladders.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/secret.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace filesend = tolvarine_core::filesend;
using filesend::RungKind;
using tolvarine_core::Error;
using tolvarine_core::Result;

// One copy of the inputs per returned step, its key wiped with it.
struct Held {
  // Counters the caller has already set are kept. The address taken is that of the object the
  // reference names, not of a member here, so moving the inputs does not invalidate it.
  explicit Held(LadderInputs in) : inputs(std::move(in)) {
    // The QUIC rungs report their link figures where the ladder counts its rungs.
    if (inputs.punch.quic.counters == nullptr) inputs.punch.quic.counters = &inputs.counters;
    if (inputs.helper.quic.counters == nullptr) inputs.helper.quic.counters = &inputs.counters;
  }
  ~Held() { tolvarine_core::base::wipe(inputs.local_private); }
  // Copying is off so that the key does not end up in a second object; the returned steps share
  // this one by pointer.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  void log(std::string_view line) const {
    if (inputs.log) inputs.log(line);
  }
  filesend::RelayConnector relay(const std::string& transfer_id) const {
    return filesend::RelayConnector(inputs.relay_base, inputs.relay_token, transfer_id,
                                    inputs.relay_options);
  }

  LadderInputs inputs;
};

// The relay leaves by break to share the final return, which also covers a value outside the
// enumerators. Without a default label, a compiler can warn when a new rung kind is not handled.
std::string_view lower_rung_name(RungKind kind) {
  switch (kind) {
    case RungKind::Lan:
      return "lan";
    case RungKind::Punch:
      return "punch";
    case RungKind::Helper:
      return "helper";
    case RungKind::Relay:
      break;
  }
  return "relay";
}

}  // namespace

SendLadder make_send_ladder(LadderInputs inputs) {
  auto held = std::make_shared<const Held>(std::move(inputs));
  return [held](const SendPlan& plan) -> Result<std::unique_ptr<filesend::Transport>> {
    const LadderInputs& in = held->inputs;
    std::vector<std::unique_ptr<filesend::Connector>> rungs;
    // This test also protects front() below, which is undefined on an empty list. The LAN rung
    // gets all candidates, but the punch and helper rungs get the first one's key: with A and B,
    // LAN may reach either, the other two expect A.
    if (!plan.candidates.empty()) {
      const filesend::RungKeys keys{in.local_private, plan.candidates.front().key};
      rungs.push_back(std::make_unique<LanSendConnector>(plan.candidates, in.local_private,
                                                         in.responders, in.lan));
      rungs.push_back(std::make_unique<filesend::PunchConnector>(
          plan.transfer_id, in.signaling, keys, /*responder=*/false, in.punch));
      rungs.push_back(std::make_unique<filesend::HelperConnector>(plan.transfer_id, in.signaling,
                                                                  keys, in.helper));
    }
    // Added last and without a condition, so the list is never empty: four rungs with candidates,
    // one without.
    rungs.push_back(std::make_unique<filesend::RelayConnector>(held->relay(plan.transfer_id)));
    // When no rung connects, the error returns from here and the plan's label stays untouched.
    TVR_TRY(auto won, filesend::establish(std::move(rungs), in.counters));
    held->log(fmt::format("filesend send rung: {}", filesend::rung_name(won.kind)));
    if (plan.rung_label) *plan.rung_label = filesend::transport_label(won.kind);
    // The transport is a member of a local, which return does not move by itself, and a unique_ptr
    // cannot be copied.
    return std::move(won.transport);
  };
}

ReceiveLadder make_receive_ladder(LadderInputs inputs) {
  auto held = std::make_shared<const Held>(std::move(inputs));
  return [held](const ReceivePlan& plan) -> Result<std::unique_ptr<filesend::Transport>> {
    const LadderInputs& in = held->inputs;
    // Shared ending of both receive paths, so that a LAN win and a win in the core ladder are
    // logged and labelled alike.
    const auto won = [&](RungKind kind, std::unique_ptr<filesend::Transport> transport) {
      held->log(fmt::format("filesend receive rung: {}", lower_rung_name(kind)));
      if (plan.rung_label) *plan.rung_label = filesend::transport_label(kind);
      return transport;
    };
    // Ours, not the core's: an advert that cannot start ends the LAN rung at once instead of
    // leaving a listener nobody can find.
    if (auto lan = try_lan_receive(in.responders, in.fingerprint, in.local_private,
                                   plan.allowed_keys, in.lan.receive_wait)) {
      return won(RungKind::Lan, std::move(*lan));
    }
    // Reached once the LAN attempt has given nothing, which can take up to its whole receive wait.
    filesend::LadderCommon common(in.signaling);
    common.transfer_id = plan.transfer_id;
    common.relay_base = in.relay_base;
    common.relay_token = in.relay_token;
    common.relay_options = in.relay_options;
    common.local_private = in.local_private;
    common.punch = in.punch;
    common.helper = in.helper;
    const std::vector<filesend::noise::PublicKey> allowed(plan.allowed_keys.begin(),
                                                          plan.allowed_keys.end());
    // The callback only logs a rung that failed on the way; the outcome of the ladder comes back
    // in the result.
    auto got = filesend::receive_ladder(common, allowed, [&](RungKind kind, const Error& e) {
      held->log(fmt::format("filesend receive {} failed, falling to relay: {}",
                            lower_rung_name(kind), e.user_message()));
    });
    // This is a second copy of the key, which Held's destructor does not reach. It is wiped after
    // the ladder has used it and before the error check, so that both returns leave it cleared.
    tolvarine_core::base::wipe(common.local_private);
    if (!got) return tolvarine_core::fail(std::move(got).error());
    return won(got->kind, std::move(got->transport));
  };
}

std::function<Result<std::unique_ptr<filesend::Transport>>(const std::string& transfer_id)>
make_resume_relay(LadderInputs inputs) {
  auto held = std::make_shared<const Held>(std::move(inputs));
  // The step is given a transfer id and no plan, so there is no label to fill in.
  return [held](const std::string& transfer_id) { return held->relay(transfer_id).connect(); };
}

}  // namespace tolvarine_desktop::transfers
