#include "base/thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "base/log.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace tolvarine_core::base {
namespace {

constexpr std::size_t kOsNameBytes = 15;  // TASK_COMM_LEN less the terminator

std::atomic<ProcessPanicHook> g_process_hook{nullptr};

void report(std::string_view name, std::string_view what, const PanicHook& on_panic,
            PanicSite where) noexcept {
  if (const auto hook = g_process_hook.load()) hook(name, what, where);
  if (on_panic) {
    try {
      on_panic(name, what);
    } catch (...) {  // a failing hook must not cost the line
    }
  }
  try {
    log::log("thread " + std::string(name) + " panicked; see crash marker");
  } catch (...) {  // out of memory for the line: nothing better to do
  }
}

// A stack for signal handlers while a guarded body runs: a crash handler cannot run on a stack
// that has just overflowed. A thread that has one already (the sanitizers give each thread one)
// keeps it.
class AltStack {
 public:
  AltStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    memory_.reset(new (std::nothrow) char[kBytes]);
    if (!memory_) return;
    stack_t alt{};
    alt.ss_sp = memory_.get();
    alt.ss_size = kBytes;
    if (::sigaltstack(&alt, nullptr) != 0) memory_.reset();
  }
  ~AltStack() {
    stack_t current{};
    if (!memory_ || ::sigaltstack(nullptr, &current) != 0 || current.ss_sp != memory_.get()) {
      return;  // none, or one installed since stands in its place
    }
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

 private:
  static constexpr std::size_t kBytes = 64 * 1024;
  std::unique_ptr<char[]> memory_;
};

}  // namespace

ProcessPanicHook set_process_panic_hook(ProcessPanicHook hook) {
  return g_process_hook.exchange(hook);
}

namespace internal {

void run_guarded(std::string_view name, const PanicHook& on_panic, void (*call)(void*), void* body,
                 PanicSite where) {
  const AltStack alt_stack;
  try {
    call(body);
#if defined(__GLIBCXX__)
  } catch (const abi::__forced_unwind&) {
    throw;
#endif
  } catch (const std::exception& e) {
    report(name, e.what(), on_panic, where);
  } catch (...) {
    report(name, {}, on_panic, where);
  }
}

}  // namespace internal

void set_current_thread_name(std::string_view name) {
  std::size_t n = name.size() < kOsNameBytes ? name.size() : kOsNameBytes;
  if (n < name.size()) {
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  const std::string cut(name.substr(0, n));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void ThreadHandle::request_stop() {
  if (control_) control_->stop.stop();
}

bool ThreadHandle::wait_ended(std::chrono::nanoseconds d) const {
  if (!control_) return true;
  return !control_->ended.wait_for(d);
}

void ThreadHandle::join() {
  if (thread_.joinable()) thread_.join();
}

void ThreadGroup::adopt(ThreadHandle handle) {
  std::vector<ThreadHandle> ended;  // joined after the lock: they are only leaving
  {
    std::lock_guard lock(lock_);
    if (!stop_.stopped()) {
      take_ended(ended);
      threads_.push_back(std::move(handle));
      return;
    }
  }
  handle.stop_and_join();
}

std::size_t ThreadGroup::reap() {
  std::vector<ThreadHandle> ended;
  std::size_t running = 0;
  {
    std::lock_guard lock(lock_);
    take_ended(ended);
    running = threads_.size();
  }
  return running;
}

void ThreadGroup::take_ended(std::vector<ThreadHandle>& out) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->wait_ended(std::chrono::nanoseconds(0))) {
      out.push_back(std::move(*it));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadGroup::stop() {
  // Before the swap: a spawn that sees no stop has put its thread in by then.
  stop_.stop();
  std::vector<ThreadHandle> threads;
  {
    std::lock_guard lock(lock_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  for (auto& t : threads) t.join();
}

ThreadGroup& process_threads() {
  // Never destroyed: a thread still held at exit stays owned until the process ends it.
  static ThreadGroup* const group = new ThreadGroup();
  return *group;
}

}  // namespace tolvarine_core::base
