// The setup-waiting advert and the setup browser, over the system's avahi-daemon. The advert
// goes out under the host's own name: two devices waiting at once must not claim one host
// name between them. The daemon has no count of the records it has cached for us, so "nothing
// heard" means that the browse delivered no event at all since it began.
#include "peers/setup_discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/uuid.hpp"
#include "peers/labels.hpp"

namespace tolvarine_desktop::peers {
namespace {

using namespace std::chrono_literals;
using tolvarine_core::fail;
using tolvarine_core::base::Clock;
using tolvarine_core::base::Json;
using tolvarine_core::base::MonoTime;
using tolvarine_core::base::Receiver;
using tolvarine_core::base::StopSignal;
using tolvarine_core::base::ThreadHandle;
namespace log = tolvarine_core::base::log;

// The log text in no_discovery spells out "15 s", so the two must change together.
constexpr auto kNothingHeardAfter = 15s;

}  // namespace

Json FoundDevice::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["id"] = id;
  j["hosts"] = hosts;
  j["port"] = port;
  return j;
}

std::optional<FoundDevice> found_device_from_service(const mdns::Resolved& service,
                                                     std::string_view own_device_id) {
  // Port 0 offers nothing to connect to, so such a service cannot be a device to join.
  if (service.port == 0) return std::nullopt;
  // A missing "id" and an empty one become the same case, refused on the next line.
  std::string id = txt_property(service, "id").value_or("");
  if (id.empty() || id == own_device_id) return std::nullopt;
  FoundDevice row;
  row.hosts = hosts_ipv4_first(service.addrs);
  // Guarantees at least one host in every returned row; run_setup_browser relies on this when it
  // logs hosts.front(). An empty name, by contrast, is accepted.
  if (row.hosts.empty()) return std::nullopt;
  row.name = txt_property(service, "name").value_or("");
  row.id = std::move(id);
  row.port = service.port;
  return row;
}

// ---- SetupWaitingAdvert ----

struct SetupWaitingAdvert::Parts {
  std::shared_ptr<mdns::Responder> responder;
  std::uint64_t id = 0;
  std::string instance;
};

SetupWaitingAdvert::SetupWaitingAdvert(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// Withdraws the advert while the responder is still running, then shuts the responder down.
SetupWaitingAdvert::~SetupWaitingAdvert() {
  if (!parts_) return;
  parts_->responder->unpublish(parts_->id);
  parts_->responder->shutdown();
}

const std::string& SetupWaitingAdvert::instance() const {
  return parts_->instance;
}

Result<std::unique_ptr<SetupWaitingAdvert>> SetupWaitingAdvert::start(
    const ResponderFactory& responders, tolvarine_core::base::RandomSource& random) {
  TVR_TRY(std::string uuid, tolvarine_core::base::uuid_v4(random));
  // A UUID's text has 36 characters, four of them dashes, which leaves the 32 hex digits used as
  // the instance name.
  std::erase(uuid, '-');
  TVR_TRY(std::shared_ptr<mdns::Responder> responder, responders());
  // Passes a copy of uuid, because the original is moved into the parts below, where instance()
  // returns it.
  auto id = responder->publish(mdns::Service{std::string(kSetupServiceType), uuid, 0, {}});
  if (!id) {
    // No SetupWaitingAdvert exists yet whose destructor would do this, so the failure path has to
    // shut the responder down itself.
    responder->shutdown();
    return fail(id.error());
  }
  auto parts = std::make_unique<Parts>();
  parts->responder = std::move(responder);
  parts->id = *id;
  parts->instance = std::move(uuid);
  return std::make_unique<SetupWaitingAdvert>(std::move(parts));
}

// False also covers a responder that could not be made and a browse that failed; the caller cannot
// tell these from an empty network.
bool setup_waiting_present_blocking(const ResponderFactory& responders,
                                    std::string_view own_instance,
                                    std::chrono::milliseconds timeout) {
  auto responder = responders();
  if (!responder) return false;
  auto events = (*responder)->browse(kSetupServiceType);
  bool present = false;
  if (events) {
    // Fixed once before the loop, so events that do not count use up the time instead of renewing
    // it. With a timeout of 2 s, our own advert arriving after 1.5 s leaves 0.5 s to wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!present) {
      auto got = events->recv_until(deadline);
      if (!got) break;  // the deadline, or the daemon went
      const auto* resolved = std::get_if<mdns::Resolved>(&*got);
      // A removal gives a null pointer here and the wait goes on, as it does for an empty instance
      // name or our own.
      present =
          resolved != nullptr && !resolved->instance.empty() && resolved->instance != own_instance;
    }
  }
  (*responder)->shutdown();
  return present;
}

// ---- SetupBrowser ----

namespace {

// Shared by the browser and its thread. The mutex guards only the map; the two flags are atomic
// and read without it. The alive flag starts true, so a browser asked before its thread has run
// does not look dead.
struct SetupTables {
  mutable std::mutex mu;
  std::map<std::string, FoundDevice> devices;  // by full service name
  std::atomic<bool> alive{true};
  std::atomic<bool> heard{false};
};

void run_setup_browser(const StopSignal& stop, SetupTables& tables,
                       Receiver<mdns::BrowseEvent>& events, const std::string& own_id) {
  // Nothing here is timed: the loop sleeps on its channel, and the stop reaches it there.
  for (;;) {
    auto got = events.recv(stop);
    if (!got) return;  // stopped, or the daemon went
    // Set before any filtering, so a removal, this device's own advert or an unusable one still
    // proves that discovery works.
    tables.heard.store(true);
    if (const auto* removed = std::get_if<mdns::Removed>(&*got)) {
      std::lock_guard lock(tables.mu);
      tables.devices.erase(removed->full_name);
      continue;
    }
    const auto& service = std::get<mdns::Resolved>(*got);
    auto row = found_device_from_service(service, own_id);
    if (!row) continue;
    bool changed = true;
    {
      std::lock_guard lock(tables.mu);
      const auto it = tables.devices.find(service.full_name);
      // A repeated announcement with the same hosts is stored but not logged again. A new name or
      // port alone is also stored without a log line.
      changed = it == tables.devices.end() || it->second.hosts != row->hosts;
      tables.devices.insert_or_assign(service.full_name, *row);
    }
    // Logged after the inner block has released the lock, so snapshot() never waits for the log.
    if (changed) {
      log::log(fmt::format("pair: found existing device {} ({}) at {}",
                           paired_device_label(row->name), clean_device_label(row->id, "?"),
                           row->hosts.front()));
    }
  }
}

}  // namespace

struct SetupBrowser::Parts {
  std::shared_ptr<mdns::Responder> responder;
  std::shared_ptr<SetupTables> tables;
  // Borrowed from the caller of start(), so the clock must outlive the browser.
  const Clock* clock = nullptr;
  MonoTime started{};
  std::atomic<bool> warned{false};
  ThreadHandle thread;
};

SetupBrowser::SetupBrowser(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// The stop has to be requested before the join: the thread sleeps in recv with no time limit and
// ends only once recv returns nothing.
SetupBrowser::~SetupBrowser() {
  if (!parts_) return;
  parts_->thread.request_stop();
  parts_->responder->shutdown();
  parts_->thread.join();
}

Result<std::unique_ptr<SetupBrowser>> SetupBrowser::start(const ResponderFactory& responders,
                                                          std::string own_device_id,
                                                          const Clock& clock) {
  TVR_TRY(std::shared_ptr<mdns::Responder> responder, responders());
  auto events = responder->browse(kMeshServiceType);
  if (!events) {
    responder->shutdown();
    return fail(events.error());
  }
  auto tables = std::make_shared<SetupTables>();
  // The thread owns its event channel, its copy of the id and a share of the tables, so it depends
  // on nothing in the SetupBrowser, which is built only after the thread starts.
  auto thread = tolvarine_core::base::spawn_guarded(
      "setup-browser", [tables, events = std::move(*events),
                        own = std::move(own_device_id)](const StopSignal& stop) mutable {
        // Clearing the flag in a destructor covers every way out of the loop, an exception
        // included.
        struct AliveUntilEnd {
          std::atomic<bool>& alive;
          ~AliveUntilEnd() { alive.store(false); }
        } clear{tables->alive};
        run_setup_browser(stop, *tables, events, own);
      });
  if (!thread) {
    responder->shutdown();
    return fail(thread.error());
  }
  auto parts = std::make_unique<Parts>();
  parts->responder = std::move(responder);
  parts->tables = std::move(tables);
  parts->clock = &clock;
  parts->started = clock.monotonic();
  parts->thread = std::move(*thread);
  return std::make_unique<SetupBrowser>(std::move(parts));
}

bool SetupBrowser::alive() const {
  return parts_->tables->alive.load();
}

// Copies the map under the lock and sorts the copy afterwards, so the browser thread is held up
// only for the copying.
std::vector<FoundDevice> SetupBrowser::snapshot() const {
  std::vector<std::pair<std::string, FoundDevice>> keyed;
  {
    std::lock_guard lock(parts_->tables->mu);
    keyed.assign(parts_->tables->devices.begin(), parts_->tables->devices.end());
  }
  // In key order already: a stable sort by name keeps that order within a name.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.second.name < b.second.name; });
  std::vector<FoundDevice> out;
  out.reserve(keyed.size());
  for (auto& [key, row] : keyed) out.push_back(std::move(row));
  return out;
}

bool SetupBrowser::no_discovery() {
  // One event settles the matter for good: even after an earlier true answer, this returns false
  // from then on.
  if (parts_->tables->heard.load()) return false;
  // Uses monotonic time, so setting the system clock does not shift the limit. At exactly 15 s the
  // answer is already true.
  if (parts_->clock->monotonic() - parts_->started < kNothingHeardAfter) return false;
  // The exchange lets only the first caller see false, so the line is logged once even when
  // several threads ask together.
  if (!parts_->warned.exchange(true)) log::log("pair: no discovery packets received in 15 s");
  return true;
}

}  // namespace tolvarine_desktop::peers
