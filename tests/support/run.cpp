/*
 * Runs a program with its three standard streams on pipes and moves all of them in one poll loop,
 * so neither side can stall on a full pipe. The loop ends when both outputs have closed or the
 * deadline passes; only then is the child waited for and its exit code or signal recorded. Set-up
 * failures come back in `err` with the exit code still -1. The two small helpers look up a program
 * and the source root from the environment.
 */
#include "support/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "support/launcher.hpp"

namespace tolvarine_test {

RunResult run_program(const std::vector<std::string>& argv, const std::string& stdin_bytes,
                      std::chrono::milliseconds timeout) {
  RunResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.err = std::string("run_program: pipe2: ") + std::strerror(errno);
    return result;
  }
  Child child = Child::start({.argv = argv,
                              .fds = {{0, ChildFd::of(in_pipe[0])},
                                      {1, ChildFd::of(out_pipe[1])},
                                      {2, ChildFd::of(err_pipe[1])}}});
  // The parent must drop its copies of the child's ends: while it held a write end open, reading
  // the outputs would never reach end of file and the loop would run to the deadline.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!child) {
    result.err = "run_program: " + child.error();
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  // With SIGPIPE ignored, writing to a child that has closed its stdin returns an error instead of
  // killing the test binary. The setting is process-wide and stays after the call.
  signal(SIGPIPE, SIG_IGN);
  // A blocking write of a large input could hang here while the child is itself blocked on output
  // nobody is reading.
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (stdin_bytes.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_open = true, err_open = true, killed = false;
  char buf[65536];
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The whole group: a helper it started would otherwise hold the output open.
      child.signal(SIGKILL, Child::Reach::Group);
      killed = true;
      break;
    }
    // poll skips negative descriptors, so a stream that is finished is passed as -1 and its
    // revents stay 0.
    pollfd fds[3] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0},
                     {in_fd, POLLOUT, 0}};
    // Waits at most 100 ms at a time, then the deadline is looked at again. An interrupted poll
    // leaves the zeroed revents alone, so that pass does nothing.
    if (poll(fds, 3, static_cast<int>(std::min<long>(left.count(), 100))) < 0 && errno != EINTR)
      break;
    if (fds[0].revents) {
      const ssize_t n = read(out_pipe[0], buf, sizeof buf);
      if (n > 0) result.out.append(buf, static_cast<std::size_t>(n));
      else out_open = false;
    }
    if (fds[1].revents) {
      const ssize_t n = read(err_pipe[0], buf, sizeof buf);
      if (n > 0) result.err.append(buf, static_cast<std::size_t>(n));
      else err_open = false;
    }
    if (in_fd >= 0 && fds[2].revents) {
      const ssize_t n = write(in_fd, stdin_bytes.data() + written, stdin_bytes.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A write error ends the input early without failing the run: a program may exit before
      // reading everything. Closing the pipe is what gives the child its end of file.
      if (n < 0 || written == stdin_bytes.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  const Ended ended = child.wait();
  if (!killed) result.exit_code = ended.code();
  if (killed) result.err += "\nrun_program: killed at the deadline";
  if (ended.signal() != 0 && !killed) {
    result.err += "\nrun_program: ended by signal " + std::to_string(ended.signal());
  }
  return result;
}

bool have_program(const std::string& name) {
  // A name with a slash is tested as a path and PATH is not searched, as a shell would do.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (!dir.empty() && access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string source_dir() {
  const char* s = std::getenv("TOLVARINE_SOURCE_DIR");
  return s != nullptr ? s : ".";
}

}  // namespace tolvarine_test
