#include "shell/threads.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/clock.hpp"
#include "base/log.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace base = tolvarine_core::base;
using tolvarine_core::Error;
using tolvarine_core::fail;

}  // namespace

std::uint64_t now_ms(std::chrono::system_clock::time_point now) {
  return base::unix_ms(now);
}

void StopSignal::stop() {
  {
    std::lock_guard lock(lock_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool StopSignal::stopped() const {
  std::lock_guard lock(lock_);
  return stopped_;
}

bool StopSignal::wait_for(std::chrono::nanoseconds d) const {
  std::unique_lock lock(lock_);
  return !changed_.wait_for(lock, d, [this] { return stopped_; });
}

bool pool_sleep(const StopSignal& stop) {
  return stop.wait_for(kFirstLoopWait);
}

Result<bool> sleep_secs_f(double seconds, const StopSignal& stop) {
  const auto d = base::duration_from_secs(seconds);
  if (!d) return fail(Error::message("not a wait: " + std::to_string(seconds) + " s"));
  return stop.wait_for(*d);
}

ShellThreads::ShellThreads(base::PanicHook on_panic) : on_panic_(std::move(on_panic)) {}

ShellThreads::~ShellThreads() {
  stop();
}

Result<void> ShellThreads::start(std::string name, std::function<void(const StopSignal&)> body) {
  base::SpawnOptions options;
  options.on_panic = on_panic_;
  auto thread = base::spawn_guarded(
      std::move(name), [this, body = std::move(body)] { body(stop_); }, std::move(options));
  if (!thread) return fail(thread.error());
  std::lock_guard lock(lock_);
  threads_.push_back(std::move(*thread));
  return {};
}

Result<void> ShellThreads::start_periodic(std::string name, std::chrono::nanoseconds period,
                                          std::function<void()> body,
                                          std::chrono::nanoseconds first_wait) {
  return start(std::move(name), [period, first_wait, body = std::move(body)](const StopSignal& s) {
    if (!s.wait_for(first_wait)) return;
    for (;;) {
      try {
        body();
      } catch (...) {  // one bad pass does not end the loop
      }
      if (!s.wait_for(period)) return;
    }
  });
}

void ShellThreads::stop() {
  stop_.stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(lock_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::size_t sweep_materialized_once(const materialize::Materializer& files,
                                    std::chrono::system_clock::time_point now) {
  const std::size_t swept = files.sweep(kMaterializedMaxAge, now);
  if (swept > 0) base::log::log("swept " + std::to_string(swept) + " materialized files");
  return swept;
}

Result<void> start_materialized_sweep(ShellThreads& threads, materialize::Materializer files) {
  return threads.start_periodic(kSweepThreadName, kMaterializedSweepPeriod,
                                [files = std::move(files)] { sweep_materialized_once(files); });
}

bool touch_existing(const std::filesystem::path& path) {
  return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0;
}

Result<void> keep_singleton_socket_alive(ShellThreads& threads, std::filesystem::path socket) {
  return threads.start(kKeepaliveThreadName, [socket = std::move(socket)](const StopSignal& s) {
    while (s.wait_for(kSocketTouchPeriod)) {
      touch_existing(socket);
      touch_existing(socket.parent_path());
    }
  });
}

}  // namespace tolvarine_desktop::shell
