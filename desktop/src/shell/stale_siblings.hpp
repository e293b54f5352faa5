// At launch, stale instances of this program are ended: the processes of this user whose
// executable is this very binary (its /proc/<pid>/exe) and that started with our runtime
// directory (so they would have met us at the single-instance socket), never a process of
// another user, of another runtime directory, or a program that merely carries the same name. Each
// gets TERM; one that is still this binary after 3 s gets KILL, on a thread of the shell's so that
// start-up does not wait. Never fails (what cannot be read is skipped).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/threads.hpp"

namespace tolvarine_desktop::shell {

inline constexpr std::chrono::seconds kSiblingGrace{3};
inline constexpr const char* kSiblingKillThread = "sibling-kill";

struct SiblingScan {
  std::filesystem::path proc = "/proc";
  std::filesystem::path binary = "/proc/self/exe";  // the program whose other copies end
  std::chrono::milliseconds grace = kSiblingGrace;
  // Our own XDG_RUNTIME_DIR as we started with it (settings::AppPaths::runtime_env).
  std::optional<std::string> runtime_env;
};

// The ids of this user's other processes that run `scan.binary`, in /proc's order.
std::vector<pid_t> find_stale_siblings(const SiblingScan& scan);

// Logs "terminating <n> stale instance(s): [<ids>]", sends TERM, and starts the escalation on
// `threads`: after the grace, "stale instance <id> ignored TERM; sending KILL" and KILL for each
// one that still runs the binary. The ids sent TERM.
std::vector<pid_t> terminate_stale_siblings(ShellThreads& threads, const SiblingScan& scan);

}  // namespace tolvarine_desktop::shell
