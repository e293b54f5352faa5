// mDNS / DNS-SD for the LAN mesh and the browser access server: this device's adverts, the
// adverts of others and the addresses a host name answers with, through the system's
// avahi-daemon (libavahi-client over the D-Bus system bus). `Responder` is the one interface the
// application holds, so a test double or another backend fits behind it; `create` makes the
// Avahi one.
//
// Threads: every member may be called from any thread and returns after at most a few round
// trips to the daemon. Avahi's own thread runs the callbacks; they keep what they learn bounded
// and hand it on through unbounded channels, so a slow reader never stalls them.
//
// Failures are `Platform` errors: "mDNS is not available: <avahi's text>" when no daemon answers
// (at `create`, or once it has gone away: `lost()`), "mDNS: <what>: <avahi's text>" when the
// daemon refuses a request. The daemon going away is not survived: the browse channels close,
// later calls fail, and the application shows discovery as off until it makes a new responder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "lan/ip_addr.hpp"

namespace tolvarine_desktop::platform::mdns {

using tolvarine_core::Result;

struct TxtProperty {
  std::string key;
  std::string value;
  bool operator==(const TxtProperty&) const = default;
};

// What this process advertises.
struct Service {
  std::string type;      // "_tolvarine._tcp" (no ".local.")
  std::string instance;  // e.g. the device id; at most 63 bytes
  std::uint16_t port = 0;
  // Published in this order. Keys are printable ASCII without '='; "key=value" fits 255 bytes.
  std::vector<TxtProperty> txt;
};

// `scope` is the interface an IPv6 link-local address was seen on; 0 for every other address.
struct ScopedAddr {
  tolvarine_core::lan::IpAddr ip;
  std::uint32_t scope = 0;
  bool operator==(const ScopedAddr&) const = default;
};

// What the last resolution of one instance says. Bounded before it is kept: at most
// kMaxTxtProperties properties (only the first of a repeated key), kMaxAddrs addresses.
struct Resolved {
  std::string instance;
  std::string full_name;          // "<instance>.<type>.local", as removal events carry it
  std::vector<TxtProperty> txt;   // in the order the publisher gave
  std::vector<ScopedAddr> addrs;  // every address of its host seen on any interface, once each
  std::uint16_t port = 0;
  bool operator==(const Resolved&) const = default;
};

// The last copy of an instance (on every interface and protocol) is gone.
struct Removed {
  std::string full_name;
  bool operator==(const Removed&) const = default;
};

using BrowseEvent = std::variant<Resolved, Removed>;

// A service on a host name of its own, "<host>.local", which answers with `addrs`: each on the
// interfaces that carry it (an address no interface carries, on every one, unless it is an IPv6
// link-local one); loopback addresses are never announced.
struct HostService {
  Service service;
  std::string host;  // one DNS label, without ".local"
  std::vector<tolvarine_core::lan::IpAddr> addrs;
};

// Where a host advert stands. `Collision`: another host answers for its name (or its instance),
// or another client of this daemon holds it; the advert is withdrawn and stays so.
enum class AdvertState { Registering, Established, Collision, Gone };

// Why a host advert cannot be made, before any daemon is asked; empty when it can.
Result<void> check_host_service(const HostService& advert);

inline constexpr std::size_t kMaxTxtProperties = 64;
inline constexpr std::size_t kMaxTxtString = 255;  // one DNS character-string
inline constexpr std::size_t kMaxAddrs = 32;
// Instances tracked per browse; further ones are not resolved until a tracked one leaves.
inline constexpr std::size_t kMaxInstances = 1024;

class Responder {
 public:
  // Connects to avahi-daemon over the system bus that DBUS_SYSTEM_BUS_ADDRESS names (or the
  // standard one); `bus_address` names another, for tests that run one daemon per network
  // namespace. Fails with "mDNS is not available: ..." when no daemon answers.
  static Result<std::shared_ptr<Responder>> create(
      std::optional<std::string> bus_address = std::nullopt);

  virtual ~Responder() = default;

  // Advertised on every interface with the host's own addresses, which the daemon keeps
  // current. A name another host already uses is replaced by Avahi's alternative ("x #2"),
  // logged. The id is this responder's handle for the advert.
  virtual Result<std::uint64_t> publish(const Service& service) = 0;
  virtual Result<void> update_txt(std::uint64_t id, std::vector<TxtProperty> txt) = 0;
  // Withdraws the advert (peers get its goodbye). An unknown id is ignored.
  virtual void unpublish(std::uint64_t id) = 0;

  // Publishes `advert` without renaming it: a name taken shows as `AdvertState::Collision`.
  // Fails for an advert `check_host_service` refuses, or when the daemon refuses it. A backend
  // without host adverts fails.
  virtual Result<std::uint64_t> publish_host(const HostService& advert);
  virtual AdvertState advert_state(std::uint64_t id);
  // `unpublish` that waits up to `timeout` for the daemon's acknowledgement: true when it came
  // (also for an unknown id), false when the wait ran out (the withdrawal still goes on). Fails
  // when the request cannot be made (shut down, or the daemon is gone).
  virtual Result<bool> withdraw(std::uint64_t id, std::chrono::milliseconds timeout);
  // Every address that answers for `host` ("name.local"), as the answers come in, this
  // responder's own adverts included, each once; the channel closes once `timeout` has passed.
  // A backend without it fails.
  virtual Result<tolvarine_core::base::Receiver<ScopedAddr>> resolve_host(
      std::string_view host, std::chrono::milliseconds timeout);

  // Browses and resolves every instance of `type`. Events arrive until `shutdown`, or until
  // the daemon goes away; then the channel closes.
  virtual Result<tolvarine_core::base::Receiver<BrowseEvent>> browse(std::string_view type) = 0;
  // Ends every browse of `type` on this responder: their channels close. A browse started after
  // it reports every instance present again, as for the first time. A backend without it
  // leaves those browses running.
  virtual void unbrowse(std::string_view type) { static_cast<void>(type); }
  // Withdraws every advert and closes every browse channel without waiting for the daemon.
  // Idempotent; later publish and browse calls fail.
  virtual void shutdown() = 0;
  // True once the daemon went away; callers show discovery as off.
  virtual bool lost() const = 0;
};

}  // namespace tolvarine_desktop::platform::mdns
