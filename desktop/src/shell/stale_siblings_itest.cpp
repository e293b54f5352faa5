#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "settings/app_paths.hpp"
#include "shell/stale_siblings.hpp"
#include "support/launcher.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace fs = std::filesystem;

// Run as a child of these tests, before main: a stale instance that waits for good, ignoring
// TERM when told to, and as another user when told to. It says it is ready by creating a file.
[[maybe_unused]] const int kStaleInstance = [] {
  const char* mode = std::getenv("TVR_SIBLING_CHILD");
  if (mode == nullptr) return 0;
  if (std::strcmp(mode, "ignore-term") == 0) ::signal(SIGTERM, SIG_IGN);
  if (std::strcmp(mode, "other-user") == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    ::_exit(4);
  }
  if (const char* ready = std::getenv("TVR_SIBLING_READY")) {
    ::close(::open(ready, O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
  }
  for (;;) ::pause();
}();

// The runtime directory the children inherit, as the application reads its own.
std::optional<std::string> inherited_runtime() {
  return settings::AppPaths::from_environment().runtime_env;
}

// How a child ended: its signal, or 0 while it runs.
int ended_by(tolvarine_test::Child& child, std::chrono::milliseconds within) {
  const auto ended = child.wait(within);
  if (!ended) return 0;
  return ended->signal() != 0 ? ended->signal() : -1;
}

class StaleSiblings : public ::testing::Test {
 protected:
  StaleSiblings() {
    fs::create_directories(dir_.path() / "ours");
    fs::create_directories(dir_.path() / "other");
    // Where the children say they are ready; one of them may run as another user.
    fs::create_directories(dir_.path() / "ready");
    fs::permissions(dir_.path(), fs::perms(0711));
    fs::permissions(dir_.path() / "ready", fs::perms(0777));
    // A copy of this very test binary stands for the program; a copy of another program under
    // the same file name stands for a namesake that is none of ours.
    fs::copy_file(fs::read_symlink("/proc/self/exe"), ours());
    fs::copy_file("/bin/sleep", dir_.path() / "other" / "tolvarine-desktop");
  }

  fs::path ours() const { return dir_.path() / "ours" / "tolvarine-desktop"; }

  tolvarine_test::Child start_ours(const std::string& mode,
                                   const std::string& extra_env = "TVR_NOTHING=1") {
    const auto ready = dir_.path() / "ready" / std::to_string(++children_);
    auto child = tolvarine_test::Child::start(
        {.argv = {"env", extra_env, "TVR_SIBLING_CHILD=" + mode,
                  "TVR_SIBLING_READY=" + ready.string(), ours().string()}});
    EXPECT_TRUE(child) << child.error();
    EXPECT_TRUE(
        tolvarine_test::wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(30)))
        << mode << " child never got ready";
    return child;
  }

  tolvarine_test::LogCapture log_;
  tolvarine_test::TempDir dir_;
  int children_ = 0;
};

TEST_F(StaleSiblings, OnlyThisUsersCopiesOfThisBinaryAreEndedAndOneThatIgnoresTermIsKilled) {
  auto stubborn = start_ours("ignore-term");
  auto obedient = start_ours("obey");
  auto namesake = tolvarine_test::Child::start(
      {.argv = {(dir_.path() / "other" / "tolvarine-desktop").string(), "600"}});
  // Another runtime directory: an instance that never competed for our socket.
  auto elsewhere = start_ours("obey", "XDG_RUNTIME_DIR=" + (dir_.path() / "run").string());
  tolvarine_test::Child foreign;
  if (::geteuid() == 0) foreign = start_ours("other-user");

  const SiblingScan scan{"/proc", ours(), std::chrono::milliseconds(300), inherited_runtime()};
  std::vector<pid_t> want{stubborn.pid(), obedient.pid()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(find_stale_siblings(scan), want);

  {
    ShellThreads threads;
    EXPECT_EQ(terminate_stale_siblings(threads, scan), want);
    EXPECT_EQ(log_.count("terminating 2 stale instance(s): [" + std::to_string(want[0]) + ", " +
                         std::to_string(want[1]) + "]\n"),
              1u);
    EXPECT_EQ(ended_by(obedient, std::chrono::seconds(10)), SIGTERM);
    EXPECT_EQ(ended_by(stubborn, std::chrono::seconds(10)), SIGKILL);
  }
  EXPECT_EQ(log_.count("stale instance " + std::to_string(stubborn.pid()) +
                       " ignored TERM; sending KILL"),
            1u);
  EXPECT_EQ(log_.count("ignored TERM"), 1u);

  EXPECT_EQ(ended_by(namesake, std::chrono::milliseconds(0)), 0) << "a namesake was signalled";
  namesake.stop(tolvarine_test::Child::Reach::Child);
  EXPECT_EQ(ended_by(elsewhere, std::chrono::milliseconds(0)), 0)
      << "another session's was signalled";
  elsewhere.stop(tolvarine_test::Child::Reach::Child);
  if (foreign) {
    EXPECT_EQ(ended_by(foreign, std::chrono::milliseconds(0)), 0) << "another user's was signalled";
    foreign.signal(SIGKILL, tolvarine_test::Child::Reach::Child);
    foreign.wait();
  }
}

TEST_F(StaleSiblings, WithNoneRunningNothingIsLoggedOrStarted) {
  ShellThreads threads;
  EXPECT_TRUE(terminate_stale_siblings(
                  threads, SiblingScan{"/proc", ours(), kSiblingGrace, inherited_runtime()})
                  .empty());
  EXPECT_EQ(log_.count("stale instance"), 0u);
}

}  // namespace
}  // namespace tolvarine_desktop::shell
