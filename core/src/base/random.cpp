/*
 * Fills a buffer from `getrandom`, with one function-local static object serving both
 * `system_random` and `fill_random`.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace tolvarine_core::base {
namespace {
class SystemRandom final : public RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // A call may return fewer bytes than asked, so `done` moves the start forward; a call
      // interrupted by a signal is simply repeated.
      const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Case::Random, std::string("getrandom: ") + std::strerror(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
};
}  // namespace

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

Result<void> fill_random(std::span<std::uint8_t> out) {
  return system_random().fill(out);
}

}  // namespace tolvarine_core::base
