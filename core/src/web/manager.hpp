// The owner of the browser access server of the process: binds the port, draws the access
// code, runs the HTTP server on a thread of its own ("tolvarine-web"), starts and stops the
// network announcement, and answers the owner's controls and status. One manager lives for the
// whole process; a run lives from `start` to `stop`. Every operation may be called from any
// thread; `start` and `stop` block (the advertiser's probes, the server thread's end).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lan/ip_addr.hpp"
#include "web/advertise.hpp"
#include "web/clip_meta.hpp"
#include "web/clip_source.hpp"
#include "web/event_bus.hpp"
#include "web/local_addrs.hpp"
#include "web/permission.hpp"
#include "web/sessions.hpp"
#include "web/web_error.hpp"

namespace tolvarine_core::base {
class RandomSource;
}
namespace tolvarine_core::web {
class WebState;
}
namespace tolvarine_core::relstats {
class Counters;
}

namespace tolvarine_core::web::port {

struct BoundListener {
  int fd = -1;  // a listening TCP socket; the caller owns it
  std::uint16_t port = 0;
};

// The first port of first..last that binds and listens (backlog 128); ports in use or refused
// are skipped. `NoFreePort` when none is left, `Bind` on any other error.
WebResult<BoundListener> bind_first_free(const lan::IpAddr& address, std::uint16_t first,
                                         std::uint16_t last);

}  // namespace tolvarine_core::web::port

namespace tolvarine_core::web::manager {

using AddressResolver = std::function<std::vector<addrs::LocalAddr>()>;

struct StartOptions {
  std::string device_name;
  std::string version;
  std::unique_ptr<advertise::WebAdvertiser> advertiser;  // none: "<sanitized name>.local"
  double delay_factor = 1.0;
  std::shared_ptr<source::WebClipSource> source;
  std::shared_ptr<const AddressResolver> resolver;  // none: `addrs::resolve`
  std::uint64_t max_upload_bytes = 0;
  std::uint16_t port_first = 7777;
  std::uint16_t port_last = 7877;
  Permission permission = Permission::kReadOnly;
  lan::IpAddr bind_address;  // the desktop: 0.0.0.0
};

struct WebStatus {
  bool enabled = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> host;
  std::string device_name;
  std::vector<addrs::LocalAddr> addresses;
  std::optional<std::string> preferred_url;
  std::optional<std::string> ip_url;
  std::optional<std::string> code;  // as displayed: "ABC-DEF"
  Permission permission = Permission::kReadOnly;
  std::uint32_t sessions = 0;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::string> last_error;
  bool operator==(const WebStatus&) const = default;
};

// Compact JSON, keys in the order of the fields; `extra` members (the desktop's
// "firewall_hint") are appended after "last_error".
std::string to_json(const WebStatus& status, const std::string& extra_members = "");
// {"ip":..,"iface":..,"kind":..,"preferred":..}
std::string to_json(const addrs::LocalAddr& addr);

// A change the rest of the application tells the open browsers about.
struct WebNotice {
  struct ClipAdded {
    source::ClipMeta meta;  // "id" is the clip's internal name; replaced by its public id
    std::string name;       // the clip's internal name
  };
  struct ClipRemoved {
    std::string name;
  };
  struct ClipPinned {
    std::string name;
    bool pinned = false;
  };
  struct PermissionChanged {
    Permission permission = Permission::kReadOnly;
  };
  struct AddressesChanged {
    std::vector<std::string> urls;
  };
  struct Resync {};
  using Kind =
      std::variant<ClipAdded, ClipRemoved, ClipPinned, PermissionChanged, AddressesChanged, Resync>;
  template <class K>
  requires std::is_constructible_v<Kind, K&&> WebNotice(K&& k)
      : kind(std::forward<K>(k)) {}  // implicit: each kind is a notice
  Kind kind;
};

// What a manager is built with, for tests: the random source (the system's when none) and the
// reliability counters (none: nothing counted). Both must outlive the manager.
struct ManagerDeps {
  base::RandomSource* random = nullptr;
  relstats::Counters* counters = nullptr;
  // Records "the web server thread did not finish within the stop timeout" (context "web").
  std::function<void(const std::string& context, const std::string& message)> record_error;
};

class WebAccessManager : public std::enable_shared_from_this<WebAccessManager> {
 public:
  explicit WebAccessManager(ManagerDeps deps = {});
  ~WebAccessManager();
  WebAccessManager(const WebAccessManager&) = delete;
  WebAccessManager& operator=(const WebAccessManager&) = delete;

  WebResult<WebStatus> start(StartOptions options);
  WebResult<void> stop();  // always succeeds
  WebStatus status();
  std::vector<std::string> urls();
  void note_error(const WebError& error);

  std::vector<SessionInfo> sessions();
  bool disconnect(const std::string& session_id);
  std::size_t disconnect_all();
  void set_permission(Permission permission);
  WebResult<std::string> regenerate_code();  // the new code as displayed

  bool notifies() const;
  void notify(WebNotice notice);
  Broadcast<OwnerEvent>::Receiver subscribe_owner();
  // The audit lines written since the last call, oldest first.
  std::vector<std::string> take_audit_lines();

  bool refresh_addresses();
  // At most one ticker per manager; it holds the manager only weakly, one tick at a time.
  void spawn_address_ticker();

  struct Run;  // one run's state, from `start` to `stop`

 private:
  // One tick of the address ticker that found the addresses due: tells the owner and the
  // browsers when they changed.
  void refresh_and_tell();

  struct Meta {
    std::string device_name;
    std::vector<addrs::LocalAddr> addresses;
    std::optional<std::string> last_error;
    std::shared_ptr<const AddressResolver> resolver;
    Permission permission = Permission::kReadOnly;
    // The running server's state, for `notify`: the run lock can be held for seconds (an
    // advertiser probing), and the sync loop must never wait on it.
    std::shared_ptr<WebState> serving;
  };

  ManagerDeps deps_;
  std::shared_ptr<EventBus> bus_;
  std::mutex run_mu_;
  std::unique_ptr<Run> run_;
  std::mutex meta_mu_;
  Meta meta_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> ticker_{false};
};

}  // namespace tolvarine_core::web::manager
