// Anonymous telemetry, only while the user leaves it on: a daily ping (this installation's random
// id, the version, the system and processor family) and a few events of a fixed allow-list, each
// with one word of detail, posted to "<base>/ping" of the account service. Fire and forget:
// failures reach nobody but the ping's one log line.
//
// Events go through one worker thread and a queue of 32: an event that finds the queue full is
// dropped, so a burst can neither start threads nor pile up. The ping runs on the caller's
// thread (the ping loop's). Both check the service address first: https, or plain http to this
// machine only. Any thread; `event` never blocks and may be called with the settings held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "account/http.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/thread.hpp"
#include "settings/app_config.hpp"
#include "settings/settings_store.hpp"

namespace tolvarine_desktop::app {

inline constexpr std::size_t kTelemetryQueue = 32;
inline constexpr std::chrono::milliseconds kTelemetryTimeout{10'000};
inline constexpr std::uint64_t kPingEveryS = 86'400;
inline constexpr std::string_view kPingFailedLine = "warn: telemetry ping failed; retrying in 24h";
inline constexpr std::string_view kPingStampLine = "warn: telemetry: saving config failed";

struct TelemetryWorld {
  tolvarine_core::base::Clock* clock = nullptr;         // outlives the service
  std::string default_base;                             // the account service without a link
  tolvarine_core::account::TransportOptions transport;  // its trust anchors; the time limit is ours
  std::chrono::milliseconds first_wait{15'000};         // the ping loop's, then every period
  std::chrono::milliseconds period{21'600'000};
};

// Whether `detail` is one of the allowed words of the allowed event `name` (exact bytes).
bool telemetry_allowed(std::string_view name, std::string_view detail);
// The link's base without its trailing "/" characters, else `default_base`.
std::string telemetry_base(const settings::AppConfig& config, std::string_view default_base);
// The message, keys ascending: {"arch", ["detail",] ["event",] "id", "os", "version"}.
std::string telemetry_body(const settings::AppConfig& config, std::string_view name = {},
                           std::string_view detail = {});

class Telemetry {
 public:
  explicit Telemetry(TelemetryWorld world);
  ~Telemetry();  // the worker goes; an event still waiting is dropped
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // Queues the event when telemetry is on and the pair is allowed; returns at once.
  void event(const settings::AppConfig& config, std::string_view name, std::string_view detail);
  // Pings when telemetry is on and a day has passed since the stamp, then stamps the time of
  // this check (after a failed ping too: a failure waits a day as a success does). Blocking.
  void ping_if_due(settings::SettingsStore& settings);
  // The ping loop on a thread of its own: the first check after `first_wait`, then one every
  // `period`, until the service goes.
  tolvarine_core::Result<void> start_ping_loop(settings::SettingsStore& settings);

  // Events refused for a full queue since the start.
  std::uint64_t dropped() const;
  // Events waiting or being sent; 0 once the worker is idle.
  std::size_t in_flight() const;

  struct Worker;

 private:
  TelemetryWorld world_;
  std::shared_ptr<tolvarine_core::account::HttpTransport> transport_;
  mutable std::mutex mu_;  // the worker's start, and the loop's
  std::shared_ptr<Worker> worker_;
  tolvarine_core::base::ThreadHandle worker_thread_;
  tolvarine_core::base::ThreadHandle ping_thread_;
};

}  // namespace tolvarine_desktop::app
