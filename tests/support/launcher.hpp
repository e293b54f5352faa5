// The one way tests and benchmarks start a process: a program (argv, environment overrides,
// working dir, where each descriptor goes) or a forked copy of this process running a function;
// and, for a program that reruns itself inside a wrapper, an exec in place.
// Each child leads a process group of its own and is killed when the thread that started it
// ends (PR_SET_PDEATHSIG follows that thread, not the process): a test run that dies leaves
// nothing behind. Start a long-lived child from the thread that owns it.
// A `Child` stops (TERM, then KILL within a bound) and reaps its process when destroyed; one
// thread uses it at a time. Once the child has been reaped its group is left alone, so what it
// handed off on purpose (xclip keeping a selection) lives on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvarine_test {

// Where one of the child's descriptors comes from.
struct ChildFd {
  enum class Kind { Null, Ours, File, SameAs };
  // /dev/null, for reading and writing.
  static ChildFd null() { return {Kind::Null, -1, {}, false}; }
  // A descriptor of ours (close-on-exec or not); `of(1)` passes our standard output on.
  static ChildFd of(int fd) { return {Kind::Ours, fd, {}, false}; }
  // A file opened for writing (created 0600), appended to or truncated.
  static ChildFd file(std::filesystem::path path, bool append = true) {
    return {Kind::File, -1, std::move(path), append};
  }
  // The same as another of the child's descriptors, set first: `{2, same_as(1)}`.
  static ChildFd same_as(int child_fd) { return {Kind::SameAs, child_fd, {}, false}; }

  Kind kind;
  int fd;
  std::filesystem::path path;
  bool append;
};

struct Launch {
  // argv[0] is looked up on our PATH unless it holds a slash.
  std::vector<std::string> argv;
  // Applied to our environment; nothing removes the variable.
  std::map<std::string, std::optional<std::string>> env = {};
  // Empty: ours.
  std::filesystem::path cwd = {};
  // 0, 1 and 2 not named here are /dev/null: a child is silent unless asked. Other descriptors
  // of ours that are not close-on-exec are inherited as they are.
  std::map<int, ChildFd> fds = {};
};

// How a child ended.
struct Ended {
  int status = 0;       // as waitpid reports it
  bool forced = false;  // `stop` had to KILL it
  bool lost = false;    // never started, or reaped elsewhere: how it ended is unknown
  // Its exit code; -1 when a signal ended it or it was lost.
  int code() const;
  // The signal that ended it; 0 when it exited.
  int signal() const;
};

inline constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(5);

class Child {
 public:
  // Whom a signal reaches: the child alone, or its whole group (what it started too).
  enum class Reach { Child, Group };

  // Started once exec succeeded; otherwise `error()` says why (a program that is missing or
  // cannot be executed is told here, not by an exit code).
  static Child start(const Launch& launch);
  // A forked copy of this process that runs `body` and exits with what it returns (1 if it
  // throws). Only for bodies that a forked copy of a threaded process can run: tests that need
  // a second process of their own code (a racing writer, a killed writer, another user).
  static Child fork_run(const std::function<int()>& body);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // stop()

  explicit operator bool() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  // The errno of a failed start (ETXTBSY for a binary that another process still writes).
  int start_errno() const { return errno_; }
  pid_t pid() const { return pid_; }

  // True until it has ended (and then it is reaped).
  bool running();
  // Its end once it ends within `timeout`; nothing while it still runs.
  std::optional<Ended> wait(std::chrono::milliseconds timeout);
  // Blocks until it ends.
  Ended wait();
  // False when it has been reaped or the signal could not be sent.
  bool signal(int sig, Reach reach = Reach::Group) const;
  // TERM to `reach`, then, when it has not ended within `grace`, KILL to its group; reaped
  // either way. Its end (the same end again once it has ended).
  Ended stop(Reach reach = Reach::Group, std::chrono::milliseconds grace = kStopGrace);

 private:
  pid_t pid_ = -1;
  std::optional<Ended> ended_;
  std::string error_;
  int errno_ = 0;
};

// Replaces this process with `argv` (argv[0] found as `start` finds it), keeping its
// environment, descriptors, process group and terminal, so a Ctrl-C still reaches every part
// of a program rerun inside a wrapper. Returns only when that failed, with why.
std::string exec_in_place(const std::vector<std::string>& argv);

}  // namespace tolvarine_test
