#include "platform/tool_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/files.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace tolvarine_desktop::platform {
namespace {

using Clock = std::chrono::steady_clock;

using tolvarine_core::base::Fd;

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return true;
}

// A writer whose reader is gone must see EPIPE, not kill the process; the mask is per thread,
// so other threads keep their own disposition.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &s, &old_);
  }
  ~SigpipeBlock() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    const timespec zero{0, 0};
    while (sigtimedwait(&s, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
};

void record_status(ToolOutcome& out, int status) {
  out.exited = true;
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Appends what the pipe holds now, keeping at most `cap` bytes in `kept` and counting all of
// them in `total`; false at end of file or on a hard error.
bool drain(int fd, std::string& kept, std::size_t cap, std::uint64_t& total) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      total += got;
      const std::size_t room = cap > kept.size() ? cap - kept.size() : 0;
      kept.append(buf, std::min(room, got));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

// Our ends of the pipes must never block: a read or write that waits would outlast the deadline.
bool nonblocking(const Fd& fd) {
  const int flags = fcntl(fd.get(), F_GETFL);
  return flags >= 0 && fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

// The first line of what a tool said on stderr, for an error text.
std::string first_line(const std::string& err) {
  std::string_view s = err;
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r' || s.front() == ' '))
    s.remove_prefix(1);
  s = s.substr(0, s.find_first_of("\r\n"));
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return tolvarine_core::base::utf8_lossy(s.substr(0, 200));
}

}  // namespace

ToolOutcome run_tool(const ToolRun& run) {
  ToolOutcome result;
  if (run.argv.empty()) {
    result.start_errno = EINVAL;
    return result;
  }

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  const auto pipes_ready = [&] {
    if (run.stdin_bytes && !(make_pipe(in_r, in_w) && nonblocking(in_w))) return false;
    if (run.capture_stdout && !(make_pipe(out_r, out_w) && nonblocking(out_r))) return false;
    if (run.stderr_cap > 0 && !(make_pipe(err_r, err_w) && nonblocking(err_r))) return false;
    return true;
  };
  if (!pipes_ready()) {
    result.start_errno = errno;
    return result;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_r)
    posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_w)
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (err_w)
    posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dfl;
  sigemptyset(&none);
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  // Its own process group, so a kill at the deadline also reaches helpers it forked.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(run.argv.size() + 1);
  for (const auto& a : run.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SigpipeBlock sigpipe_guard;
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (rc != 0) {
    result.start_errno = rc;
    return result;
  }
  result.started = true;

  const auto deadline = Clock::now() + run.deadline;
  // glibc 2.36 declares pidfd_open without C linkage, so go through syscall.
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  std::size_t written = 0;
  std::uint64_t err_bytes = 0;
  const std::string empty;
  const std::string& input = run.stdin_bytes ? *run.stdin_bytes : empty;
  if (in_w && input.empty()) in_w.reset();

  for (;;) {
    if (!result.exited) {
      int status = 0;
      const pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid)
        record_status(result, status);
      else if (w < 0 && errno != EINTR)
        break;  // nothing left to reap
    }
    if (result.exited) {
      if (in_w) {
        result.input_failed = true;
        in_w.reset();
      }
      // A child it forked may keep stderr open; what the tool itself wrote is in the pipe now.
      if (err_r) {
        drain(err_r.get(), result.err, run.stderr_cap, err_bytes);
        err_r.reset();
      }
      if (out_r && !run.wait_for_eof) {
        drain(out_r.get(), result.out, run.stdout_cap, result.out_bytes);
        out_r.reset();
      }
      if (!out_r) break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[4];
    nfds_t n = 0;
    int out_idx = -1, err_idx = -1, in_idx = -1;
    if (out_r) {
      out_idx = static_cast<int>(n);
      fds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r) {
      err_idx = static_cast<int>(n);
      fds[n++] = {err_r.get(), POLLIN, 0};
    }
    if (in_w) {
      in_idx = static_cast<int>(n);
      fds[n++] = {in_w.get(), POLLOUT, 0};
    }
    if (!result.exited && pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    // Without a pidfd the exit is noticed by polling every 10 ms.
    const int wait_ms = pidfd || result.exited ? static_cast<int>(left.count())
                                               : static_cast<int>(std::min<long>(left.count(), 10));
    const int pr = poll(fds, n, wait_ms);
    if (pr < 0 && errno != EINTR) {
      result.timed_out = true;  // cannot watch it any more: end it like a hung tool
      break;
    }
    if (pr <= 0) continue;
    if (out_idx >= 0 && fds[out_idx].revents) {
      if (!drain(out_r.get(), result.out, run.stdout_cap, result.out_bytes)) out_r.reset();
    }
    if (err_idx >= 0 && fds[err_idx].revents) {
      if (!drain(err_r.get(), result.err, run.stderr_cap, err_bytes)) err_r.reset();
    }
    if (in_idx >= 0 && fds[in_idx].revents) {
      if (fds[in_idx].revents & (POLLERR | POLLHUP)) {
        result.input_failed = true;
        in_w.reset();
      } else {
        const ssize_t wn = write(in_w.get(), input.data() + written, input.size() - written);
        if (wn > 0) {
          written += static_cast<std::size_t>(wn);
          if (written == input.size()) in_w.reset();
        } else if (wn < 0 && errno != EAGAIN && errno != EINTR) {
          result.input_failed = true;
          in_w.reset();
        }
      }
    }
  }

  if (result.timed_out || !result.exited) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    if (!result.exited) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      // A death by our own kill is not an exit of the tool's choosing.
      result.exited = false;
      result.exit_code = -1;
    }
  }
  result.truncated = result.out_bytes > result.out.size();
  return result;
}

Result<void> tool_result(const ToolRun& run, const ToolOutcome& out) {
  using tolvarine_core::Case;
  using tolvarine_core::Error;
  using tolvarine_core::fail;
  namespace error = tolvarine_core::error;
  const std::string tool = run.argv.empty() ? std::string("the tool") : run.argv.front();
  if (!out.started) {
    if (out.start_errno == ENOENT) return fail(Case::Platform, tool + " is not installed");
    return fail(Case::Platform, tool + " could not be started: " + std::strerror(out.start_errno));
  }
  if (out.timed_out)
    return fail(
        Error::io(error::IoError::of(error::IoKind::TimedOut, tool + " did not finish in time")));
  if (!out.exited || out.exit_code != 0) {
    const std::string said = first_line(out.err);
    return fail(Case::Platform, said.empty() ? tool + " failed" : tool + " failed: " + said);
  }
  if (out.input_failed) return fail(Case::Platform, tool + " did not take its input");
  if (out.truncated) return fail(Error::too_large(out.out_bytes, run.stdout_cap));
  return {};
}

}  // namespace tolvarine_desktop::platform
