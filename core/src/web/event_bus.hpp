// The browser access server's event bus: a browser channel read by every open event stream and
// an owner channel read on the desktop side, 256 messages each. Browser events flow only while
// the bus is switched on, and a clip announced again within 250 ms goes out once. Any thread;
// nothing fails: what nobody reads is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "web/channels.hpp"
#include "web/clip_meta.hpp"
#include "web/permission.hpp"
#include "web/sessions.hpp"

namespace tolvarine_core::web {

// A live change told to the browsers.
struct SseEvent {
  struct ClipAdded {
    source::ClipMeta meta;  // "id" is the public id
  };
  struct ClipRemoved {
    std::string id;
  };
  struct ClipPinned {
    std::string id;
    bool pinned = false;
  };
  struct PermissionChanged {
    Permission permission = Permission::kReadOnly;
  };
  struct AddressesChanged {
    std::vector<std::string> urls;
  };
  struct Resync {};
  struct Bye {
    std::string reason;
  };
  using Kind = std::variant<ClipAdded, ClipRemoved, ClipPinned, PermissionChanged, AddressesChanged,
                            Resync, Bye>;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> SseEvent(K&& k)
      : kind(std::forward<K>(k)) {}  // implicit: each kind is an event

  // "clip_added", "clip_removed", "clip_pinned", "permission", "addresses", "resync", "bye".
  std::string_view name() const;
  // Compact JSON; text that is not UTF-8 is written with U+FFFD.
  std::string data() const;
  // The wire text: "event: <name>\ndata: <data>\n\n".
  std::string frame() const;

  Kind kind;
};

// A sign-in or sign-out told to the desktop.
struct OwnerEvent {
  struct SessionConnected {
    SessionInfo session;
  };
  struct SessionEnded {
    std::string id;
    std::string reason;
  };
  struct StatusChanged {};
  struct Stopped {
    std::string reason;
  };
  using Kind = std::variant<SessionConnected, SessionEnded, StatusChanged, Stopped>;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> OwnerEvent(K&& k)
      : kind(std::forward<K>(k)) {}  // implicit: each kind is an event

  Kind kind;
};

class EventBus {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::chrono::milliseconds kRepeatWindow{250};
  static constexpr std::size_t kRecentLimit = 64;

  // Off, both channels empty. `clock` (its monotonic time) must outlive the bus.
  explicit EventBus(const base::Clock& clock = base::system_clock());
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Switching off also forgets the recent clip announcements.
  void set_on(bool on);
  bool is_on() const { return on_.load(std::memory_order_acquire); }

  // To every open stream while the bus is on; dropped while off, with nobody subscribed, or for
  // a clip announced within the last 250 ms.
  void publish(SseEvent event);
  // To every desktop receiver, whether the bus is on or off.
  void publish_owner(OwnerEvent event);

  Broadcast<SseEvent>::Receiver subscribe() { return sse_.subscribe(); }
  Broadcast<OwnerEvent>::Receiver subscribe_owner() { return owner_.subscribe(); }

 private:
  const base::Clock& clock_;
  Broadcast<SseEvent> sse_{kCapacity};
  Broadcast<OwnerEvent> owner_{kCapacity};
  std::mutex recent_mu_;
  std::deque<std::pair<std::string, base::MonoTime>> recent_;  // oldest first
  std::atomic<bool> on_{false};
};

}  // namespace tolvarine_core::web
