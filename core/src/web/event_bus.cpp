/*
 * Turns live changes into server-sent-event text and hands them to two broadcast channels. A
 * browser event passes the on switch first, and a clip announcement then passes a list of recent
 * ids before it reaches the channel; owner events skip both. That list is shared by the publishing
 * threads and guarded by its own mutex, while the switch is atomic and read without it.
 */
#include "web/event_bus.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tolvarine_core::web {

namespace {

using Ordered = nlohmann::ordered_json;

// Joins one lambda per event kind into a single visitor, so a kind added to the variant without a
// matching lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string dump(const Ordered& j) {
  // The replace handler matters: with the default one, nlohmann throws on text that is not UTF-8.
  // Indent -1 keeps the JSON on one line, as a single data line requires.
  return j.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace

std::string_view SseEvent::name() const {
  return std::visit(Overload{
                        [](const ClipAdded&) { return std::string_view("clip_added"); },
                        [](const ClipRemoved&) { return std::string_view("clip_removed"); },
                        [](const ClipPinned&) { return std::string_view("clip_pinned"); },
                        [](const PermissionChanged&) { return std::string_view("permission"); },
                        [](const AddressesChanged&) { return std::string_view("addresses"); },
                        [](const Resync&) { return std::string_view("resync"); },
                        [](const Bye&) { return std::string_view("bye"); },
                    },
                    kind);
}

std::string SseEvent::data() const {
  return std::visit(Overload{
                        [](const ClipAdded& e) { return source::to_json(e.meta); },
                        [](const ClipRemoved& e) {
                          return dump(Ordered{{"id", e.id}});
                        },
                        [](const ClipPinned& e) {
                          Ordered j = Ordered::object();
                          j["id"] = e.id;
                          j["pinned"] = e.pinned;
                          return dump(j);
                        },
                        [](const PermissionChanged& e) {
                          return dump(Ordered{{"permission", permission_text(e.permission)}});
                        },
                        [](const AddressesChanged& e) {
                          return dump(Ordered{{"urls", e.urls}});
                        },
                        [](const Resync&) { return std::string("{}"); },
                        [](const Bye& e) {
                          return dump(Ordered{{"reason", e.reason}});
                        },
                    },
                    kind);
}

std::string SseEvent::frame() const {
  std::string out = "event: ";
  out += name();
  out += "\ndata: ";
  out += data();
  out += "\n\n";
  return out;
}

EventBus::EventBus(const base::Clock& clock) : clock_(clock) {}

void EventBus::set_on(bool on) {
  on_.store(on, std::memory_order_release);
  if (!on) {
    // Without the clear, a clip announced just before a quick off and on would be held back as a
    // repeat.
    std::lock_guard lock(recent_mu_);
    recent_.clear();
  }
}

void EventBus::publish(SseEvent event) {
  if (!is_on()) return;
  if (const auto* added = std::get_if<SseEvent::ClipAdded>(&event.kind)) {
    const auto now = clock_.monotonic();
    std::lock_guard lock(recent_mu_);
    // Expired entries go first, so any match below is a repeat: at exactly 250 ms an entry is
    // gone, at 249 ms it still counts.
    std::erase_if(recent_, [&](const auto& r) { return now - r.second >= kRepeatWindow; });
    const bool repeated = std::any_of(recent_.begin(), recent_.end(),
                                      [&](const auto& r) { return r.first == added->meta.id; });
    // A repeat leaves the stored time alone, so the window runs from the announcement that went
    // out, not from the latest attempt.
    if (repeated) return;
    recent_.emplace_back(added->meta.id, now);
    while (recent_.size() > kRecentLimit) recent_.pop_front();
  }
  sse_.publish(std::move(event));
}

void EventBus::publish_owner(OwnerEvent event) {
  owner_.publish(std::move(event));
}

}  // namespace tolvarine_core::web
