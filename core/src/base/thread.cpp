#include "base/thread.hpp"

#include <pthread.h>

#include <exception>
#include <string>

#include "base/log.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace tolvarine_core::base {
namespace {

constexpr std::size_t kOsNameBytes = 15;  // TASK_COMM_LEN less the terminator

void report(std::string_view name, std::string_view what, const PanicHook& on_panic) noexcept {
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

}  // namespace

namespace internal {

void run_guarded(std::string_view name, const PanicHook& on_panic, void (*call)(void*),
                 void* body) {
  try {
    call(body);
#if defined(__GLIBCXX__)
  } catch (const abi::__forced_unwind&) {
    throw;
#endif
  } catch (const std::exception& e) {
    report(name, e.what(), on_panic);
  } catch (...) {
    report(name, {}, on_panic);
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

}  // namespace tolvarine_core::base
