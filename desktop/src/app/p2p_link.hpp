// The handle of a peer-to-peer radio driver, which would carry the mesh's LAN protocol over a
// direct radio link between two devices and report the bridged peers. Linux offers no such
// radio to this application, so the handle stays idle: every message to the driver is dropped
// and its status names the LAN as the only transport. What stays real is the interface the rest
// of the application calls, the status texts, and the two bridge callbacks a driver would call.
// Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tolvarine_desktop::p2p {

struct Status {
  std::string state = "idle";  // a `LinkState` label
  std::string transport = "lan";
  std::uint64_t links = 0;
  std::uint64_t failures = 0;
  std::optional<std::string> last_failure;
  std::optional<std::string> forced_transport;
  bool supported = false;
  bool enabled = false;
  bool available = false;
  bool operator==(const Status&) const = default;

  // The diagnostics' transport line.
  std::string transport_row() const;
};

enum class FailReason : std::uint8_t {
  Unsupported,
  PermissionDenied,
  EntitlementUnavailable,
  PeerNotFound,
  AuthFailed,
  Timeout,
  Refused,
  PathLost,
  ProtocolMismatch,
  IntegrityFailure,
  Cancelled,
};
const char* reason_text(FailReason reason);

struct Idle {};
struct Discovering {};
struct Connecting {};
struct Ready {};
struct Transferring {};
struct TearingDown {};
struct Failed {
  FailReason reason;
};
using LinkState =
    std::variant<Idle, Discovering, Connecting, Ready, Transferring, TearingDown, Failed>;
std::string label(const LinkState& state);

// How a driver reports bridges.
class BridgeSink {
 public:
  virtual ~BridgeSink() = default;
  virtual void bridge_ready(const std::string& device_id, const std::string& ip,
                            std::uint16_t port) = 0;
  virtual void bridge_lost(const std::string& device_id) = 0;
};

class Handle {
 public:
  // No driver is built in: the handle is idle and the sink is let go at once.
  void start(std::unique_ptr<BridgeSink> sink);
  void configure(const std::string& device_id, std::uint16_t port);
  void set_active(bool active);
  void open_window();
  void close_window();
  Status status() const { return own_; }
  void shutdown();

 private:
  Status own_;
};

}  // namespace tolvarine_desktop::p2p
