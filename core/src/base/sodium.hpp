// libsodium's one-time set-up (it picks the fastest implementations for this CPU), shared by
// every module that calls into libsodium. Any thread; cheap once it has succeeded.
#pragma once

#include "base/error.hpp"

namespace tolvarine_core::base {

// Call before the first libsodium primitive of an operation and pass the error on. It fails
// (`Encrypt`) only when libsodium cannot set itself up, which no retry mends.
Result<void> ensure_sodium();

}  // namespace tolvarine_core::base
