/*
 * Runs a child process that blocks idling and ties its life to a move-only owner. `create` finds
 * the program and builds its arguments before the fork, then waits twice: on a pipe for the result
 * of the exec, and for the settle time to see whether the child stays up. A failure on that path
 * is logged by `unavailable` and yields an empty optional. The owner keeps only the child's pid,
 * where -1 means there is nothing to kill or reap.
 */
#include "web_access/keep_awake.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace tolvarine_desktop::web_access {
namespace {

namespace log = tolvarine_core::base::log;

std::optional<Inhibitor> unavailable(const std::string& why) {
  log::log("keep-awake: systemd-inhibit unavailable (" + why + "); the computer may sleep");
  return std::nullopt;
}

std::string os_text(int err) {
  return std::generic_category().message(err);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program as the search path finds it, looked up here rather than in the child: after a
// fork of a threaded process the child may only make system calls.
std::optional<std::string> find_program(const std::string& program, const std::string& path) {
  if (program.find('/') != std::string::npos) {
    if (is_executable_file(program)) return program;
    return std::nullopt;
  }
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = path.find(':', from);
    // With "/usr/bin:/bin" the first pass finds the colon at 8 and takes "/usr/bin"; the second
    // starts at 9, finds none and takes the rest.
    std::string dir = path.substr(from, colon == std::string::npos ? colon : colon - from);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string::npos) return std::nullopt;
    from = colon + 1;
  }
}

std::string exit_text(int status) {
  if (WIFEXITED(status))
    return "it ended at once with exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "it ended at once on signal " + std::to_string(WTERMSIG(status));
  return "it ended at once";
}

// True when the child ended within the settle time; `status` then holds how, and it is reaped.
bool ended_within_settle(pid_t pid, int& status) {
  // The descriptor turns readable when the process ends, so one poll waits for the exit or the
  // timeout, whichever comes first.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(kInhibitSettle.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    if (ready <= 0) return false;
    return ::waitpid(pid, &status, 0) == pid;
  }
  // A kernel without process descriptors: look again every few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + kInhibitSettle;
  for (;;) {
    // WNOHANG gives 0 while the child still runs, so only its own pid counts as ended.
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::optional<Inhibitor> Inhibitor::create(std::string_view reason, const InhibitOptions& options) {
  std::string search;
  if (options.search_path) {
    search = *options.search_path;
  } else if (const char* env = std::getenv("PATH")) {
    search = env;
  }
  const auto program = find_program(options.program, search);
  if (!program) return unavailable(os_text(ENOENT));

  std::vector<std::string> args = {
      options.program, "--what=idle", "--who=Tolvarine", "--why=" + std::string(reason),
      "--mode=block",  "sleep",       "infinity"};
  // These pointers lead into `args`, which must stay unchanged until the exec.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful one closes it.
  int report[2];
  // Close-on-exec is set at creation, so a program started meanwhile by another thread cannot keep
  // the write end open and stall the read below.
  if (::pipe2(report, O_CLOEXEC) != 0) return unavailable(os_text(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return unavailable(os_text(err));
  }
  if (pid == 0) {
    ::close(report[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the request took hold.
    if (::getppid() != parent) ::_exit(127);
    // Blocked and ignored signals survive an exec, so both are reset here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // A descriptor of 0 to 2 is itself one of the streams and must stay open.
      if (null > 2) ::close(null);
    }
    ::execv(program->c_str(), argv.data());
    const int err = errno;
    [[maybe_unused]] const auto n = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  // The parent's write end is closed by now; otherwise the read would never see the end of the
  // pipe.
  int exec_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A whole int is the errno of a failed exec; a read of 0 bytes means the pipe closed without a
  // report.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return unavailable(os_text(exec_errno));
  }

  int status = 0;
  if (ended_within_settle(pid, status)) return unavailable(exit_text(status));
  return Inhibitor(pid);
}

Inhibitor::Inhibitor(Inhibitor&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Inhibitor& Inhibitor::operator=(Inhibitor&& other) noexcept {
  // Without this check a self-move would kill the child it should keep.
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Inhibitor::~Inhibitor() {
  end();
}

void Inhibitor::end() {
  // kill with -1 would signal every process we may signal, and with 0 our own process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace tolvarine_desktop::web_access
