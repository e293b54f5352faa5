// First-run discovery. The setup-waiting advert ("_tolvarine-setup._tcp", port 0, no TXT)
// says only that an unconfigured device waits; the setup browser lists the devices of an
// existing vault from their mesh adverts ("_tolvarine._tcp") and can tell that nothing at all
// was heard from the network, so the join screen can suggest typing an address.
//
// Threads: "setup-browser", owned by its browser, woken by its stop and joined when it goes.
// Any thread may call the members.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json_fwd.hpp"
#include "base/random.hpp"
#include "peers/pair_advert.hpp"

namespace tolvarine_desktop::peers {

inline constexpr std::string_view kSetupServiceType = "_tolvarine-setup._tcp";
inline constexpr std::string_view kMeshServiceType = "_tolvarine._tcp";

// A device of an existing vault, from its mesh advert.
struct FoundDevice {
  std::string name;
  std::string id;
  std::vector<std::string> hosts;  // IPv4 first
  std::uint16_t port = 0;
  // {"name","id","hosts","port"}
  tolvarine_core::base::Json to_json() const;
  bool operator==(const FoundDevice&) const = default;
};

// None for port 0, no or an empty "id", this device's own id, or no address.
std::optional<FoundDevice> found_device_from_service(const mdns::Resolved& service,
                                                     std::string_view own_device_id);

class SetupWaitingAdvert {
 public:
  // A random instance name (a UUID's 32 hex digits) from `random`.
  static Result<std::unique_ptr<SetupWaitingAdvert>> start(
      const ResponderFactory& responders, tolvarine_core::base::RandomSource& random);
  ~SetupWaitingAdvert();
  SetupWaitingAdvert(const SetupWaitingAdvert&) = delete;
  SetupWaitingAdvert& operator=(const SetupWaitingAdvert&) = delete;
  const std::string& instance() const;

  struct Parts;
  explicit SetupWaitingAdvert(std::unique_ptr<Parts> parts);

 private:
  std::unique_ptr<Parts> parts_;
};

// Whether another device's setup-waiting advert shows up within `timeout` (ours, `own_instance`,
// never counts).
bool setup_waiting_present_blocking(const ResponderFactory& responders,
                                    std::string_view own_instance,
                                    std::chrono::milliseconds timeout);

class SetupBrowser {
 public:
  static Result<std::unique_ptr<SetupBrowser>> start(const ResponderFactory& responders,
                                                     std::string own_device_id,
                                                     const tolvarine_core::base::Clock& clock);
  ~SetupBrowser();
  SetupBrowser(const SetupBrowser&) = delete;
  SetupBrowser& operator=(const SetupBrowser&) = delete;

  bool alive() const;
  // Sorted by name, then by full service name.
  std::vector<FoundDevice> snapshot() const;
  // True once 15 s have passed since the start without a single browse event; logged once.
  bool no_discovery();

  struct Parts;
  explicit SetupBrowser(std::unique_ptr<Parts> parts);

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace tolvarine_desktop::peers
