#include "shell/stale_siblings.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <sstream>
#include <string>
#include <system_error>

#include "base/files.hpp"
#include "base/log.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace fs = std::filesystem;
namespace log = tolvarine_core::base::log;

struct Binary {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;  // where it lived when it started; a replaced copy reads "<path> (deleted)"
};

std::optional<Binary> identify(const fs::path& binary) {
  struct stat st {};
  if (::stat(binary.c_str(), &st) != 0) return std::nullopt;
  Binary out{st.st_dev, st.st_ino, {}};
  std::error_code ec;
  const auto target = fs::read_symlink(binary, ec);
  out.path = ec ? fs::weakly_canonical(binary, ec).string() : target.string();
  return out;
}

std::optional<pid_t> pid_of(std::string_view name) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size() || value == 0) return std::nullopt;
  if (value > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(value);
}

// Whether the process's real and effective user are ours. Read from its status, not from who owns
// its /proc entry: a process that changed its user is no longer dumpable, and its entry then
// belongs to root whoever runs it.
bool same_user(const fs::path& dir) {
  auto status = tolvarine_core::base::read_file_bounded(dir / "status", 64 * 1024,
                                                        tolvarine_core::base::Links::Follow);
  if (!status) return false;
  const auto at = status->find("\nUid:");
  if (at == std::string::npos) return false;
  std::istringstream fields(status->substr(at + 5, 64));
  unsigned long real = 0;
  unsigned long effective = 0;
  if (!(fields >> real >> effective)) return false;
  return real == ::getuid() && effective == ::getuid();
}

// The value of XDG_RUNTIME_DIR a process started with; none when it had none.
std::optional<std::string> runtime_dir_of(const fs::path& dir) {
  auto environ = tolvarine_core::base::read_file_bounded(dir / "environ", 1 << 20,
                                                         tolvarine_core::base::Links::Follow);
  if (!environ) return std::nullopt;
  constexpr std::string_view kKey = "XDG_RUNTIME_DIR=";
  std::string_view rest(*environ);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.starts_with(kKey)) return std::string(entry.substr(kKey.size()));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// A process of this user whose executable is `ours`: the same file, or the file that was at its
// path before an update replaced it. A process that has ended (a zombie has no executable) is not.
bool runs_binary(const SiblingScan& scan, pid_t pid, const Binary& ours) {
  const fs::path dir = scan.proc / std::to_string(pid);
  if (!same_user(dir)) return false;
  // One that would never have met us at the single-instance socket (another runtime
  // directory: a test, a nested session) is no stale copy of us.
  if (runtime_dir_of(dir) != scan.runtime_env) return false;
  const fs::path exe = dir / "exe";
  struct stat st {};
  if (::stat(exe.c_str(), &st) == 0 && st.st_dev == ours.dev && st.st_ino == ours.ino) return true;
  std::error_code ec;
  const auto target = fs::read_symlink(exe, ec);
  return !ec && !ours.path.empty() && target.string() == ours.path + " (deleted)";
}

std::string id_list(const std::vector<pid_t>& pids) {
  std::string out = "[";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(pids[i]);
  }
  return out + "]";
}

}  // namespace

std::vector<pid_t> find_stale_siblings(const SiblingScan& scan) {
  std::vector<pid_t> out;
  const auto ours = identify(scan.binary);
  if (!ours) {
    log::log("warn: stale-instance scan failed: cannot read " + scan.binary.string());
    return out;
  }
  std::error_code ec;
  fs::directory_iterator it(scan.proc, ec);
  if (ec) {
    log::log("warn: stale-instance scan failed: " + ec.message());
    return out;
  }
  const pid_t self = ::getpid();
  for (const auto& entry : it) {
    const auto pid = pid_of(entry.path().filename().string());
    if (!pid || *pid == self) continue;
    if (runs_binary(scan, *pid, *ours)) out.push_back(*pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<pid_t> terminate_stale_siblings(ShellThreads& threads, const SiblingScan& scan) {
  auto pids = find_stale_siblings(scan);
  if (pids.empty()) return pids;
  log::log("terminating " + std::to_string(pids.size()) + " stale instance(s): " + id_list(pids));
  for (const pid_t pid : pids) ::kill(pid, SIGTERM);
  const auto ours = identify(scan.binary);
  if (!ours) return pids;
  auto started =
      threads.start(kSiblingKillThread, [pids, scan, ours = *ours](const StopSignal& stop) {
        if (!stop.wait_for(scan.grace)) return;
        for (const pid_t pid : pids) {
          // The id may belong to another process by now; only our binary gets the KILL.
          if (!runs_binary(scan, pid, ours)) continue;
          log::log("stale instance " + std::to_string(pid) + " ignored TERM; sending KILL");
          ::kill(pid, SIGKILL);
        }
      });
  if (!started) log::log("error: " + started.error().user_message());
  return pids;
}

}  // namespace tolvarine_desktop::shell
