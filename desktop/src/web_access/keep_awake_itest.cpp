// The keep-awake inhibitor against real programs on its search path: none there, one that ends
// at once (as systemd-inhibit does without a system bus), and a stand-in that records how it was
// started and runs until it is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "web_access/keep_awake.hpp"

namespace tolvarine_desktop::web_access {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::read_file;
using tolvarine_test::write_file;

// Records its arguments beside itself, then becomes a process that runs until it is killed.
constexpr const char* kHolder = R"(#!/bin/sh
printf '%s\n' "$@" > "$0.args.tmp" && mv "$0.args.tmp" "$0.args"
exec sleep infinity
)";
// The holder without what it inherited beyond its streams: the dying test's report pipe among
// them, which a child left running by a fault would otherwise keep open.
constexpr const char* kBareHolder = R"(#!/usr/bin/python3
import os
os.closerange(3, 65536)
os.execvp("sleep", ["sleep", "infinity"])
)";
// Says why it cannot take a lock and ends, as the real tool does without a system bus.
constexpr const char* kQuitter = R"(#!/bin/sh
echo $$ > "$0.pid"
echo "Failed to connect to bus: No such file or directory" >&2
exit 1
)";

void install(const fs::path& dir, const char* script) {
  const auto path = dir / std::string(kInhibitProgram);
  write_file(path, script);
  fs::permissions(path, fs::perms::owner_all);
}

bool process_exists(pid_t pid) {
  return fs::exists("/proc/" + std::to_string(pid));
}

// Gone, or dead and waiting for a parent that never reaps (the container's first process).
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class KeepAwakeTest : public ::testing::Test {
 protected:
  InhibitOptions on_path() const {
    return InhibitOptions{std::string(kInhibitProgram), bin_.path().string()};
  }

  tolvarine_test::LogCapture log_;
  tolvarine_test::TempDir bin_;
};

TEST_F(KeepAwakeTest, AToolThatIsMissingOrEndsAtOnceHoldsNothingAndLeavesNoChild) {
  struct Case {
    const char* name;
    const char* script;  // none: nothing on the path
    const char* why;
  } cases[] = {
      {"missing", nullptr, "No such file or directory"},
      {"ends at once", kQuitter, "it ended at once with exit code 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tolvarine_test::TempDir dir;
    if (c.script) install(dir.path(), c.script);
    const auto mark = log_.mark();
    const auto held = Inhibitor::create(
        "Web Access is on", InhibitOptions{std::string(kInhibitProgram), dir.path().string()});
    EXPECT_FALSE(held.has_value());
    EXPECT_NE(log_.since(mark).find(std::string("keep-awake: systemd-inhibit unavailable (") +
                                    c.why + "); the computer may sleep"),
              std::string::npos)
        << log_.since(mark);
    if (c.script) {
      // Reaped before the answer: no dead child waits for a parent that has moved on.
      const auto pid = static_cast<pid_t>(std::stol(read_file(dir.path() / "systemd-inhibit.pid")));
      EXPECT_FALSE(process_exists(pid));
    }
  }
}

TEST_F(KeepAwakeTest, TheToolHoldsAnIdleLockWithNothingOnItsStreamsUntilTheInhibitorGoes) {
  install(bin_.path(), kHolder);
  auto held = Inhibitor::create("Web Access is on", on_path());
  ASSERT_TRUE(held.has_value()) << log_.text();
  const pid_t pid = held->pid();
  const auto args = bin_.path() / "systemd-inhibit.args";
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return fs::exists(args); }));
  EXPECT_EQ(lines_of(read_file(args)),
            (std::vector<std::string>{"--what=idle", "--who=Tolvarine", "--why=Web Access is on",
                                      "--mode=block", "sleep", "infinity"}));
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)),
              "/dev/null")
        << "fd " << fd;
  }
  EXPECT_EQ(log_.count("keep-awake:"), 0u);

  // Moving hands the one child on; only the last holder ends it, and reaps it.
  Inhibitor moved = std::move(*held);
  held.reset();
  EXPECT_TRUE(process_exists(pid));
  { Inhibitor gone = std::move(moved); }
  EXPECT_FALSE(process_exists(pid));
}

TEST(KeepAwakeDeathTest, TheToolDiesWithAnApplicationThatEndsWithoutCleaningUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying process is a fresh run of this test; it names the child after its parent, us.
  const auto pid_file = [](pid_t parent) {
    return fs::temp_directory_path() / ("tvr-keep-awake-" + std::to_string(parent) + ".pid");
  };
  fs::remove(pid_file(::getpid()));
  EXPECT_EXIT(
      {
        const auto bin =
            fs::temp_directory_path() / ("tvr-keep-awake-bin-" + std::to_string(::getpid()));
        fs::create_directories(bin);
        install(bin, kBareHolder);
        auto held = Inhibitor::create("Web Access is on",
                                      InhibitOptions{std::string(kInhibitProgram), bin.string()});
        fs::remove_all(bin);
        std::ofstream(pid_file(::getppid())) << (held ? held->pid() : 0);
        std::fflush(nullptr);
        ::_exit(held ? 0 : 1);  // no destructor runs: nothing of ours ends the inhibitor
      },
      ::testing::ExitedWithCode(0), "");
  ASSERT_TRUE(fs::exists(pid_file(::getpid())));
  const auto pid = static_cast<pid_t>(std::stol(read_file(pid_file(::getpid()))));
  fs::remove(pid_file(::getpid()));
  ASSERT_GT(pid, 0);
  const bool ended = tolvarine_test::wait_until([&] { return process_ended(pid); });
  if (!ended) ::kill(pid, SIGKILL);
  EXPECT_TRUE(ended) << "the keep-awake child outlived the application";
}

}  // namespace
}  // namespace tolvarine_desktop::web_access
