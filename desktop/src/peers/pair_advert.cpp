// The pairing advert and the approver's browse of pairing adverts, over the system's
// avahi-daemon. The daemon publishes under the host's own name and keeps the records alive on
// the network itself, so the 30 s re-announce re-sends the properties in place: withdrawing
// and registering again would send a goodbye, and every browser would drop the joiner until it
// heard the advert again. The browser's re-query ends its browse and starts a fresh one, which
// makes the daemon report every instance still present again, as the 60 s expiry needs.
#include "peers/pair_advert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "pairing/exchange.hpp"
#include "peers/labels.hpp"

namespace tolvarine_desktop::peers {
namespace {

using namespace std::chrono_literals;
using tolvarine_core::fail;
using tolvarine_core::base::Clock;
using tolvarine_core::base::Json;
using tolvarine_core::base::MonoTime;
using tolvarine_core::base::Receiver;
using tolvarine_core::base::RecvStatus;
using tolvarine_core::base::StopSignal;
using tolvarine_core::base::ThreadHandle;
namespace log = tolvarine_core::base::log;

constexpr auto kAdvertTick = 250ms;
constexpr auto kReannounceEvery = 30s;
constexpr auto kRequeryEvery = 15s;
constexpr auto kForgetAfter = 60s;
// How often the browser looks at a clock other than the real one (a test's): it cannot know
// when that clock moves.
constexpr auto kOtherClockLook = 300ms;

bool same_key(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::vector<mdns::TxtProperty> advert_txt(const std::string& name, std::uint32_t pv) {
  return {{"name", name}, {"pv", std::to_string(pv)}};
}

// A full service name for the log, its network-given label cleaned like a device name. The
// label and the rest are cleaned apart, so that a long label cannot cut off the type.
std::string loggable_service_name(std::string_view full_name) {
  const auto dot = full_name.find('.');
  const std::string_view label = full_name.substr(0, dot);
  const std::string_view rest =
      dot == std::string_view::npos ? std::string_view() : full_name.substr(dot);
  return clean_device_label(label, "") + clean_device_label(rest, "");
}

// Clears the alive flag however the browser thread ends.
struct AliveUntilEnd {
  std::atomic<bool>& alive;
  ~AliveUntilEnd() { alive.store(false); }
};

}  // namespace

std::optional<std::string> txt_property(const mdns::Resolved& service, std::string_view key) {
  for (const auto& p : service.txt) {
    if (same_key(p.key, key)) return p.value;
  }
  return std::nullopt;
}

std::vector<std::string> hosts_ipv4_first(const std::vector<mdns::ScopedAddr>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const bool v4 : {true, false}) {
    for (const auto& a : addrs) {
      if (a.ip.is_v4() == v4) out.push_back(a.ip.to_string());
    }
  }
  return out;
}

ResponderFactory system_responders() {
  return [] { return mdns::Responder::create(); };
}

Json LanJoinerInfo::to_json() const {
  Json j = Json::object();
  j["hosts"] = hosts;
  j["port"] = port;
  j["name"] = name;
  j["pv"] = pv ? Json(*pv) : Json(nullptr);
  j["source"] = source;
  j["requestId"] = request_id ? Json(*request_id) : Json(nullptr);
  j["fingerprint"] = fingerprint ? Json(*fingerprint) : Json(nullptr);
  j["via"] = via ? Json(*via) : Json(nullptr);
  return j;
}

std::optional<LanJoinerInfo> joiner_from_service(const mdns::Resolved& service) {
  if (service.port == 0) return std::nullopt;
  LanJoinerInfo row;
  row.hosts = hosts_ipv4_first(service.addrs);
  if (row.hosts.empty()) return std::nullopt;
  row.port = service.port;
  row.name = txt_property(service, "name").value_or("");
  const auto pv = txt_property(service, "pv");
  row.pv = tolvarine_core::pairing::parse_advertised_pair_version(
      pv ? std::optional<std::string_view>(*pv) : std::nullopt);
  row.source = "found";
  const std::string_view full = service.full_name;
  const std::string_view label = full.substr(0, full.find('.'));
  if (!label.empty()) row.fingerprint = std::string(label);
  return row;
}

// ---- PairAdvert ----

struct PairAdvert::Parts {
  std::shared_ptr<mdns::Responder> responder;
  std::uint64_t id = 0;
  ThreadHandle thread;
};

PairAdvert::PairAdvert(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

PairAdvert::~PairAdvert() {
  if (!parts_) return;
  parts_->thread.request_stop();
  parts_->responder->unpublish(parts_->id);
  parts_->responder->shutdown();
  parts_->thread.join();
}

Result<std::unique_ptr<PairAdvert>> PairAdvert::start(const ResponderFactory& responders,
                                                      const std::string& label,
                                                      const std::string& name, std::uint16_t port,
                                                      std::uint32_t pv, const Clock& clock) {
  TVR_TRY(std::shared_ptr<mdns::Responder> responder, responders());
  const auto txt = advert_txt(name, pv);
  auto id = responder->publish(mdns::Service{std::string(kPairServiceType), label, port, txt});
  if (!id) {
    responder->shutdown();
    return fail(id.error());
  }
  auto thread = tolvarine_core::base::spawn_guarded(
      "pair-advert", [responder, id = *id, txt, &clock](const StopSignal& stop) {
        MonoTime last = clock.monotonic();
        while (stop.wait_for(kAdvertTick)) {
          if (clock.monotonic() - last < kReannounceEvery) continue;
          last = clock.monotonic();
          if (auto sent = responder->update_txt(id, txt); !sent) {
            if (stop.stopped()) return;  // dropped while it spoke: no failure of the advert
            log::log("error: pair re-announce: " + sent.error().user_message());
            return;
          }
          log::log("pair: re-announced");
        }
      });
  if (!thread) {
    responder->shutdown();
    return fail(thread.error());
  }
  auto parts = std::make_unique<Parts>();
  parts->responder = std::move(responder);
  parts->id = *id;
  parts->thread = std::move(*thread);
  return std::make_unique<PairAdvert>(std::move(parts));
}

// ---- PairBrowser ----

namespace {

// What the browser thread shares with the callers.
struct BrowserTables {
  mutable std::mutex mu;
  std::map<std::string, LanJoinerInfo> joiners;  // by full service name
  std::atomic<bool> alive{true};
};

struct BrowserLoop {
  std::shared_ptr<mdns::Responder> responder;
  std::shared_ptr<BrowserTables> tables;
  Receiver<mdns::BrowseEvent> events;
  const Clock& clock;
  std::map<std::string, MonoTime> last_seen;

  void run(const StopSignal& stop) {
    AliveUntilEnd clear{tables->alive};
    MonoTime last_query = clock.monotonic();
    for (;;) {
      if (clock.monotonic() - last_query >= kRequeryEvery) {
        last_query = clock.monotonic();
        if (!requery(stop)) return;
      }
      expire();
      auto got = events.recv_until(next_due(last_query), stop);
      if (got.status() == RecvStatus::TimedOut) continue;
      if (!got) return;  // stopped, or the daemon went
      if (const auto* resolved = std::get_if<mdns::Resolved>(&*got)) {
        resolve(*resolved);
      } else {
        remove(std::get<mdns::Removed>(*got).full_name);
      }
    }
  }

  // When the next re-query or expiry falls due, as a point of real time: the loop sleeps on
  // its channel until then, and the stop reaches it there.
  std::chrono::steady_clock::time_point next_due(MonoTime last_query) const {
    if (&clock != &tolvarine_core::base::system_clock()) {
      return std::chrono::steady_clock::now() + kOtherClockLook;
    }
    MonoTime due = last_query + kRequeryEvery;
    for (const auto& entry : last_seen) due = std::min(due, entry.second + kForgetAfter);
    return due;
  }

  bool requery(const StopSignal& stop) {
    log::log("pair: re-querying the network");
    responder->unbrowse(kPairServiceType);
    auto fresh = responder->browse(kPairServiceType);
    if (!fresh) {
      if (!stop.stopped()) log::log("error: pair re-query: " + fresh.error().user_message());
      return false;
    }
    events = std::move(*fresh);
    return true;
  }

  void expire() {
    const MonoTime now = clock.monotonic();
    std::erase_if(last_seen, [&](const auto& entry) { return now - entry.second >= kForgetAfter; });
    std::lock_guard lock(tables->mu);
    std::erase_if(tables->joiners,
                  [&](const auto& entry) { return !last_seen.contains(entry.first); });
  }

  void resolve(const mdns::Resolved& service) {
    auto row = joiner_from_service(service);
    if (!row) return;
    last_seen[service.full_name] = clock.monotonic();
    bool changed = true;
    {
      std::lock_guard lock(tables->mu);
      const auto it = tables->joiners.find(service.full_name);
      changed = it == tables->joiners.end() || it->second.hosts != row->hosts;
      tables->joiners.insert_or_assign(service.full_name, *row);
    }
    if (changed) {
      log::log(fmt::format("pair: browse resolved {} at {}", paired_device_label(row->name),
                           row->hosts.front()));
    }
  }

  void remove(const std::string& full_name) {
    log::log("pair: browse removed " + loggable_service_name(full_name));
    last_seen.erase(full_name);
    std::lock_guard lock(tables->mu);
    tables->joiners.erase(full_name);
  }
};

}  // namespace

struct PairBrowser::Parts {
  std::shared_ptr<mdns::Responder> responder;
  std::shared_ptr<BrowserTables> tables;
  ThreadHandle thread;
};

PairBrowser::PairBrowser(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

PairBrowser::~PairBrowser() {
  if (!parts_) return;
  parts_->thread.request_stop();
  parts_->responder->shutdown();
  parts_->thread.join();
}

Result<std::unique_ptr<PairBrowser>> PairBrowser::start(const ResponderFactory& responders,
                                                        const Clock& clock) {
  TVR_TRY(std::shared_ptr<mdns::Responder> responder, responders());
  auto events = responder->browse(kPairServiceType);
  if (!events) {
    responder->shutdown();
    return fail(events.error());
  }
  auto tables = std::make_shared<BrowserTables>();
  auto thread = tolvarine_core::base::spawn_guarded(
      "pair-browser", [loop = BrowserLoop{responder, tables, std::move(*events), clock, {}}](
                          const StopSignal& stop) mutable { loop.run(stop); });
  if (!thread) {
    responder->shutdown();
    return fail(thread.error());
  }
  auto parts = std::make_unique<Parts>();
  parts->responder = std::move(responder);
  parts->tables = std::move(tables);
  parts->thread = std::move(*thread);
  return std::make_unique<PairBrowser>(std::move(parts));
}

bool PairBrowser::alive() const {
  return parts_->tables->alive.load();
}

std::vector<std::pair<std::string, LanJoinerInfo>> PairBrowser::rows() const {
  std::lock_guard lock(parts_->tables->mu);
  return {parts_->tables->joiners.begin(), parts_->tables->joiners.end()};
}

std::vector<LanJoinerInfo> PairBrowser::snapshot() const {
  auto keyed = rows();  // in key order already: a stable sort by name keeps it within a name
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.second.name < b.second.name; });
  std::vector<LanJoinerInfo> out;
  out.reserve(keyed.size());
  for (auto& [key, row] : keyed) out.push_back(std::move(row));
  return out;
}

}  // namespace tolvarine_desktop::peers
