#include "support/launcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>

#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tolvarine_test {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie that only waits for its new parent to reap it.
bool dead(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.size() > close + 2 &&
                          stat[close + 2] == 'Z');
}

// One line from `fd`, waiting for it up to 10 s.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (line.empty() || line.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0 || ::read(fd, &c, 1) != 1) break;
    line.push_back(c);
  }
  return line;
}

TEST(Launcher, TheChildGetsItsArgumentsEnvironmentDirectoryAndDescriptors) {
  TempDir dir;
  const auto out = dir.path() / "out.txt";
  ::setenv("TVR_LAUNCHER_DROPPED", "ours", 1);
  Child child = Child::start(
      {.argv = {"sh", "-c",
                "printf '%s|%s|%s|%s\\n' \"$1\" \"$TVR_LAUNCHER_SET\" "
                "\"${TVR_LAUNCHER_DROPPED-unset}\" \"$(pwd)\"; echo to-stderr >&2; exit 3",
                "sh", "first argument"},
       .env = {{"TVR_LAUNCHER_SET", "theirs"}, {"TVR_LAUNCHER_DROPPED", std::nullopt}},
       .cwd = dir.path(),
       .fds = {{1, ChildFd::file(out, false)}, {2, ChildFd::same_as(1)}}});
  ::unsetenv("TVR_LAUNCHER_DROPPED");
  ASSERT_TRUE(child) << child.error();
  const Ended ended = child.wait();
  EXPECT_EQ(ended.code(), 3);
  EXPECT_EQ(ended.signal(), 0);
  EXPECT_EQ(read_file(out), "first argument|theirs|unset|" +
                                std::filesystem::canonical(dir.path()).string() + "\nto-stderr\n");
}

TEST(Launcher, AStartThatFailsIsToldWithItsReason) {
  TempDir dir;
  write_file(dir.path() / "not-executable", "#!/bin/sh\n");
  const struct {
    Launch launch;
    int errno_value;
  } cases[] = {
      {{.argv = {"tvr-no-such-program"}}, ENOENT},
      {{.argv = {(dir.path() / "not-executable").string()}}, EACCES},
      {{.argv = {"true"}, .cwd = dir.path() / "missing"}, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.launch.argv[0]);
    Child child = Child::start(c.launch);
    EXPECT_FALSE(child);
    EXPECT_EQ(child.start_errno(), c.errno_value) << child.error();
    EXPECT_FALSE(child.error().empty());
    EXPECT_EQ(child.wait().code(), -1) << "a child that never ran must not read as a success";
  }
}

// A child that ignores TERM, with a helper of its own that ignores it too: the stop's KILL
// reaches both within its bound.
TEST(Launcher, StopKillsAChildThatIgnoresTermAndItsGroup) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Child child = Child::start(
      {.argv = {"sh", "-c", "trap '' TERM; sleep 1000 & echo $!; wait"},
       .fds = {{1, ChildFd::of(p[1])}}});
  ::close(p[1]);
  ASSERT_TRUE(child) << child.error();
  const std::string helper = read_line(p[0]);
  ::close(p[0]);
  ASSERT_FALSE(helper.empty()) << "the helper never started";
  const Ended ended = child.stop(Child::Reach::Group, 200ms);
  EXPECT_TRUE(ended.forced);
  EXPECT_EQ(ended.signal(), SIGKILL);
  EXPECT_TRUE(wait_until([&] { return dead(std::stoi(helper)); }));
}

// run_program's deadline ends a program that hangs, and what it started with it (a helper that
// kept the output open would otherwise hold run_program past its deadline).
TEST(Launcher, ADeadlineKillsAHungProgramAndItsGroup) {
  const RunResult r = run_program({"sh", "-c", "sleep 1000 & echo $!; wait"}, {}, 2s);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_NE(r.err.find("killed at the deadline"), std::string::npos) << r.err;
  ASSERT_FALSE(r.out.empty()) << "the helper never started";
  EXPECT_TRUE(wait_until([&] { return dead(std::stoi(r.out)); }));
}

// A test process killed outright takes its children with it.
TEST(Launcher, AChildDiesWithTheProcessThatStartedIt) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Child parent = Child::fork_run([&] {
    Child sleeper = Child::start({.argv = {"sleep", "1000"}});
    if (!sleeper) return 1;
    const std::string line = std::to_string(sleeper.pid()) + "\n";
    if (::write(p[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    for (;;) ::pause();
  });
  ::close(p[1]);
  ASSERT_TRUE(parent) << parent.error();
  const std::string sleeper = read_line(p[0]);
  ::close(p[0]);
  ASSERT_FALSE(sleeper.empty()) << "the intermediate process did not start its child";
  ASSERT_TRUE(parent.signal(SIGKILL, Child::Reach::Child));
  EXPECT_EQ(parent.wait().signal(), SIGKILL);
  EXPECT_TRUE(wait_until([&] { return dead(std::stoi(sleeper)); }));
}

// A program that reruns itself inside a wrapper becomes the wrapper, or learns why it could not.
TEST(Launcher, AnExecInPlaceBecomesTheProgramOrTellsWhyNot) {
  Child replaced = Child::fork_run([] {
    static_cast<void>(exec_in_place({"sh", "-c", "exit 7"}));
    return 1;
  });
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced.wait().code(), 7);

  TempDir dir;
  write_file(dir.path() / "not-executable", "#!/bin/sh\n");
  EXPECT_NE(exec_in_place({"tvr-no-such-program"}).find("not found"), std::string::npos);
  EXPECT_NE(exec_in_place({(dir.path() / "not-executable").string()}).find(std::strerror(EACCES)),
            std::string::npos);
  EXPECT_FALSE(exec_in_place({}).empty());
}

}  // namespace
}  // namespace tolvarine_test
