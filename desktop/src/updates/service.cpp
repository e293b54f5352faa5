/*
 * Runs update checks on a timer and carries a version found through to a notice or an install. A
 * tick asks update_due; run_update_check then makes an updater, stamps the check, passes the
 * version on and ends in notify_update or install_and_restart. The stop flag is shared with the
 * updaters built here, so that stopping reaches a running download. restart_lock_ guards the
 * shell's two callbacks and the restart path, which the scheduler's thread and others may touch at
 * the same time.
 */
#include "updates/service.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"
#include "update/updater.hpp"

namespace tolvarine_desktop::updates {
namespace {

namespace log = tolvarine_core::base::log;
namespace update = tolvarine_core::update;
using tolvarine_core::base::StopSignal;

struct Row {
  std::string_view key;
  std::uint64_t period_ms;
};
// A period must be at least 6 ms: a sixth of it is the divisor in update_due and must not become
// zero. A month counts as 30 days.
constexpr Row kPeriods[] = {
    {"5min", 300'000},       {"hourly", 3'600'000},      {"daily", 86'400'000},
    {"weekly", 604'800'000}, {"monthly", 2'592'000'000},
};

std::uint64_t ms_of(std::chrono::nanoseconds since_epoch) {
  return static_cast<std::uint64_t>(since_epoch.count() / 1'000'000);
}

}  // namespace

std::optional<Period> period_of(std::string_view frequency) {
  for (const Row& row : kPeriods) {
    if (row.key == frequency) return Period{row.period_ms, row.period_ms / 6};
  }
  return std::nullopt;
}

bool update_due(std::string_view frequency, std::uint64_t last_check_ms, std::uint64_t now_ms,
                std::uint64_t sub_ns) {
  const auto period = period_of(frequency);
  if (!period) return false;
  // The subtraction is unsigned, so a stamp later than now would wrap to a huge value and make the
  // check due at once; 0 is used instead.
  const std::uint64_t elapsed = now_ms >= last_check_ms ? now_ms - last_check_ms : 0;
  // For "5min" the bound is 300,000 / 6 = 50,000. With sub_ns = 123,456,789 the remainder is
  // 6,789, so the check is due once 306,789 ms have passed.
  return elapsed >= period->period_ms + sub_ns % period->jitter_bound_ms;
}

WallClock system_wall_clock() {
  return []() -> std::optional<std::chrono::nanoseconds> {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since);
  };
}

UpdatesService::UpdatesService(UpdatesWorld world) : world_(std::move(world)) {
  if (!world_.wall) world_.wall = system_wall_clock();
  if (!world_.wait) {
    world_.wait = [](std::chrono::seconds d, const StopSignal& stop) { return stop.wait_for(d); };
  }
}

UpdatesService::~UpdatesService() {
  // The scheduler's thread uses `this`, so it has to be joined before the members go.
  stop();
}

Result<void> UpdatesService::start_scheduler() {
  if (scheduler_.joinable()) return {};
  TVR_TRY(scheduler_,
          tolvarine_core::base::spawn_guarded(kSchedulerThreadName, [this](const StopSignal& stop) {
            // A false answer means that the service is stopping, so the thread ends without a
            // check.
            if (!world_.wait(kStartDelay, stop)) return;
            startup_check();
            while (world_.wait(kTick, stop)) tick();
          }));
  return {};
}

void UpdatesService::stop() {
  // The flag is set before the join, as the thread may be in the middle of a download and the join
  // would otherwise wait for all of it.
  stopping_->store(true);
  scheduler_.stop_and_join();
}

// Does not look at the last stamp, so a start soon after a check leads to another one.
void UpdatesService::startup_check() {
  // Any text but "manual", one the table does not know included, gets the start-up check.
  if (world_.settings->snapshot()->update_frequency != "manual") run_update_check();
}

void UpdatesService::tick() {
  const auto config = world_.settings->snapshot();
  // "manual" and unknown texts have no period, so they end here before the clock is read.
  if (!period_of(config->update_frequency)) return;
  // Two readings, as the random part and the time are two questions to the clock.
  const auto first = world_.wall();
  // Without a first reading the extra delay is simply 0; without the second there is no time to
  // compare, and the tick is skipped.
  const std::uint64_t sub_ns =
      first ? static_cast<std::uint64_t>(first->count() % 1'000'000'000) : 0;
  const auto second = world_.wall();
  if (!second) return;
  if (update_due(config->update_frequency, config->last_update_check, ms_of(*second), sub_ns)) {
    run_update_check();
  }
}

std::uint64_t UpdatesService::now_ms() const {
  const auto now = world_.wall();
  return now ? ms_of(*now) : 0;
}

Result<Updater> UpdatesService::make_updater() const {
  if (world_.make_updater) return world_.make_updater();
  auto config = build_updater_config();
  if (world_.adjust_config) world_.adjust_config(config);
  // Set after adjust_config, so an adjustment cannot replace it. The flag is captured as a shared
  // pointer and not through `this`, so an updater may outlive the service.
  config.fetch.cancelled = [stopping = stopping_] { return stopping->load(); };
  return Updater::make(std::move(config));
}

void UpdatesService::run_update_check() {
  // Read before the network is asked, so a change of the setting during the check counts from the
  // next one.
  const bool auto_install = world_.settings->snapshot()->auto_update;
  auto updater = make_updater();
  if (!updater) {
    log::log("update check: " + updater.error().user_message());
    return;
  }
  auto found = updater->check();
  if (!found) {
    log::log("update check: " + found.error().user_message());
    return;
  }
  // Only a check that got an answer is stamped. After a failure the old stamp stays, so a check
  // that was due can be tried again at a following tick.
  stamp_update_check();
  if (!*found) {
    log::log("scheduled update check: up to date");
    set_update_available(std::nullopt);
    return;
  }
  const std::string version = (*found)->version;
  set_update_available(version);
  log::log(fmt::format("update available: v{} (auto_install={})", version, auto_install));
  if (!auto_install) {
    notify_update(version);
    return;
  }
  if (auto installed = install_and_restart(*updater, **found); !installed) {
    log::log("auto update install: " + installed.error().user_message());
  }
}

Result<void> UpdatesService::install_and_restart(const Updater& updater,
                                                 const update::Update& found) {
  auto program = updater.download_and_install(found);
  if (!program) {
    if (world_.telemetry) {
      world_.telemetry(*world_.settings->snapshot(), "update_failed",
                       update::failure_detail(program.error()));
    }
    return tolvarine_core::fail(program.error());
  }
  log::log(fmt::format("updated to v{}; restarting", found.version));
  std::function<void()> begin_shutdown;
  // The callbacks are copied under the lock and called after it is released. Called under it, one
  // that asks restart_into() or calls set_restart() would lock the same non-recursive mutex again.
  std::function<void(const std::filesystem::path&)> restart;
  {
    std::lock_guard lock(restart_lock_);
    // Stored before the shutdown begins, so that the shell finds the path when its event loop has
    // ended.
    restart_into_ = *program;
    begin_shutdown = world_.begin_shutdown;
    restart = world_.restart;
  }
  // With automatic updates on, both callbacks run on the scheduler's own thread.
  if (begin_shutdown) begin_shutdown();
  if (restart) restart(*program);
  return {};
}

void UpdatesService::set_restart(std::function<void()> begin_shutdown,
                                 std::function<void(const std::filesystem::path&)> restart) {
  std::lock_guard lock(restart_lock_);
  world_.begin_shutdown = std::move(begin_shutdown);
  world_.restart = std::move(restart);
}

std::optional<std::filesystem::path> UpdatesService::restart_into() const {
  std::lock_guard lock(restart_lock_);
  return restart_into_;
}

void UpdatesService::stamp_update_check() {
  const std::uint64_t now = now_ms();
  // `now` is captured by value, so the saved attempt and the fallback in memory carry the same
  // time.
  const auto stamp = [now](settings::AppConfig& c) { c.last_update_check = now; };
  auto saved = world_.settings->commit([&](settings::AppConfig& c) -> Result<void> {
    stamp(c);
    return {};
  });
  // Kept for this run all the same, so the scheduler does not check again at once.
  if (!saved) world_.settings->update(stamp);
}

void UpdatesService::set_update_available(std::optional<std::string> version) {
  if (world_.set_available) world_.set_available(std::move(version));
}

void UpdatesService::notify_update(const std::string& version) {
  // The notifications setting is read at this moment, not when the check began. The version has
  // been passed on before this, so switching notices off hides only the message.
  if (!world_.settings->snapshot()->notifications || !world_.notify) return;
  world_.notify(std::string(kNoticeTitle),
                fmt::format("Version {} is ready. Open Tolvarine to update.", version));
}

}  // namespace tolvarine_desktop::updates
