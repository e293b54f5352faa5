// The Avahi responder. One AvahiThreadedPoll owns the client and runs every callback with its
// lock held; our calls from other threads take the same lock, so that lock guards all state
// below. `api_mu_` only orders our callers against `shutdown` (it is never taken on Avahi's
// thread), and is taken before the poll lock.
//
// Adverts: one entry group each. Groups are registered only while the daemon is running; a
// host-name conflict resets them and they come back when it runs again. A host advert's group
// holds its host's address records next to the service, and is never renamed: a collision
// leaves it withdrawn for its owner to choose another name.
//
// Host lookups: record browsers for a name's A and AAAA records and a poll timeout that ends
// them, so a lookup costs nothing once its time is up even when its reader went away.
//
// Browsing: a service browser per browse. Each (interface, protocol) copy of an instance gets a
// service resolver, which Avahi keeps open and which reports again whenever SRV or TXT change,
// and record browsers for its host's A and AAAA records, which report addresses coming and
// going. An instance's facts are the union of its copies' addresses and the port and TXT of the
// copy resolved last; a `Resolved` goes out whenever they change, a `Removed` when its last copy
// leaves.
//
// TXT order, as measured with avahi 0.8: avahi_string_list_add prepends, yet what we hand the
// daemon goes out oldest first, so properties are added in the publisher's order; a resolver's
// list arrives in wire order (only avahi-browse prints it reversed).
#include "platform/mdns.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <dbus/dbus.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace tolvarine_desktop::platform::mdns {
namespace {

using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::base::Sender;
using tolvarine_core::base::SendStatus;
using tolvarine_core::lan::IpAddr;
namespace log = tolvarine_core::base::log;

// The bus `create` was asked for, while it opens its connection (see dbus_bus_get_private).
thread_local const std::string* t_bus_address = nullptr;
thread_local bool t_bus_address_used = false;

class BusAddressScope {
 public:
  explicit BusAddressScope(const std::optional<std::string>& address) {
    t_bus_address = address ? &*address : nullptr;
    t_bus_address_used = false;
  }
  ~BusAddressScope() { t_bus_address = nullptr; }
  BusAddressScope(const BusAddressScope&) = delete;
  BusAddressScope& operator=(const BusAddressScope&) = delete;
};

constexpr int kMaxRenames = 16;

Error avahi_error(std::string_view what, int code) {
  return Error(Case::Platform, "mDNS: " + std::string(what) + ": " + avahi_strerror(code));
}

Error unavailable(std::string_view why) {
  return Error(Case::Platform, "mDNS is not available: " + std::string(why));
}

bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e && c != '='; });
}

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<void> check_txt(const std::vector<TxtProperty>& txt) {
  if (txt.size() > kMaxTxtProperties) {
    return fail(Case::Platform, "mDNS: an advert holds at most 64 TXT properties");
  }
  for (const auto& p : txt) {
    if (!valid_key(p.key)) {
      return fail(Case::Platform, "mDNS: a TXT key must be printable ASCII without '='");
    }
    if (p.key.size() + 1 + p.value.size() > kMaxTxtString) {
      return fail(Case::Platform, "mDNS: a TXT property must fit 255 bytes");
    }
  }
  return {};
}

struct StrListFree {
  void operator()(AvahiStringList* l) const { avahi_string_list_free(l); }
};
using StrList = std::unique_ptr<AvahiStringList, StrListFree>;

// Prepending each property in turn puts them on the wire in the order given.
StrList to_strlst(const std::vector<TxtProperty>& txt) {
  AvahiStringList* list = nullptr;
  for (const auto& p : txt) {
    std::string item = p.key + "=" + p.value;
    list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const std::uint8_t*>(item.data()),
                                           item.size());
  }
  return StrList(list);
}

// The publisher's order, bounded; a repeated key counts only the first time (RFC 6763, 6.4).
std::vector<TxtProperty> from_strlst(AvahiStringList* list) {
  std::vector<TxtProperty> out;
  for (AvahiStringList* l = list; l != nullptr && out.size() < kMaxTxtProperties;
       l = avahi_string_list_get_next(l)) {
    const std::size_t size = avahi_string_list_get_size(l);
    if (size > kMaxTxtString) continue;
    const std::string_view item(reinterpret_cast<const char*>(avahi_string_list_get_text(l)), size);
    const auto eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    if (key.empty()) continue;  // "=value" carries no key
    if (std::any_of(out.begin(), out.end(),
                    [&](const TxtProperty& p) { return same_key(p.key, key); }))
      continue;
    out.push_back({std::string(key), eq == std::string_view::npos
                                         ? std::string()
                                         : std::string(item.substr(eq + 1))});
  }
  return out;
}

std::optional<ScopedAddr> scoped(AvahiIfIndex iface, const void* bytes, std::size_t size) {
  IpAddr ip;
  if (size == 4) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), bytes, 4);
    ip = IpAddr::v4(b);
  } else if (size == 16) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), bytes, 16);
    ip = IpAddr::v6(b);
  } else {
    return std::nullopt;
  }
  const bool needs_scope = !ip.is_v4() && ip.is_link_local() && iface > 0;
  return ScopedAddr{ip, needs_scope ? static_cast<std::uint32_t>(iface) : 0u};
}

std::optional<ScopedAddr> scoped(AvahiIfIndex iface, const AvahiAddress* a) {
  if (a == nullptr) return std::nullopt;
  if (a->proto == AVAHI_PROTO_INET) return scoped(iface, &a->data.ipv4.address, 4);
  if (a->proto == AVAHI_PROTO_INET6) return scoped(iface, a->data.ipv6.address, 16);
  return std::nullopt;
}

void add_unique(std::vector<ScopedAddr>& to, const ScopedAddr& a) {
  if (to.size() < kMaxAddrs && std::find(to.begin(), to.end(), a) == to.end()) to.push_back(a);
}

class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

// Where each address of a host advert goes: the interfaces that carry it now, else every
// interface. Loopback never leaves the machine, and a link-local IPv6 address means nothing
// without its interface.
std::vector<std::pair<AvahiIfIndex, IpAddr>> placements(const std::vector<IpAddr>& addrs) {
  std::vector<std::pair<IpAddr, AvahiIfIndex>> carried;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
      std::optional<ScopedAddr> ip;
      if (a->ifa_addr->sa_family == AF_INET) {
        ip = scoped(0, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        ip = scoped(0, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      }
      const unsigned index = ::if_nametoindex(a->ifa_name);
      if (ip && index != 0) carried.emplace_back(ip->ip, static_cast<AvahiIfIndex>(index));
    }
    ::freeifaddrs(list);
  }
  std::vector<std::pair<AvahiIfIndex, IpAddr>> out;
  const auto add = [&](AvahiIfIndex iface, const IpAddr& ip) {
    const std::pair<AvahiIfIndex, IpAddr> p{iface, ip};
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const IpAddr& ip : addrs) {
    const auto& b = ip.bytes();
    const bool loopback =
        ip.is_v4() ? b[0] == 127
                   : std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; }) &&
                         b[15] == 1;
    if (loopback) continue;
    bool found = false;
    for (const auto& [have, iface] : carried) {
      if (have != ip) continue;
      add(iface, ip);
      found = true;
    }
    if (!found && (ip.is_v4() || !ip.is_link_local())) add(AVAHI_IF_UNSPEC, ip);
  }
  return out;
}

AvahiAddress to_avahi(const IpAddr& ip) {
  AvahiAddress a{};
  if (ip.is_v4()) {
    a.proto = AVAHI_PROTO_INET;
    std::memcpy(&a.data.ipv4.address, ip.bytes().data(), 4);
  } else {
    a.proto = AVAHI_PROTO_INET6;
    std::memcpy(a.data.ipv6.address, ip.bytes().data(), 16);
  }
  return a;
}

class AvahiResponder;

struct Published {
  AvahiResponder* owner = nullptr;
  Service service;
  std::string name;  // the instance name in use, after any rename
  AvahiEntryGroup* group = nullptr;
  bool committed = false;
};

struct HostAdvert {
  AvahiResponder* owner = nullptr;
  HostService advert;
  std::string fqdn;  // "<host>.local"
  AvahiEntryGroup* group = nullptr;
  bool committed = false;
  AdvertState state = AdvertState::Registering;
};

struct HostLookup {
  AvahiResponder* owner = nullptr;
  std::optional<Sender<ScopedAddr>> sender;  // none: the reader has gone or the lookup failed
  AvahiRecordBrowser* a_browser = nullptr;
  AvahiRecordBrowser* aaaa_browser = nullptr;
  AvahiTimeout* timeout = nullptr;
  std::vector<ScopedAddr> seen;
};

struct Browse;
struct Instance;

// One (interface, protocol) on which an instance was seen.
struct Copy {
  Browse* browse = nullptr;
  Instance* instance = nullptr;
  AvahiIfIndex iface = AVAHI_IF_UNSPEC;
  AvahiProtocol proto = AVAHI_PROTO_UNSPEC;
  AvahiServiceResolver* resolver = nullptr;
  AvahiRecordBrowser* a_browser = nullptr;
  AvahiRecordBrowser* aaaa_browser = nullptr;
  std::uint64_t resolved_at = 0;  // 0: not resolved yet; else the browse's count at the time
  std::string host;
  std::uint16_t port = 0;
  std::vector<TxtProperty> txt;
  std::optional<ScopedAddr> resolver_addr;
  std::vector<ScopedAddr> record_addrs;  // the host's A and AAAA records live on this copy
};

struct Instance {
  std::string name;
  std::string full_name;
  std::list<Copy> copies;  // a list: callbacks hold pointers to its elements
  std::optional<Resolved> announced;
};

struct Browse {
  AvahiResponder* owner = nullptr;
  std::string type;
  std::optional<Sender<BrowseEvent>> sender;  // none: the channel is closed
  AvahiServiceBrowser* browser = nullptr;
  std::map<std::string, Instance, std::less<>> instances;
  std::uint64_t resolutions = 0;
};

class AvahiResponder final : public Responder, public std::enable_shared_from_this<AvahiResponder> {
 public:
  AvahiResponder() = default;
  ~AvahiResponder() override { tear_down(); }
  AvahiResponder(const AvahiResponder&) = delete;
  AvahiResponder& operator=(const AvahiResponder&) = delete;

  Result<void> start(const std::optional<std::string>& bus_address) {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return fail(unavailable("no memory for the event loop"));
    int err = 0;
    {
      BusAddressScope scope(bus_address);
      client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), on_client,
                                 this, &err);
      if (client_ != nullptr && bus_address && !t_bus_address_used) {
        avahi_client_free(client_);
        client_ = nullptr;
        return fail(Error(Case::Platform, "mDNS: this build cannot choose the bus it talks to"));
      }
    }
    if (client_ == nullptr) return fail(unavailable(avahi_strerror(err)));
    if (avahi_threaded_poll_start(poll_) < 0)
      return fail(unavailable("the event loop did not start"));
    running_ = true;
    return {};
  }

  Result<std::uint64_t> publish(const Service& service) override {
    if (!avahi_is_valid_service_type_strict(service.type.c_str()) ||
        service.type.find('\0') != std::string::npos) {
      return fail(Case::Platform,
                  "mDNS: not a service type: " + log::escape_controls(service.type));
    }
    if (!avahi_is_valid_service_name(service.instance.c_str()) ||
        service.instance.find('\0') != std::string::npos) {
      return fail(Case::Platform, "mDNS: an instance name is 1 to 63 bytes");
    }
    if (auto r = check_txt(service.txt); !r) return fail(r.error());
    std::lock_guard api(api_mu_);
    if (auto r = usable(); !r) return fail(r.error());
    PollLock lock(poll_);
    if (auto r = still_connected(); !r) return fail(r.error());
    auto p = std::make_unique<Published>();
    p->owner = this;
    p->service = service;
    p->name = service.instance;
    if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) {
      if (auto r = register_service(*p); !r) {
        if (p->group != nullptr) avahi_entry_group_free(p->group);
        return fail(r.error());
      }
    }
    const std::uint64_t id = next_id_++;
    published_.emplace(id, std::move(p));
    return id;
  }

  Result<void> update_txt(std::uint64_t id, std::vector<TxtProperty> txt) override {
    if (auto r = check_txt(txt); !r) return r;
    std::lock_guard api(api_mu_);
    if (auto r = usable(); !r) return r;
    PollLock lock(poll_);
    if (auto r = still_connected(); !r) return r;
    const auto it = published_.find(id);
    if (it == published_.end()) return fail(Case::Platform, "mDNS: no such advert");
    Published& p = *it->second;
    p.service.txt = std::move(txt);
    if (!p.committed) return {};  // registered with these properties once the daemon runs
    const StrList list = to_strlst(p.service.txt);
    const int rc = avahi_entry_group_update_service_txt_strlst(
        p.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), p.name.c_str(),
        p.service.type.c_str(), nullptr, list.get());
    if (rc < 0) return fail(avahi_error("updating the advert", rc));
    return {};
  }

  void unpublish(std::uint64_t id) override {
    std::lock_guard api(api_mu_);
    if (shut_) return;
    PollLock lock(poll_);
    const auto it = published_.find(id);
    if (it != published_.end()) {
      if (it->second->group != nullptr) avahi_entry_group_free(it->second->group);
      published_.erase(it);
      return;
    }
    const auto host = hosts_.find(id);
    if (host == hosts_.end()) return;
    if (host->second->group != nullptr) avahi_entry_group_free(host->second->group);
    hosts_.erase(host);
  }

  Result<std::uint64_t> publish_host(const HostService& advert) override {
    if (auto r = check_host_service(advert); !r) return fail(r.error());
    std::lock_guard api(api_mu_);
    if (auto r = usable(); !r) return fail(r.error());
    PollLock lock(poll_);
    if (auto r = still_connected(); !r) return fail(r.error());
    auto h = std::make_unique<HostAdvert>();
    h->owner = this;
    h->advert = advert;
    h->fqdn = advert.host + ".local";
    if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) {
      if (auto r = register_host(*h); !r) {
        if (h->group != nullptr) avahi_entry_group_free(h->group);
        return fail(r.error());
      }
    }
    const std::uint64_t id = next_id_++;
    hosts_.emplace(id, std::move(h));
    return id;
  }

  AdvertState advert_state(std::uint64_t id) override {
    std::lock_guard api(api_mu_);
    if (shut_) return AdvertState::Gone;
    PollLock lock(poll_);
    const auto it = hosts_.find(id);
    if (it != hosts_.end()) return it->second->state;
    return published_.count(id) != 0 ? AdvertState::Established : AdvertState::Gone;
  }

  // The daemon answers a withdrawal only once it has done it; a frozen daemon would hold the
  // caller for the bus's 25 s, so the request goes out on a thread of its own.
  Result<bool> withdraw(std::uint64_t id, std::chrono::milliseconds timeout) override {
    auto done = tolvarine_core::base::channel<Result<void>>();
    auto request = [self = shared_from_this(), id, tx = std::move(done.sender)]() mutable {
      Result<void> r = self->withdraw_now(id);
      static_cast<void>(tx.send(std::move(r)));
    };
    auto handed = tolvarine_core::base::process_threads().spawn("mdns-withdraw", request);
    if (!handed) request();
    auto answer = done.receiver.recv_until(std::chrono::steady_clock::now() + timeout);
    if (!answer) return false;
    if (!*answer) return fail(answer->error());
    return true;
  }

  Result<tolvarine_core::base::Receiver<ScopedAddr>> resolve_host(
      std::string_view host, std::chrono::milliseconds timeout) override {
    std::string name(host);
    if (name.size() > 1 && name.ends_with('.')) name.pop_back();  // the root needs no dot
    if (name.empty() || name.find('\0') != std::string::npos ||
        !avahi_is_valid_domain_name(name.c_str())) {
      return fail(Case::Platform, "mDNS: not a host name: " + log::escape_controls(name));
    }
    std::lock_guard api(api_mu_);
    if (auto r = usable(); !r) return fail(r.error());
    PollLock lock(poll_);
    if (auto r = still_connected(); !r) return fail(r.error());
    auto channel = tolvarine_core::base::channel<ScopedAddr>();
    auto l = std::make_unique<HostLookup>();
    l->owner = this;
    l->sender.emplace(std::move(channel.sender));
    for (const std::uint16_t type : {AVAHI_DNS_TYPE_A, AVAHI_DNS_TYPE_AAAA}) {
      AvahiRecordBrowser* b = avahi_record_browser_new(
          client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, name.c_str(), AVAHI_DNS_CLASS_IN, type,
          AvahiLookupFlags(0), on_host_record, l.get());
      if (b == nullptr) {
        const int err = avahi_client_errno(client_);
        drop_lookup(*l);
        return fail(avahi_error("looking up " + log::escape_controls(name), err));
      }
      (type == AVAHI_DNS_TYPE_A ? l->a_browser : l->aaaa_browser) = b;
    }
    const AvahiPoll* api_poll = avahi_threaded_poll_get(poll_);
    timeval when{};
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 3'600'000);
    avahi_elapse_time(&when, static_cast<unsigned>(ms), 0);
    lookups_.push_back(std::move(l));
    HostLookup* raw = lookups_.back().get();
    raw->timeout = api_poll->timeout_new(api_poll, &when, on_lookup_timeout, raw);
    if (raw->timeout == nullptr) {
      drop_lookup(*raw);
      lookups_.pop_back();
      return fail(Case::Platform, "mDNS: no memory for a lookup's timer");
    }
    return std::move(channel.receiver);
  }

  Result<tolvarine_core::base::Receiver<BrowseEvent>> browse(std::string_view type) override {
    const std::string t(type);
    if (!avahi_is_valid_service_type_strict(t.c_str()) || t.find('\0') != std::string::npos) {
      return fail(Case::Platform, "mDNS: not a service type: " + log::escape_controls(t));
    }
    std::lock_guard api(api_mu_);
    if (auto r = usable(); !r) return fail(r.error());
    PollLock lock(poll_);
    if (auto r = still_connected(); !r) return fail(r.error());
    auto channel = tolvarine_core::base::channel<BrowseEvent>();
    auto b = std::make_unique<Browse>();
    b->owner = this;
    b->type = t;
    b->sender.emplace(std::move(channel.sender));
    b->browser = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, t.c_str(),
                                           nullptr, AvahiLookupFlags(0), on_browse, b.get());
    if (b->browser == nullptr) {
      return fail(avahi_error("browsing " + log::escape_controls(t), avahi_client_errno(client_)));
    }
    browses_.push_back(std::move(b));
    return std::move(channel.receiver);
  }

  void unbrowse(std::string_view type) override {
    std::lock_guard api(api_mu_);
    if (shut_) return;
    PollLock lock(poll_);
    for (auto it = browses_.begin(); it != browses_.end();) {
      Browse& b = **it;
      if (b.type != type) {
        ++it;
        continue;
      }
      for (auto& [name, inst] : b.instances) {
        for (Copy& c : inst.copies) drop_lookups(c);
      }
      if (b.browser != nullptr) avahi_service_browser_free(b.browser);
      it = browses_.erase(it);  // drops the sender: the receiver sees the channel close
    }
  }

  // Avahi's thread may be inside a call to the daemon that only the daemon's answer (or the
  // bus's 25 s timeout) ends; the tear-down waits for it on a thread of its own, holding the
  // responder, so that nobody who stops the mesh waits on the daemon.
  void shutdown() override {
    {
      std::lock_guard api(api_mu_);
      if (shut_) return;
      shut_ = true;
    }
    // The process's thread group owns the tear-down and joins it at exit.
    auto handed = tolvarine_core::base::process_threads().spawn(
        "mdns-teardown", [self = shared_from_this()] { self->tear_down(); });
    if (!handed) tear_down();  // no thread to be had: this caller waits instead
  }

  bool lost() const override { return lost_.load(); }

 private:
  void tear_down() {
    std::lock_guard api(api_mu_);
    shut_ = true;
    // Once Avahi's thread is stopped nothing else touches the state. Freeing the client closes
    // its connection first: the daemon withdraws our adverts when it sees it go, and no call
    // waits for an answer.
    if (running_) avahi_threaded_poll_stop(poll_);
    running_ = false;
    if (client_ != nullptr) avahi_client_free(client_);
    client_ = nullptr;
    published_.clear();
    hosts_.clear();
    lookups_.clear();  // the poll owned their timers
    browses_.clear();  // drops the senders: the receivers see the channels close
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }

  Result<void> usable() const {
    if (shut_) return fail(Case::Platform, "mDNS: the responder has shut down");
    return {};
  }

  // Under the poll lock: `lost_why_` is written on Avahi's thread.
  Result<void> still_connected() const {
    if (lost_.load()) return fail(unavailable(lost_why_));
    return {};
  }

  // Adds the service to its group and commits it. A name this daemon already holds for another
  // client is renamed at once; a clash on the network comes back later as a group collision.
  Result<void> register_service(Published& p) {
    if (p.group == nullptr) {
      p.group = avahi_entry_group_new(client_, on_group, &p);
      if (p.group == nullptr) {
        return fail(avahi_error("creating an advert", avahi_client_errno(client_)));
      }
    }
    for (int renames = 0;; ++renames) {
      const StrList list = to_strlst(p.service.txt);
      const int rc = avahi_entry_group_add_service_strlst(
          p.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), p.name.c_str(),
          p.service.type.c_str(), nullptr, nullptr, p.service.port, list.get());
      if (rc == AVAHI_ERR_COLLISION && renames < kMaxRenames) {
        rename(p);
        continue;
      }
      if (rc < 0) return fail(avahi_error("advertising", rc));
      break;
    }
    const int rc = avahi_entry_group_commit(p.group);
    if (rc < 0) return fail(avahi_error("announcing the advert", rc));
    p.committed = true;
    return {};
  }

  Result<void> withdraw_now(std::uint64_t id) {
    {
      std::lock_guard api(api_mu_);
      if (auto r = usable(); !r) return r;
      PollLock lock(poll_);
      if (auto r = still_connected(); !r) return r;
    }
    unpublish(id);
    return {};
  }

  // Adds the host's addresses and the service to the group and commits it. A name another
  // client of this daemon holds is a collision like one on the network.
  Result<void> register_host(HostAdvert& h) {
    if (h.group == nullptr) {
      h.group = avahi_entry_group_new(client_, on_host_group, &h);
      if (h.group == nullptr) {
        return fail(avahi_error("creating an advert", avahi_client_errno(client_)));
      }
    }
    h.state = AdvertState::Registering;
    // The daemon's own records for its host name are the same as ours, which is no clash.
    for (const auto& [iface, ip] : placements(h.advert.addrs)) {
      const AvahiAddress a = to_avahi(ip);
      const int rc = avahi_entry_group_add_address(h.group, iface, AVAHI_PROTO_UNSPEC,
                                                   AVAHI_PUBLISH_NO_REVERSE, h.fqdn.c_str(), &a);
      if (rc == AVAHI_ERR_COLLISION) return collided(h);
      if (rc < 0) return fail(avahi_error("advertising " + h.fqdn, rc));
    }
    const Service& s = h.advert.service;
    const StrList list = to_strlst(s.txt);
    int rc = avahi_entry_group_add_service_strlst(
        h.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), s.instance.c_str(),
        s.type.c_str(), nullptr, h.fqdn.c_str(), s.port, list.get());
    if (rc == AVAHI_ERR_COLLISION) return collided(h);
    if (rc < 0) return fail(avahi_error("advertising", rc));
    rc = avahi_entry_group_commit(h.group);
    if (rc < 0) return fail(avahi_error("announcing the advert", rc));
    h.committed = true;
    return {};
  }

  static Result<void> collided(HostAdvert& h) {
    if (h.group != nullptr) avahi_entry_group_reset(h.group);
    h.committed = false;
    h.state = AdvertState::Collision;
    return {};
  }

  static void on_host_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* h = static_cast<HostAdvert*>(userdata);
    try {
      switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
          h->state = AdvertState::Established;
          break;
        case AVAHI_ENTRY_GROUP_COLLISION:
          h->group = g;
          static_cast<void>(collided(*h));
          log::log("mdns: another host answers for " + h->fqdn + "; not advertised there");
          break;
        case AVAHI_ENTRY_GROUP_FAILURE:
          h->state = AdvertState::Gone;
          h->committed = false;
          log::log("mdns: the advert of " + h->fqdn + " failed: " +
                   avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
          break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
          break;
      }
    } catch (...) {
    }
  }

  static void on_host_record(AvahiRecordBrowser*, AvahiIfIndex iface, AvahiProtocol,
                             AvahiBrowserEvent event, const char*, std::uint16_t clazz,
                             std::uint16_t type, const void* rdata, std::size_t size,
                             AvahiLookupResultFlags, void* userdata) {
    auto* l = static_cast<HostLookup*>(userdata);
    if (!l->sender) return;
    if (event == AVAHI_BROWSER_FAILURE) {
      l->sender.reset();
      return;
    }
    if (event != AVAHI_BROWSER_NEW || clazz != AVAHI_DNS_CLASS_IN || rdata == nullptr) return;
    if (!(type == AVAHI_DNS_TYPE_A && size == 4) && !(type == AVAHI_DNS_TYPE_AAAA && size == 16))
      return;
    try {
      const auto a = scoped(iface, rdata, size);
      if (!a || std::find(l->seen.begin(), l->seen.end(), *a) != l->seen.end()) return;
      if (l->seen.size() >= kMaxAddrs) return;
      l->seen.push_back(*a);
      if (l->sender->send(*a) == SendStatus::Disconnected) l->sender.reset();
    } catch (...) {
    }
  }

  static void drop_lookup(HostLookup& l) {
    if (l.a_browser != nullptr) avahi_record_browser_free(l.a_browser);
    if (l.aaaa_browser != nullptr) avahi_record_browser_free(l.aaaa_browser);
    l.a_browser = nullptr;
    l.aaaa_browser = nullptr;
    l.sender.reset();
  }

  static void on_lookup_timeout(AvahiTimeout* t, void* userdata) {
    auto* l = static_cast<HostLookup*>(userdata);
    AvahiResponder* self = l->owner;
    drop_lookup(*l);
    const AvahiPoll* api_poll = avahi_threaded_poll_get(self->poll_);
    api_poll->timeout_free(t);  // marks it: the poll frees it after this call
    self->lookups_.remove_if([l](const std::unique_ptr<HostLookup>& x) { return x.get() == l; });
  }

  static void rename(Published& p) {
    char* alt = avahi_alternative_service_name(p.name.c_str());
    if (alt == nullptr) return;
    log::log("mdns: the name \"" + p.name + "\" is taken; advertising as \"" + alt + "\"");
    p.name = alt;
    avahi_free(alt);
  }

  // An advert made again (the daemon came back, or its name clashed) that fails is gone until
  // the next start: the log says so, since nobody waits on it.
  void readvertise(Published& p) {
    if (auto r = register_service(p); !r) {
      log::log("lan: mDNS: could not advertise " + p.name + " again: " + r.error().user_message());
    }
  }

  static void on_client(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<AvahiResponder*>(userdata);
    try {
      switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
          // Set before `avahi_client_new` returns only when nothing is published yet.
          if (self->client_ == nullptr) return;
          for (auto& [id, p] : self->published_) {
            if (p->committed) continue;
            if (p->group != nullptr) avahi_entry_group_reset(p->group);
            self->readvertise(*p);
          }
          for (auto& [id, h] : self->hosts_) {
            if (h->committed || h->state != AdvertState::Registering) continue;
            if (h->group != nullptr) avahi_entry_group_reset(h->group);
            if (auto r = self->register_host(*h); !r) {
              h->state = AdvertState::Gone;
              log::log("mdns: could not advertise " + h->fqdn +
                       " again: " + r.error().user_message());
            }
          }
          break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
          // The daemon is taking a new host name; the adverts come back once it runs.
          for (auto& [id, p] : self->published_) {
            if (p->group != nullptr && p->committed) avahi_entry_group_reset(p->group);
            p->committed = false;
          }
          for (auto& [id, h] : self->hosts_) {
            if (h->group != nullptr && h->committed) avahi_entry_group_reset(h->group);
            if (h->committed) h->state = AdvertState::Registering;
            h->committed = false;
          }
          break;
        case AVAHI_CLIENT_FAILURE:
          self->lost_why_ = avahi_strerror(avahi_client_errno(c));
          self->lost_.store(true);
          log::log("mdns: the avahi daemon went away (" + self->lost_why_ + "); discovery is off");
          for (auto& b : self->browses_) b->sender.reset();
          for (auto& l : self->lookups_) l->sender.reset();
          break;
        case AVAHI_CLIENT_CONNECTING:
          break;
      }
    } catch (...) {
      // Out of memory on Avahi's thread: nothing to hand the failure to.
    }
  }

  static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* p = static_cast<Published*>(userdata);
    if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
    try {
      p->group = g;
      rename(*p);
      avahi_entry_group_reset(g);
      p->committed = false;
      p->owner->readvertise(*p);
    } catch (...) {
    }
  }

  static void on_browse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* b = static_cast<Browse*>(userdata);
    if (!b->sender) return;
    try {
      switch (event) {
        case AVAHI_BROWSER_NEW:
          b->owner->appeared(*b, iface, proto, name, type, domain);
          break;
        case AVAHI_BROWSER_REMOVE:
          b->owner->disappeared(*b, iface, proto, name);
          break;
        case AVAHI_BROWSER_FAILURE:
          b->sender.reset();
          break;
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
        case AVAHI_BROWSER_ALL_FOR_NOW:
          break;
      }
    } catch (...) {
    }
  }

  void appeared(Browse& b, AvahiIfIndex iface, AvahiProtocol proto, const char* name,
                const char* type, const char* domain) {
    auto it = b.instances.find(std::string_view(name));
    if (it == b.instances.end()) {
      if (b.instances.size() >= kMaxInstances) return;
      Instance inst;
      inst.name = name;
      inst.full_name = std::string(name) + "." + type + "." + domain;
      it = b.instances.emplace(inst.name, std::move(inst)).first;
    }
    Instance& inst = it->second;
    for (const Copy& c : inst.copies) {
      if (c.iface == iface && c.proto == proto) return;
    }
    Copy& copy = inst.copies.emplace_back();
    copy.browse = &b;
    copy.instance = &inst;
    copy.iface = iface;
    copy.proto = proto;
    copy.resolver =
        avahi_service_resolver_new(client_, iface, proto, name, type, domain, AVAHI_PROTO_UNSPEC,
                                   AvahiLookupFlags(0), on_resolve, &copy);
    if (copy.resolver == nullptr) {
      inst.copies.pop_back();
      if (inst.copies.empty()) b.instances.erase(it);
    }
  }

  void disappeared(Browse& b, AvahiIfIndex iface, AvahiProtocol proto, const char* name) {
    const auto it = b.instances.find(std::string_view(name));
    if (it == b.instances.end()) return;
    Instance& inst = it->second;
    const auto copy = std::find_if(inst.copies.begin(), inst.copies.end(), [&](const Copy& c) {
      return c.iface == iface && c.proto == proto;
    });
    if (copy == inst.copies.end()) return;
    drop_lookups(*copy);
    inst.copies.erase(copy);
    if (!inst.copies.empty()) {
      report(b, inst);
      return;
    }
    const bool announced = inst.announced.has_value();
    Removed gone{inst.full_name};
    b.instances.erase(it);
    if (announced) send(b, BrowseEvent(std::move(gone)));
  }

  static void drop_lookups(Copy& c) {
    if (c.resolver != nullptr) avahi_service_resolver_free(c.resolver);
    c.resolver = nullptr;
    drop_record_browsers(c);
  }

  static void drop_record_browsers(Copy& c) {
    if (c.a_browser != nullptr) avahi_record_browser_free(c.a_browser);
    if (c.aaaa_browser != nullptr) avahi_record_browser_free(c.aaaa_browser);
    c.a_browser = nullptr;
    c.aaaa_browser = nullptr;
    c.record_addrs.clear();
  }

  static void on_resolve(AvahiServiceResolver*, AvahiIfIndex iface, AvahiProtocol proto,
                         AvahiResolverEvent event, const char*, const char*, const char*,
                         const char* host, const AvahiAddress* address, std::uint16_t port,
                         AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    // A failure is a resolution that timed out; the resolver stays open and tries again.
    if (event != AVAHI_RESOLVER_FOUND || host == nullptr) return;
    auto* c = static_cast<Copy*>(userdata);
    Browse& b = *c->browse;
    if (!b.sender) return;
    try {
      const std::string_view host_name(host);
      if (host_name.size() > AVAHI_DOMAIN_NAME_MAX) return;
      if (host_name != c->host || c->a_browser == nullptr) {
        drop_record_browsers(*c);
        c->host = host_name;
        AvahiClient* client = b.owner->client_;
        c->a_browser =
            avahi_record_browser_new(client, iface, proto, host, AVAHI_DNS_CLASS_IN,
                                     AVAHI_DNS_TYPE_A, AvahiLookupFlags(0), on_record, c);
        c->aaaa_browser =
            avahi_record_browser_new(client, iface, proto, host, AVAHI_DNS_CLASS_IN,
                                     AVAHI_DNS_TYPE_AAAA, AvahiLookupFlags(0), on_record, c);
      }
      c->port = port;
      c->txt = from_strlst(txt);
      c->resolver_addr = scoped(iface, address);
      c->resolved_at = ++b.resolutions;
      b.owner->report(b, *c->instance);
    } catch (...) {
    }
  }

  static void on_record(AvahiRecordBrowser*, AvahiIfIndex iface, AvahiProtocol,
                        AvahiBrowserEvent event, const char*, std::uint16_t clazz,
                        std::uint16_t type, const void* rdata, std::size_t size,
                        AvahiLookupResultFlags, void* userdata) {
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    if (clazz != AVAHI_DNS_CLASS_IN || rdata == nullptr) return;
    if (!(type == AVAHI_DNS_TYPE_A && size == 4) && !(type == AVAHI_DNS_TYPE_AAAA && size == 16))
      return;
    auto* c = static_cast<Copy*>(userdata);
    Browse& b = *c->browse;
    if (!b.sender) return;
    try {
      const auto a = scoped(iface, rdata, size);
      if (!a) return;
      auto& addrs = c->record_addrs;
      if (event == AVAHI_BROWSER_NEW) {
        add_unique(addrs, *a);
      } else {
        addrs.erase(std::remove(addrs.begin(), addrs.end(), *a), addrs.end());
      }
      if (c->resolved_at != 0) b.owner->report(b, *c->instance);
    } catch (...) {
    }
  }

  // Sends the instance's facts when they differ from the last ones sent.
  static void report(Browse& b, Instance& inst) {
    const Copy* latest = nullptr;
    for (const Copy& c : inst.copies) {
      if (c.resolved_at != 0 && (latest == nullptr || c.resolved_at > latest->resolved_at))
        latest = &c;
    }
    if (latest == nullptr) return;
    Resolved r;
    r.instance = inst.name;
    r.full_name = inst.full_name;
    r.txt = latest->txt;
    r.port = latest->port;
    for (const Copy& c : inst.copies) {
      if (c.resolved_at == 0) continue;
      // The resolver's own address can outlive its host's records (it keeps the last one
      // across a change of host): the records, once there, are the truth.
      if (c.record_addrs.empty() && c.resolver_addr) add_unique(r.addrs, *c.resolver_addr);
      for (const auto& a : c.record_addrs) add_unique(r.addrs, a);
    }
    if (inst.announced == r) return;
    inst.announced = r;
    send(b, BrowseEvent(std::move(r)));
  }

  static void send(Browse& b, BrowseEvent event) {
    if (!b.sender) return;
    // The reader is gone: stop reporting; the lookups go with the responder.
    if (b.sender->send(std::move(event)) == SendStatus::Disconnected) b.sender.reset();
  }

  std::mutex api_mu_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool running_ = false;
  bool shut_ = false;
  std::atomic<bool> lost_{false};
  std::string lost_why_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::unique_ptr<Published>> published_;
  std::map<std::uint64_t, std::unique_ptr<HostAdvert>> hosts_;
  std::list<std::unique_ptr<HostLookup>> lookups_;
  std::list<std::unique_ptr<Browse>> browses_;
};

}  // namespace

Result<void> check_host_service(const HostService& advert) {
  const Service& s = advert.service;
  if (!avahi_is_valid_service_type_strict(s.type.c_str()) ||
      s.type.find('\0') != std::string::npos) {
    return fail(Case::Platform, "mDNS: not a service type: " + log::escape_controls(s.type));
  }
  if (!avahi_is_valid_service_name(s.instance.c_str()) ||
      s.instance.find('\0') != std::string::npos) {
    return fail(Case::Platform, "mDNS: an instance name is 1 to 63 bytes");
  }
  if (advert.host.empty() || advert.host.find('.') != std::string::npos ||
      advert.host.find('\0') != std::string::npos ||
      !avahi_is_valid_host_name(advert.host.c_str())) {
    return fail(Case::Platform, "mDNS: not a host label: " + log::escape_controls(advert.host));
  }
  return check_txt(s.txt);
}

Result<std::uint64_t> Responder::publish_host(const HostService&) {
  return fail(Case::Platform, "mDNS: this responder cannot advertise a host");
}

AdvertState Responder::advert_state(std::uint64_t) {
  return AdvertState::Gone;
}

Result<bool> Responder::withdraw(std::uint64_t id, std::chrono::milliseconds) {
  unpublish(id);
  return true;
}

Result<tolvarine_core::base::Receiver<ScopedAddr>> Responder::resolve_host(
    std::string_view, std::chrono::milliseconds) {
  return fail(Case::Platform, "mDNS: this responder cannot look up host names");
}

Result<std::shared_ptr<Responder>> Responder::create(std::optional<std::string> bus_address) {
  auto responder = std::make_shared<AvahiResponder>();
  if (auto r = responder->start(bus_address); !r) return fail(r.error());
  return std::shared_ptr<Responder>(std::move(responder));
}

}  // namespace tolvarine_desktop::platform::mdns

// avahi-client reaches the system bus through this libdbus call, and libdbus reads
// DBUS_SYSTEM_BUS_ADDRESS only once per process: a second daemon (the tests run one per network
// namespace) could never be reached through the environment. This definition stands in for
// libdbus's own in the process; it opens the address a `create` on the calling thread asked
// for, and hands every other call to libdbus unchanged.
extern "C" DBusConnection* dbus_bus_get_private(DBusBusType type, DBusError* error) {
  using tolvarine_desktop::platform::mdns::t_bus_address;
  using tolvarine_desktop::platform::mdns::t_bus_address_used;
  if (type == DBUS_BUS_SYSTEM && t_bus_address != nullptr) {
    t_bus_address_used = true;
    DBusConnection* c = dbus_connection_open_private(t_bus_address->c_str(), error);
    if (c == nullptr) return nullptr;
    if (!dbus_bus_register(c, error)) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
      return nullptr;
    }
    return c;
  }
  using Get = DBusConnection* (*)(DBusBusType, DBusError*);
  static const Get libdbus = [] {
    void* symbol = dlsym(RTLD_NEXT, "dbus_bus_get_private");
    Get f = nullptr;
    static_assert(sizeof f == sizeof symbol);
    std::memcpy(&f, &symbol, sizeof f);
    return f;
  }();
  if (libdbus == nullptr) {
    dbus_set_error(error, DBUS_ERROR_FAILED, "libdbus has no dbus_bus_get_private");
    return nullptr;
  }
  return libdbus(type, error);
}
