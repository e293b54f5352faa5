#include "base/random.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tolvarine_core::base {
namespace {
std::atomic<const char*> g_forced_failure{nullptr};
}

void set_random_failure_for_testing(const char* text) { g_forced_failure.store(text); }

Expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
  if (const char* forced = g_forced_failure.load()) return Unexpected(std::string(forced));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tolvarine_core::base
