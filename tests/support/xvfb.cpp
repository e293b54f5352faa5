#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/run.hpp"
#include "support/wait.hpp"

namespace tolvarine_test {

std::unique_ptr<Xvfb> Xvfb::start() {
  if (!have_program("Xvfb")) return nullptr;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return nullptr;
  const pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return nullptr;
  }
  if (pid == 0) {
    dup2(p[1], 3);  // dup2 clears close-on-exec
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // A test run that is killed must not leave the server behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setpgid(0, 0);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0",
           "1024x768x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[1]);
  // Xvfb writes the display number once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pf{p[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&pf, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (read(p[0], &c, 1) != 1) break;
    number.push_back(c);
  }
  close(p[0]);
  if (number.empty() || number.back() != '\n') {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return nullptr;
  }
  number.pop_back();
  return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number));
}

Xvfb::~Xvfb() {
  kill(pid_, SIGTERM);
  const bool gone = wait_until(
      [&] {
        const pid_t w = waitpid(pid_, nullptr, WNOHANG);
        return w == pid_ || (w < 0 && errno != EINTR);
      },
      std::chrono::seconds(5));
  if (!gone) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace tolvarine_test
