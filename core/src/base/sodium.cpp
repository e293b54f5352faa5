#include "base/sodium.hpp"

#include <sodium.h>

#include <atomic>

namespace tolvarine_core::base {

Result<void> ensure_sodium() {
  // libsodium keeps its own process-wide state; this only spares the hot paths its lock once
  // the set-up is known to be done. A failed set-up is tried again on the next call.
  static std::atomic<bool> ready{false};
  if (ready.load(std::memory_order_acquire)) return {};
  // `Encrypt`, not `Decrypt` or `Random`: neither the data nor the random source is at fault;
  // the primitives themselves cannot run, which like a failed seal is internal and final.
  if (sodium_init() < 0) return fail(Case::Encrypt, "libsodium could not be initialised");
  ready.store(true, std::memory_order_release);
  return {};
}

}  // namespace tolvarine_core::base
