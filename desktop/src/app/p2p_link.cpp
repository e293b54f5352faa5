/*
 * Puts link status, failure reasons and link states into words, and gives the driver handle empty
 * bodies, so its status keeps the defaults and its transport row is the unsupported one.
 */
#include "app/p2p_link.hpp"

namespace tolvarine_desktop::p2p {

std::string Status::transport_row() const {
  // The order matters: the first obstacle that applies names the reason, so later flags are not
  // looked at.
  if (!supported) return "LAN (no peer-to-peer radio in this build)";
  if (!enabled) return "LAN (peer-to-peer off)";
  if (!available)
    return "LAN (peer-to-peer unavailable: " + last_failure.value_or("unavailable") + ")";
  if (transport == "apple_p2p") return "Apple peer-to-peer Wi-Fi (" + state + ")";
  // Reached when the radio is available but another transport is set: state "ready" over "lan"
  // gives "LAN (peer-to-peer ready)".
  return "LAN (peer-to-peer " + state + ")";
}

const char* reason_text(FailReason reason) {
  switch (reason) {
    case FailReason::Unsupported:
      return "unsupported";
    case FailReason::PermissionDenied:
      return "permission_denied";
    case FailReason::EntitlementUnavailable:
      return "entitlement_unavailable";
    case FailReason::PeerNotFound:
      return "peer_not_found";
    case FailReason::AuthFailed:
      return "auth_failed";
    case FailReason::Timeout:
      return "timeout";
    case FailReason::Refused:
      return "refused";
    case FailReason::PathLost:
      return "path_lost";
    case FailReason::ProtocolMismatch:
      return "protocol_mismatch";
    case FailReason::IntegrityFailure:
      return "integrity_failure";
    case FailReason::Cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unsupported";
}

std::string label(const LinkState& state) {
  struct Labeller {
    std::string operator()(const Idle&) const { return "idle"; }
    std::string operator()(const Discovering&) const { return "discovering"; }
    std::string operator()(const Connecting&) const { return "connecting"; }
    std::string operator()(const Ready&) const { return "ready"; }
    std::string operator()(const Transferring&) const { return "transferring"; }
    std::string operator()(const TearingDown&) const { return "tearing down"; }
    std::string operator()(const Failed& f) const {
      return std::string("failed (") + reason_text(f.reason) + ")";
    }
  };
  // Each alternative needs its own overload above; a new one without it fails to compile here.
  return std::visit(Labeller{}, state);
}

// Without a driver there is nobody to tell.
void Handle::start(std::unique_ptr<BridgeSink> sink) {
  sink.reset();
}
void Handle::configure(const std::string& /*device_id*/, std::uint16_t /*port*/) {}
void Handle::set_active(bool /*active*/) {}
// LanSlots calls this for its first holder and close_window for its last; its count works without
// a driver.
void Handle::open_window() {}
void Handle::close_window() {}
void Handle::shutdown() {}

}  // namespace tolvarine_desktop::p2p
