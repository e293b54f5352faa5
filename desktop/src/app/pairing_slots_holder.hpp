// LAN pairing's adverts, browsers, dial, accept and pair-watch thread, made by the pairing code
// on first use. Only named here: the state holds them without knowing that feature.
#pragma once

#include <memory>
#include <mutex>

namespace tolvarine_desktop::peers {
class PairingSlots;
}

namespace tolvarine_desktop::app {

struct PairingSlotsHolder {
  std::once_flag once;
  std::shared_ptr<peers::PairingSlots> slots;
};

}  // namespace tolvarine_desktop::app
