// The message, one JSON object sent as "application/json", keys in ascending order:
//   {"arch": "x86_64", "detail": <word>, "event": <name>, "id": <telemetry id>, "os": "linux",
//    "version": "0.21.40"}
// "detail" and "event" only in events; the daily ping has the other four.
#include "app/telemetry.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "account/client.hpp"
#include "base/channel.hpp"
#include "base/log.hpp"
#include "settings/app_version.hpp"

namespace tolvarine_desktop::app {
namespace {

namespace account = tolvarine_core::account;
namespace base = tolvarine_core::base;
namespace log = tolvarine_core::base::log;

struct Allowed {
  std::string_view name;
  std::string_view details[4];
};

constexpr Allowed kAllowed[] = {
    {"setup_done", {"folder", "webdav", "lan_only"}},
    {"xfer_failed", {"peer_gone", "internal", "network", "storage"}},
    {"xfer_resumed", {"punch", "relay", "lan"}},
    {"update_failed", {"server", "internal", "network", "storage"}},
    {"self_heal", {"dedupe", "identity", "vault_entry", "device_list_backup"}},
};

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

struct Message {
  std::string url;
  std::string body;
};

// True for an answer below 400.
bool post(account::HttpTransport& transport, const Message& m) {
  account::HttpRequest req;
  req.url = m.url;
  req.body_kind = account::BodyKind::Json;
  req.body = base::SecretBytes(std::string_view(m.body));
  req.max_body = 64u << 10;  // the answer is not read
  auto reply = transport.exchange(req);
  return reply && reply->status < 400;
}

// "<base>/ping" when the base may be spoken to at all.
std::optional<std::string> ping_url(const settings::AppConfig& config,
                                    std::string_view default_base) {
  auto checked = account::service_base(telemetry_base(config, default_base));
  if (!checked) return std::nullopt;
  return *checked + "/ping";
}

}  // namespace

struct Telemetry::Worker {
  explicit Worker(base::Sender<Message> s) : sender(std::move(s)) {}
  base::Sender<Message> sender;
  std::atomic<std::size_t> in_flight{0};
};

bool telemetry_allowed(std::string_view name, std::string_view detail) {
  for (const Allowed& a : kAllowed) {
    if (a.name != name) continue;
    for (std::string_view d : a.details) {
      if (!d.empty() && d == detail) return true;
    }
  }
  return false;
}

std::string telemetry_base(const settings::AppConfig& config, std::string_view default_base) {
  if (!config.account) return std::string(default_base);
  std::string_view b = config.account->api_base;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b);
}

std::string telemetry_body(const settings::AppConfig& config, std::string_view name,
                           std::string_view detail) {
  // A plain (sorted) object: the keys go out in ascending order.
  nlohmann::json j = nlohmann::json::object();
  j["arch"] = kArch;
  j["id"] = config.telemetry_id;
  j["os"] = "linux";
  j["version"] = settings::kAppVersion;
  if (!name.empty()) {
    j["event"] = name;
    j["detail"] = detail;
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Telemetry::Telemetry(TelemetryWorld world) : world_(std::move(world)) {
  auto options = world_.transport;
  options.timeout = kTelemetryTimeout;
  transport_ = account::make_curl_transport(std::move(options));
}

Telemetry::~Telemetry() {
  std::lock_guard lock(mu_);
  ping_thread_ = {};
  worker_thread_.request_stop();
  // A request under way ends within its time limit; the process does not wait for it here.
  if (worker_thread_.joinable() && !worker_thread_.wait_ended(std::chrono::seconds(1))) {
    base::process_threads().adopt(std::move(worker_thread_));
  }
  worker_thread_ = {};
}

void Telemetry::event(const settings::AppConfig& config, std::string_view name,
                      std::string_view detail) {
  if (!config.telemetry_enabled || !telemetry_allowed(name, detail)) return;
  log::debug("usage: " + std::string(name) + " " + std::string(detail));
  auto url = ping_url(config, world_.default_base);
  if (!url) return;
  std::lock_guard lock(mu_);
  if (!worker_) {
    auto ch = base::bounded_channel<Message>(kTelemetryQueue);
    auto worker = std::make_shared<Worker>(std::move(ch.sender));
    auto started = base::spawn_guarded(
        "telemetry", [rx = std::move(ch.receiver), transport = transport_,
                      w = std::weak_ptr<Worker>(worker)](const base::StopSignal& stop) mutable {
          for (;;) {
            auto got = rx.recv(stop);
            if (!got) return;
            post(*transport, *got);
            if (auto alive = w.lock()) --alive->in_flight;
          }
        });
    // Without a thread the event is dropped, as the allow-list's events are never owed.
    if (!started) return;
    worker_ = std::move(worker);
    worker_thread_ = std::move(*started);
  }
  ++worker_->in_flight;
  if (worker_->sender.try_send(Message{std::move(*url), telemetry_body(config, name, detail)}) !=
      base::SendStatus::Sent) {
    --worker_->in_flight;
  }
}

void Telemetry::ping_if_due(settings::SettingsStore& settings) {
  const std::uint64_t now_s = world_.clock->now_ms() / 1000;
  const auto config = settings.snapshot();
  if (!config->telemetry_enabled) return;
  // A stamp from the future (the clock was set back) counts as just now.
  const std::uint64_t last = config->telemetry_last_ping;
  const std::uint64_t since = last > now_s ? 0 : now_s - last;
  if (since < kPingEveryS) return;
  const auto url = ping_url(*config, world_.default_base);
  if (!url || !post(*transport_, Message{*url, telemetry_body(*config)})) {
    log::log(kPingFailedLine);
  }
  auto stamped = settings.commit([now_s](settings::AppConfig& c) {
    c.telemetry_last_ping = now_s;
    return tolvarine_core::Result<void>{};
  });
  if (!stamped) {
    log::log(kPingStampLine);
    // Held for this run, so the ping is not sent again before tomorrow.
    settings.update([now_s](settings::AppConfig& c) { c.telemetry_last_ping = now_s; });
  }
}

tolvarine_core::Result<void> Telemetry::start_ping_loop(settings::SettingsStore& settings) {
  std::lock_guard lock(mu_);
  if (ping_thread_.joinable()) return {};
  TVR_TRY(auto handle,
          base::spawn_guarded("telemetry-ping", [this, &settings](const base::StopSignal& stop) {
            if (!stop.wait_for(world_.first_wait)) return;
            do {
              ping_if_due(settings);
            } while (stop.wait_for(world_.period));
          }));
  ping_thread_ = std::move(handle);
  return {};
}

std::uint64_t Telemetry::dropped() const {
  std::lock_guard lock(mu_);
  return worker_ ? worker_->sender.full_refusals() : 0;
}

std::size_t Telemetry::in_flight() const {
  std::lock_guard lock(mu_);
  return worker_ ? worker_->in_flight.load() : 0;
}

}  // namespace tolvarine_desktop::app
