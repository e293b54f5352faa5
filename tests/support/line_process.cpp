#include "support/line_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/wait.hpp"

extern char** environ;

namespace tolvarine_test {

namespace {

void close_pair(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

std::unique_ptr<LineProcess> LineProcess::start(const std::vector<std::string>& argv,
                                                const std::filesystem::path& stderr_file,
                                                std::string& error) {
  // Socket pairs, not pipes: a write to a program that has ended fails with EPIPE
  // (MSG_NOSIGNAL) instead of a SIGPIPE that would end the test binary.
  int in[2], out[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    error = std::string("socketpair: ") + std::strerror(errno);
    return nullptr;
  }
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
    error = std::string("socketpair: ") + std::strerror(errno);
    close_pair(in);
    return nullptr;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[1], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // posix_spawn, not fork: a forked child of a many-threaded test could block for good on an
  // allocator lock another thread held at the fork.
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(in[1]);
  close(out[1]);
  if (spawned != 0) {
    error = "spawn " + argv[0] + ": " + std::strerror(spawned);
    close(in[0]);
    close(out[0]);
    return nullptr;
  }
  return std::unique_ptr<LineProcess>(new LineProcess(pid, in[0], out[0]));
}

LineProcess::~LineProcess() {
  if (!status_) finish(std::chrono::seconds(10));
  if (out_ >= 0) close(out_);
}

std::optional<std::string> LineProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pf{out_, POLLIN, 0};
    const int ready = poll(&pf, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(out_);
      out_ = -1;
      return std::nullopt;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> LineProcess::request(const std::string& line,
                                                std::chrono::milliseconds timeout) {
  if (in_ < 0) return std::nullopt;
  const std::string framed = line + "\n";
  std::size_t sent = 0;
  while (sent < framed.size()) {
    const ssize_t n = send(in_, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  return read_line(timeout);
}

void LineProcess::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int LineProcess::finish(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  close_input();
  int raw = 0;
  const bool ended = wait_until(
      [&] {
        const pid_t w = waitpid(pid_, &raw, WNOHANG);
        return w == pid_ || (w < 0 && errno != EINTR);
      },
      timeout, std::chrono::milliseconds(20));
  if (!ended) {
    kill_group();
    status_ = -1;
    return -1;
  }
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return *status_;
}

void LineProcess::kill_group() {
  kill(-pid_, SIGTERM);
  int raw = 0;
  const bool gone = wait_until(
      [&] {
        const pid_t w = waitpid(pid_, &raw, WNOHANG);
        return w == pid_ || (w < 0 && errno != EINTR);
      },
      std::chrono::seconds(5), std::chrono::milliseconds(20));
  if (!gone) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace tolvarine_test
