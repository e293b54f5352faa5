#include "base/mapped_file.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <csignal>

namespace tolvarine_core::base {
namespace {

// The mapping a thread is reading, and where a lost page of it returns to.
struct Guard {
  const std::uint8_t* begin;
  const std::uint8_t* end;
  sigjmp_buf lost;
};

// Set only by its own thread, before it reads the mapping: the handler's read of it then finds
// the thread's storage in place.
thread_local Guard* t_guard = nullptr;

struct sigaction g_before {};

void on_sigbus(int sig, siginfo_t* info, void* context) {
  Guard* guard = t_guard;
  const auto* at = static_cast<const std::uint8_t*>(info->si_addr);
  if (guard != nullptr && at >= guard->begin && at < guard->end) {
    siglongjmp(guard->lost, 1);
  }
  if ((g_before.sa_flags & SA_SIGINFO) != 0) {
    g_before.sa_sigaction(sig, info, context);
    return;
  }
  if (g_before.sa_handler != SIG_DFL && g_before.sa_handler != SIG_IGN) {
    g_before.sa_handler(sig);
    return;
  }
  // As if no handler were there: the default action, which ends the process. An ignored
  // SIGBUS from a fault ends it too. Raised while blocked, it is delivered on return.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGBUS, &dfl, nullptr);
  raise(SIGBUS);
}

bool guard_in_place() {
  static const bool installed = [] {
    if (sigaction(SIGBUS, nullptr, &g_before) != 0) return false;
    struct sigaction ours {};
    ours.sa_sigaction = on_sigbus;
    ours.sa_flags = SA_SIGINFO;
    sigemptyset(&ours.sa_mask);
    return sigaction(SIGBUS, &ours, nullptr) == 0;
  }();
  struct sigaction now {};
  return installed && sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
         now.sa_sigaction == on_sigbus;
}

MappedRead read_window(int fd, std::uint64_t offset, std::size_t len, std::size_t piece,
                       MappedTake take, void* context) {
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (map == MAP_FAILED) return MappedRead::kLost;
  const auto* bytes = static_cast<const std::uint8_t*>(map);
  Guard guard;
  guard.begin = bytes;
  guard.end = bytes + len;
  volatile MappedRead result = MappedRead::kDone;
  // The mask is saved, as the handler runs with SIGBUS blocked and leaves by this jump.
  if (sigsetjmp(guard.lost, 1) == 0) {
    t_guard = &guard;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    for (std::size_t at = 0; at < len; at += piece) {
      if (!take({bytes + at, std::min(piece, len - at)}, context)) {
        result = MappedRead::kStopped;
        break;
      }
    }
  } else {
    result = MappedRead::kLost;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_guard = nullptr;
  ::munmap(map, len);
  return result;
}

}  // namespace

MappedRead read_mapped(int fd, std::uint64_t len, std::size_t piece, MappedTake take,
                       void* context) {
  if (piece == 0 || !guard_in_place()) return MappedRead::kLost;
  for (std::uint64_t offset = 0; offset < len; offset += kMappedWindow) {
    const auto n = static_cast<std::size_t>(std::min(kMappedWindow, len - offset));
    const MappedRead r = read_window(fd, offset, n, piece, take, context);
    if (r != MappedRead::kDone) return r;
  }
  return MappedRead::kDone;
}

}  // namespace tolvarine_core::base
