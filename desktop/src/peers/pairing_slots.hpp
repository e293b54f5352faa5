// What LAN pairing keeps in the running application, each slot behind its own lock: the
// joiner's advert, listener port, setup browser and dial in progress; the approver's pair
// browser and accept in progress; the setup-waiting advert; and the pair-watch thread. One per
// application state (`slots_of`), made on first use. No call holds two of these locks at once,
// except a browser slot with that browser's own tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "base/channel.hpp"
#include "base/secret.hpp"
#include "base/thread.hpp"
#include "command/cmd_error.hpp"
#include "pairing/connections.hpp"
#include "peers/pair_advert.hpp"
#include "peers/setup_discovery.hpp"

namespace tolvarine_desktop::peers {

namespace core_pairing = tolvarine_core::pairing;

// The joiner's one dial in progress. Dropping it abandons the dial's connection and closes
// both channels, so its "pair-dial" thread ends.
struct PairDial {
  std::string id;  // "dial-{unix ms}"
  tolvarine_core::base::Sender<tolvarine_core::base::SecretBytes> code;
  tolvarine_core::base::Receiver<Result<core_pairing::JoinOutcome>> result;
  core_pairing::JoinerDialHandle handle;

  PairDial(std::string id_in,
           tolvarine_core::base::Sender<tolvarine_core::base::SecretBytes> code_in,
           tolvarine_core::base::Receiver<Result<core_pairing::JoinOutcome>> result_in,
           core_pairing::JoinerDialHandle handle_in)
      : id(std::move(id_in)),
        code(std::move(code_in)),
        result(std::move(result_in)),
        handle(std::move(handle_in)) {}
  ~PairDial() { handle.abandon(); }
  PairDial(const PairDial&) = delete;
  PairDial& operator=(const PairDial&) = delete;
};

// What a "pair-accept" thread reports once: the joiner's label and mesh id, or the sentence
// to show.
struct AcceptDone {
  std::string label;
  std::optional<std::string> mesh_id;
};
using AcceptResult = tolvarine_core::Result<AcceptDone>;

// The approver's one accept whose outcome the page collects.
struct PairAccept {
  tolvarine_core::base::Receiver<AcceptResult> result;
  std::string code_id;
};

class PairingSlots {
 public:
  PairingSlots() = default;
  // Stops the pair-watch thread first, then drops adverts, browsers, dial and accept.
  ~PairingSlots();
  PairingSlots(const PairingSlots&) = delete;
  PairingSlots& operator=(const PairingSlots&) = delete;

  // Every advert and browser of pairing gets its responder here (tests: a daemon of their own).
  ResponderFactory responders = system_responders();

  std::mutex advert_mu;
  std::unique_ptr<PairAdvert> advert;
  std::atomic<std::uint16_t> join_port{0};

  std::mutex setup_browser_mu;
  std::unique_ptr<SetupBrowser> setup_browser;
  // The failure to start it last told, until a start works: the page asks every poll.
  std::optional<std::string> setup_browse_failure;

  std::mutex setup_waiting_mu;
  std::unique_ptr<SetupWaitingAdvert> setup_waiting;

  std::mutex dial_mu;
  std::unique_ptr<PairDial> dial;

  std::mutex pair_browser_mu;
  std::unique_ptr<PairBrowser> pair_browser;

  std::mutex accept_mu;
  std::optional<PairAccept> accept;

  // Threads of pairing that end on their own (dials, accepts) and the pair-watch loop; joined
  // when the slots go, after the loop's stop.
  tolvarine_core::base::ThreadGroup threads;
};

// The application's pairing slots, made on first use.
PairingSlots& slots_of(app::PairingSlotsHolder& holder);
PairingSlots& slots_of(app::AppState& state);

// Starts the pair browser unless a live one runs (a dead one is logged and replaced). Context
// "lan_pair_browse".
command::CmdResult<void> ensure_pair_browser(app::PairingSlotsHolder& holder);
// The same for the setup browser, with the own device id from the settings. Context
// "lan_setup_browse". The join screen asks on every poll: a failure that repeats the last one
// (no start worked in between) answers the same, marked recorded, so it is told once a streak.
command::CmdResult<void> ensure_setup_browser(app::PairingSlotsHolder& holder,
                                              const settings::SettingsStore& settings,
                                              tolvarine_core::base::Clock& clock);

}  // namespace tolvarine_desktop::peers
