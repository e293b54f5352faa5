// Updates in the application: the scheduler that decides from the frequency setting and the
// last check when a check is due (a period plus a random part below a sixth of it, drawn anew
// at each 60-second tick), the scheduled check that stamps, remembers the version found and
// then notifies or, with automatic updates on, installs and restarts, and the operations the
// update commands share. The scheduler runs on a thread of its own that the service stops and
// joins; everything else runs on the caller's thread and blocks for the network. Nothing here
// fails towards a scheduled caller: every outcome is logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/stop_signal.hpp"
#include "base/thread.hpp"
#include "settings/settings_store.hpp"
#include "update/updater.hpp"

namespace tolvarine_desktop::updates {

using tolvarine_core::Result;
using tolvarine_core::update::Updater;

inline constexpr std::chrono::seconds kStartDelay{15};
inline constexpr std::chrono::seconds kTick{60};
inline constexpr const char* kSchedulerThreadName = "update-scheduler";
inline constexpr std::string_view kNoticeTitle = "Tolvarine update available";

// A frequency's period and the bound (exclusive) of its random extra delay, a sixth of it.
struct Period {
  std::uint64_t period_ms = 0;
  std::uint64_t jitter_bound_ms = 0;
};
// None for "manual" and for any text that is not exactly one of the keys.
std::optional<Period> period_of(std::string_view frequency);

// Whether a scheduled check is due `now_ms` for `frequency` after the check stamped at
// `last_check_ms`, `sub_ns` (0 to 999,999,999) being the sub-second part of the clock that
// picks the random extra delay. A stamp later than now counts as no time passed.
bool update_due(std::string_view frequency, std::uint64_t last_check_ms, std::uint64_t now_ms,
                std::uint64_t sub_ns);

// The wall clock as the due rule reads it: the time since the Unix epoch, none before it.
using WallClock = std::function<std::optional<std::chrono::nanoseconds>()>;
WallClock system_wall_clock();

// The updater configuration this build was made with (its update host and signing key, both
// empty unless the build set them), for the running program.
tolvarine_core::update::UpdaterConfig build_updater_config();

struct UpdatesWorld {
  settings::SettingsStore* settings = nullptr;  // outlives the service
  // Empty: `Updater::make` of `build_updater_config()`, after `adjust_config` when given.
  std::function<Result<Updater>()> make_updater;
  std::function<void(tolvarine_core::update::UpdaterConfig&)> adjust_config;
  WallClock wall;  // empty: the system's
  // The version found, for the status record.
  std::function<void(std::optional<std::string>)> set_available;
  // A desktop notification; failures are the shower's to ignore. Empty: none shown.
  std::function<void(const std::string& title, const std::string& body)> notify;
  // One anonymous event, judged by the settings record given.
  std::function<void(const settings::AppConfig& config, std::string_view event,
                     std::string_view detail)>
      telemetry;
  // The application's shutdown, then its restart into the installed program; the shell may
  // set them later (`set_restart`). Empty: nothing.
  std::function<void()> begin_shutdown;
  std::function<void(const std::filesystem::path& program)> restart;
  // The scheduler's waits; false when the service stops during one. Empty: a wait on the
  // service's stop signal.
  std::function<bool(std::chrono::seconds wait, const tolvarine_core::base::StopSignal& stop)> wait;
};

class UpdatesService {
 public:
  explicit UpdatesService(UpdatesWorld world);
  ~UpdatesService();  // stops and joins the scheduler
  UpdatesService(const UpdatesService&) = delete;
  UpdatesService& operator=(const UpdatesService&) = delete;

  // The scheduler on its thread: the start delay, a start-up check unless the frequency is
  // "manual", then a tick every 60 s. Once per service; fails when no thread can be made.
  Result<void> start_scheduler();
  void stop();

  // The scheduler's two steps, each on the calling thread.
  void startup_check();
  void tick();

  // One scheduled check with its consequences.
  void run_update_check();
  // `last_update_check` = now, saved; a failed save keeps it in memory for this run.
  void stamp_update_check();
  void set_update_available(std::optional<std::string> version);
  void notify_update(const std::string& version);

  // The shell's shutdown and restart, for installs from now on.
  void set_restart(std::function<void()> begin_shutdown,
                   std::function<void(const std::filesystem::path& program)> restart);

  Result<Updater> make_updater() const;
  // Downloads and installs `update`, then shuts down and restarts into it. On failure the
  // "update_failed" event goes out with the failure's class and the error is returned; on
  // success it returns once the restart has been asked for.
  Result<void> install_and_restart(const Updater& updater,
                                   const tolvarine_core::update::Update& update);

  // The program the last successful install asked to restart into (the shell execs it once
  // the event loop has ended).
  std::optional<std::filesystem::path> restart_into() const;

  settings::SettingsStore& settings() { return *world_.settings; }

 private:
  std::uint64_t now_ms() const;

  UpdatesWorld world_;
  // Set by `stop`: a download of the built-in updater ends at once then.
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex restart_lock_;
  std::optional<std::filesystem::path> restart_into_;
  tolvarine_core::base::ThreadHandle scheduler_;
};

}  // namespace tolvarine_desktop::updates
