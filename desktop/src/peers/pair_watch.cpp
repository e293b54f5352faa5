// The browser runs only when someone could act on what it hears: LAN sync on and unpaused
// with the engine running, or the add-device screen open. The cycle copies the browser's rows
// and shares and notifies from the copy, so the browser's locks are held only for the copy.
#include "peers/pair_watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "lan/ip_addr.hpp"
#include "lan/records.hpp"
#include "peers/approver_commands.hpp"
#include "peers/labels.hpp"
#include "peers/pairing_slots.hpp"

namespace tolvarine_desktop::peers {
namespace {

namespace log = tolvarine_core::base::log;
namespace lan = tolvarine_core::lan;
using std::chrono::seconds;

constexpr seconds kShareEvery{10};
constexpr seconds kSharedForget{40};
constexpr seconds kNotifyEvery{15};
constexpr std::size_t kMaxNotified = 5;
// A sighting without a version is from a joiner that announced none: the first one.
constexpr std::uint32_t kDefaultSightingPv = 3;

using Rows = std::vector<std::pair<std::string, LanJoinerInfo>>;

bool browser_wanted(app::AppState& state) {
  if (!state.sync.running()) return false;
  const auto config = state.config.snapshot();
  return config->lan_enabled && !config->paused;
}

void drop_browser(PairingSlots& slots) {
  std::unique_ptr<PairBrowser> gone;  // joined after the lock
  std::lock_guard lock(slots.pair_browser_mu);
  gone = std::move(slots.pair_browser);
}

// The instance label of a pairing advert is the joiner's fingerprint.
std::string fingerprint_of(const std::string& service_name) {
  return service_name.substr(0, service_name.find('.'));
}

}  // namespace

void PairWatch::cycle() {
  app::AppState& state = state_;
  sweep_dead_pair_requests(state.clock(), state.lan);

  const bool approving = state.lan.approving()->load();
  PairingSlots& slots = slots_of(state);
  if (!approving && !browser_wanted(state)) {
    drop_browser(slots);
    // Switched off or stopped: when it runs again, whatever failed may have changed too.
    retry_at_.reset();
    retry_wait_ = kPairBrowserFirstRetry;
    return;
  }
  const MonoTime now = state.clock().monotonic();
  if (approving) {
    // The screen tries every cycle and shows what fails; the background waits start over.
    retry_at_.reset();
    retry_wait_ = kPairBrowserFirstRetry;
  } else if (retry_at_ && now < *retry_at_) {
    return;
  }
  if (const auto started = ensure_pair_browser(state.pairing_slots); !started) {
    if (approving) return;  // tried again next cycle
    // No daemon to browse through is no state to poll for every 2 s: wait longer each time.
    if (!retry_at_) {
      log::log("pair: cannot look for devices that want to join (" + started.error().message +
               "); trying again less and less often");
    }
    retry_at_ = now + retry_wait_;
    retry_wait_ = std::min(retry_wait_ * 2, kPairBrowserLongestRetry);
    return;
  }
  if (retry_at_) log::log("pair: looking for devices that want to join again");
  retry_at_.reset();
  retry_wait_ = kPairBrowserFirstRetry;
  Rows rows;
  {
    std::lock_guard lock(slots.pair_browser_mu);
    if (!slots.pair_browser) return;
    rows = slots.pair_browser->rows();
  }

  std::erase_if(last_shared_, [&](const auto& e) { return now - e.second >= kSharedForget; });

  for (const auto& entry : rows) {
    const LanJoinerInfo& row = entry.second;
    const std::string fingerprint = fingerprint_of(entry.first);
    if (fingerprint.empty()) continue;
    if (const auto it = last_shared_.find(fingerprint);
        it != last_shared_.end() && now - it->second < kShareEvery) {
      continue;
    }
    std::vector<lan::IpAddr> hosts;
    for (const auto& h : row.hosts) {
      if (auto ip = lan::IpAddr::parse(h)) hosts.push_back(*ip);
    }
    if (hosts.empty() || row.port == 0) continue;
    const std::string device_id = state.config.snapshot()->device_id;
    const auto shared_with = state.sync.with_mesh(
        [&](const std::shared_ptr<app::DesktopMesh>& mesh) -> std::optional<std::size_t> {
          if (!mesh) return std::nullopt;
          const auto peers = mesh->view();
          const auto count = std::count_if(peers.begin(), peers.end(),
                                           [](const auto& p) { return p.online && p.trusted; });
          mesh->share_joiner_sighting(lan::JoinerSeen{row.name, fingerprint, std::move(hosts),
                                                      row.port, row.pv.value_or(kDefaultSightingPv),
                                                      device_id, state.clock().now_ms()});
          return static_cast<std::size_t>(count);
        });
    if (!shared_with) break;  // no mesh: the rest wait for a later cycle
    last_shared_[fingerprint] = now;
    log::log(fmt::format("pair: sighting shared with {} peers", *shared_with));
  }

  if (approving) {
    // The open screen shows them: they are never announced later either.
    for (const auto& entry : rows) notified_.insert(entry.first);
    return;
  }
  for (const auto& [key, row] : rows) {
    if (notified_.size() >= kMaxNotified) return;
    if (notified_.contains(key)) continue;
    if (last_notification_ && now - *last_notification_ < kNotifyEvery) return;
    notified_.insert(key);
    last_notification_ = now;
    const std::string label = clean_device_label(row.name, "A nearby device");
    if (!state.shared->settings.snapshot()->notifications) continue;
    if (const auto& notify = state.world().notify) {
      notify("A device wants to join",
             fmt::format("{} is asking to be added. Open Tolvarine to show it a code.", label));
    }
  }
}

void start_pair_watch(app::AppState& state, std::chrono::milliseconds period) {
  auto started =
      slots_of(state).threads.spawn("pair-watch",
                                    [&state, period](const tolvarine_core::base::StopSignal& stop) {
                                      PairWatch watch(state);
                                      while (stop.wait_for(period)) watch.cycle();
                                    },
                                    {.name_os_thread = true, .on_panic = {}});
  if (!started)
    log::log("warn: could not start the pair-watch thread: " + started.error().user_message());
}

}  // namespace tolvarine_desktop::peers
