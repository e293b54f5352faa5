// The connect steps of the application's transfers: for a send, the rungs the plan allows
// (LAN, hole punch as initiator, helper, then the relay; the relay alone without candidates)
// tried in order until one connects; for a receive, the LAN listener, the hole punch as
// responder and the helper against the allowed senders, then the relay. Each step logs the
// rung that won and writes its transport label ("lan", "direct" or "relay") into the plan.
// A resumed receive takes the relay alone.
//
// The returned functions are copies of their inputs: any thread, several transfers at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "account/http.hpp"
#include "base/error.hpp"
#include "filesend/direct_rungs.hpp"
#include "filesend/ladder.hpp"
#include "filesend/signaling.hpp"
#include "foundation/relstats.hpp"
#include "transfers/download.hpp"
#include "transfers/lan_rung.hpp"
#include "transfers/send.hpp"
#include "transfers/transfer_list.hpp"

namespace tolvarine_desktop::transfers {

struct LadderInputs {
  LadderInputs(tolvarine_core::filesend::SharedSignaling s, tolvarine_core::relstats::Counters& c)
      : signaling(std::move(s)), counters(c) {}

  ResponderFactory responders;  // empty: no LAN rung
  std::string fingerprint;      // this device's own, as its key gives it
  tolvarine_core::filesend::noise::PublicKey local_private{};
  tolvarine_core::filesend::SharedSignaling signaling;
  std::string relay_base;
  std::string relay_token;
  tolvarine_core::account::TransportOptions relay_options;
  tolvarine_core::relstats::Counters& counters;  // outlives every step made from these inputs
  TransferList::LogLine log;                     // empty: no log lines
  tolvarine_core::filesend::LanSettings lan;
  tolvarine_core::filesend::PunchSettings punch;
  tolvarine_core::filesend::HelperSettings helper;
};

// The send step: the error of the last rung when none connects.
SendLadder make_send_ladder(LadderInputs inputs);
// The receive step: the relay's error only when even that cannot be built.
ReceiveLadder make_receive_ladder(LadderInputs inputs);
// The connect step of a resumed receive: the relay alone.
std::function<tolvarine_core::Result<std::unique_ptr<tolvarine_core::filesend::Transport>>(
    const std::string& transfer_id)>
make_resume_relay(LadderInputs inputs);

}  // namespace tolvarine_desktop::transfers
