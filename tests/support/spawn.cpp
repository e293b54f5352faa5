#include "support/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/wait.hpp"

namespace tolvarine_test {

pid_t spawn_server(const std::vector<std::string>& argv, int fd3) {
  // Built before fork: the child of a threaded test binary must not allocate.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (fd3 != -1) dup2(fd3, 3);  // dup2 clears close-on-exec
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  // A test run that is killed must not leave the server behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  setpgid(0, 0);
  execvp(args[0], args.data());
  _exit(127);
}

void stop_server(pid_t pid, bool whole_group) {
  const pid_t target = whole_group ? -pid : pid;
  kill(target, SIGTERM);
  const bool gone = wait_until(
      [&] {
        const pid_t w = waitpid(pid, nullptr, WNOHANG);
        return w == pid || (w < 0 && errno != EINTR);
      },
      std::chrono::seconds(5));
  if (!gone) {
    kill(target, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace tolvarine_test
