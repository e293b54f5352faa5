#include "support/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/wait.hpp"

extern char** environ;

namespace tolvarine_test {

namespace {

// `name` as execvp would find it on our PATH; empty when it is nowhere.
std::string resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::vector<std::string> environment(const Launch& launch) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos && launch.env.count(kv.substr(0, eq)) != 0) continue;
    out.push_back(kv);
  }
  for (const auto& [k, v] : launch.env) {
    if (v) out.push_back(k + "=" + *v);
  }
  return out;
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The child's side between fork and exec: async-signal-safe calls only (another thread of the
// parent may have held the allocator's lock at the fork).
void become_child(pid_t parent) {
  // A test run that is killed must not leave its children behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent went before the line above
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);  // run_program ignores it in the test process
}

// Tells the parent why exec failed, then ends.
[[noreturn]] void fail_child(int report) {
  const int e = errno;
  if (::write(report, &e, sizeof e) != static_cast<ssize_t>(sizeof e)) ::_exit(126);
  ::_exit(127);
}

}  // namespace

int Ended::code() const {
  return !lost && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
int Ended::signal() const {
  return !lost && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

Child Child::start(const Launch& launch) {
  Child child;
  if (launch.argv.empty()) {
    child.error_ = "launch: no program";
    child.errno_ = EINVAL;
    return child;
  }
  const std::string exe = resolve(launch.argv[0]);
  if (exe.empty()) {
    child.error_ = "launch " + launch.argv[0] + ": not found on PATH";
    child.errno_ = ENOENT;
    return child;
  }
  // Everything the child needs is built here, before the fork.
  const std::vector<std::string> env =
      launch.env.empty() ? std::vector<std::string>{} : environment(launch);
  std::vector<char*> argp = pointers(launch.argv);
  std::vector<char*> envp = pointers(env);
  char* const* child_env = launch.env.empty() ? environ : envp.data();
  std::map<int, ChildFd> fds = launch.fds;
  for (int std_fd : {0, 1, 2}) fds.emplace(std_fd, ChildFd::null());
  const int top = fds.rbegin()->first;  // temporaries go above every target
  std::vector<int> temp(fds.size(), -1);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    child.errno_ = errno;
    child.error_ = std::string("launch: pipe2: ") + std::strerror(errno);
    return child;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    become_child(parent);
    // The report pipe and every source first go above the targets, so no target overwrites
    // a source that another target still needs.
    const int out = ::fcntl(report[1], F_DUPFD_CLOEXEC, top + 1);
    if (out < 0) fail_child(report[1]);
    std::size_t i = 0;
    for (const auto& [target, from] : fds) {
      int fd = -1;
      switch (from.kind) {
        case ChildFd::Kind::Null:
          fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
          break;
        case ChildFd::Kind::Ours:
          fd = from.fd;
          break;
        case ChildFd::Kind::File:
          fd = ::open(from.path.c_str(),
                      O_WRONLY | O_CREAT | O_CLOEXEC | (from.append ? O_APPEND : O_TRUNC), 0600);
          break;
        case ChildFd::Kind::SameAs:
          break;
      }
      if (from.kind != ChildFd::Kind::SameAs) {
        if (fd < 0) fail_child(out);
        temp[i] = ::fcntl(fd, F_DUPFD_CLOEXEC, top + 1);
        if (temp[i] < 0) fail_child(out);
      }
      ++i;
    }
    i = 0;
    for (const auto& [target, from] : fds) {
      if (from.kind != ChildFd::Kind::SameAs && ::dup2(temp[i], target) < 0) fail_child(out);
      ++i;
    }
    for (const auto& [target, from] : fds) {
      if (from.kind == ChildFd::Kind::SameAs && ::dup2(from.fd, target) < 0) fail_child(out);
    }
    if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) fail_child(out);
    ::execve(exe.c_str(), argp.data(), child_env);
    fail_child(out);
  }
  ::close(report[1]);
  if (pid < 0) {
    child.errno_ = errno;
    child.error_ = std::string("launch: fork: ") + std::strerror(errno);
    ::close(report[0]);
    return child;
  }
  // The report pipe closes at exec (nothing read) or carries the errno of the step that failed.
  int failed = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &failed, sizeof failed);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n != 0) {
    ::waitpid(pid, nullptr, 0);
    child.errno_ = n == static_cast<ssize_t>(sizeof failed) ? failed : EIO;
    child.error_ = "launch " + launch.argv[0] + ": " + std::strerror(child.errno_);
    return child;
  }
  child.pid_ = pid;
  return child;
}

Child Child::fork_run(const std::function<int()>& body) {
  Child child;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    become_child(parent);
    int code = 1;
    try {
      code = body();
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  if (pid < 0) {
    child.errno_ = errno;
    child.error_ = std::string("fork: ") + std::strerror(errno);
    return child;
  }
  // Set here too, so the group exists before the parent can signal it.
  ::setpgid(pid, pid);
  child.pid_ = pid;
  return child;
}

std::string exec_in_place(const std::vector<std::string>& argv) {
  if (argv.empty()) return "exec: no program";
  const std::string exe = resolve(argv[0]);
  if (exe.empty()) return "exec " + argv[0] + ": not found on PATH";
  std::vector<char*> argp = pointers(argv);
  ::execv(exe.c_str(), argp.data());
  return "exec " + argv[0] + ": " + std::strerror(errno);
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      ended_(other.ended_),
      error_(std::move(other.error_)),
      errno_(other.errno_) {
  other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) stop();
    pid_ = other.pid_;
    ended_ = other.ended_;
    error_ = std::move(other.error_);
    errno_ = other.errno_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) stop();
}

bool Child::running() {
  return pid_ > 0 && !wait(std::chrono::milliseconds(0));
}

std::optional<Ended> Child::wait(std::chrono::milliseconds timeout) {
  if (ended_ || pid_ <= 0) return ended_;
  int status = 0;
  pid_t w = 0;
  const bool ended = wait_until(
      [&] {
        do {
          w = ::waitpid(pid_, &status, WNOHANG);
        } while (w < 0 && errno == EINTR);
        return w != 0;
      },
      timeout, std::chrono::milliseconds(10));
  if (ended) ended_ = Ended{status, false, w < 0};
  return ended_;
}

Ended Child::wait() {
  if (ended_ || pid_ <= 0) return ended_.value_or(Ended{0, false, true});  // never started
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid_, &status, 0);
  } while (w < 0 && errno == EINTR);
  ended_ = Ended{status, false, w < 0};
  return *ended_;
}

bool Child::signal(int sig, Reach reach) const {
  if (pid_ <= 0 || ended_) return false;
  // A child that has ended but is not reaped yet still holds its pid and its group.
  return ::kill(reach == Reach::Group ? -pid_ : pid_, sig) == 0 ||
         (reach == Reach::Group && ::kill(pid_, sig) == 0);
}

Ended Child::stop(Reach reach, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return ended_.value_or(Ended{0, false, true});  // never started
  if (ended_) return *ended_;
  signal(SIGTERM, reach);
  if (const auto ended = wait(grace)) return *ended;
  signal(SIGKILL, Reach::Group);
  Ended ended = wait();
  ended.forced = true;
  ended_ = ended;
  return ended;
}

}  // namespace tolvarine_test
