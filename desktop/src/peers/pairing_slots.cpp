// The slots are made on first use and live as long as the application state; they go before
// the services their threads read, so that no thread of pairing outlives what it uses.
#include "peers/pairing_slots.hpp"

#include "base/log.hpp"

namespace tolvarine_desktop::peers {

namespace log = tolvarine_core::base::log;

PairingSlots::~PairingSlots() {
  threads.stop();
  {
    std::lock_guard lock(dial_mu);
    dial.reset();
  }
  {
    std::lock_guard lock(accept_mu);
    accept.reset();
  }
}

namespace {

// Without an mDNS daemon every poll of the join screen fails the same way: the first failure
// of a streak is logged and listed in the recent errors, its repeats only answered.
command::CmdError once_per_streak(std::optional<std::string>& last, command::CmdError error) {
  std::string seen = error.context + '\n' + error.message + '\n' + error.detail;
  if (last == seen) error.recorded = true;
  last = std::move(seen);
  return error;
}

}  // namespace

PairingSlots& slots_of(app::PairingSlotsHolder& holder) {
  std::call_once(holder.once, [&holder] { holder.slots = std::make_shared<PairingSlots>(); });
  return *holder.slots;
}

PairingSlots& slots_of(app::AppState& state) {
  return slots_of(state.pairing_slots);
}

command::CmdResult<void> ensure_pair_browser(app::PairingSlotsHolder& holder) {
  PairingSlots& slots = slots_of(holder);
  std::lock_guard lock(slots.pair_browser_mu);
  if (slots.pair_browser && slots.pair_browser->alive()) return {};
  if (slots.pair_browser) {
    log::log("lan pair browse died; starting a fresh one");
    slots.pair_browser.reset();
  }
  auto started = PairBrowser::start(slots.responders);
  if (!started)
    return tolvarine_core::base::Unexpected(command::cmd_error("lan_pair_browse", started.error()));
  slots.pair_browser = std::move(*started);
  return {};
}

command::CmdResult<void> ensure_setup_browser(app::PairingSlotsHolder& holder,
                                              const settings::SettingsStore& settings,
                                              tolvarine_core::base::Clock& clock) {
  PairingSlots& slots = slots_of(holder);
  std::lock_guard lock(slots.setup_browser_mu);
  if (slots.setup_browser && slots.setup_browser->alive()) return {};
  if (slots.setup_browser) {
    log::log("setup browse died; starting a fresh one");
    slots.setup_browser.reset();
  }
  const std::string own_id = settings.snapshot()->device_id;
  auto started = SetupBrowser::start(slots.responders, own_id, clock);
  if (!started) {
    return tolvarine_core::base::Unexpected(once_per_streak(
        slots.setup_browse_failure, command::cmd_error("lan_setup_browse", started.error())));
  }
  slots.setup_browser = std::move(*started);
  slots.setup_browse_failure.reset();
  return {};
}

}  // namespace tolvarine_desktop::peers
