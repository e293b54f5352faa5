#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>

#include "settings/app_paths.hpp"
#include "shell/single_instance.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::shell {
namespace {

// Run as a child of these tests, before main: another user knocking on the instance's socket.
// Exit 0: the instance took the launch; 3: it hung up; 2: no connection; 4: could not drop root.
[[maybe_unused]] const int kForeignLaunch = [] {
  const char* path = std::getenv("TVR_SI_FOREIGN");
  if (path == nullptr) return 0;
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(4);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(2);
  const char line[] = "{\"args\": [\"tolvarine://link?code=stolen\"], \"cwd\": \"/\"}\n";
  // The instance may hang up on us before we write: that is the refusal too, not a SIGPIPE.
  if (::send(fd, line, sizeof(line) - 1, MSG_NOSIGNAL) < 0) ::_exit(3);
  char reply[8];
  ::_exit(::read(fd, reply, sizeof(reply)) > 0 ? 0 : 3);
}();

constexpr std::string_view kId = "app.tolvarine.desktop";

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Where the application would put it with XDG_RUNTIME_DIR at `runtime_`.
  std::filesystem::path runtime_dir() const {
    return settings::AppPaths::below_home(home_.home(), runtime_.path().string()).runtime_dir;
  }

  LaunchHandler recorder() {
    return [this](SecondLaunch launch) {
      std::lock_guard lock(mu_);
      launches_.push_back(std::move(launch));
    };
  }
  std::vector<SecondLaunch> launches() {
    std::lock_guard lock(mu_);
    return launches_;
  }
  std::filesystem::path socket() const {
    return runtime_.path() / "tolvarine" / "app_tolvarine_desktop_si.sock";
  }
  // A connection to the instance's socket (blocking unless told), or -1 with errno.
  int connect_raw(bool nonblocking = false) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket().c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    return fd;
  }

  tolvarine_test::LogCapture log_;
  tolvarine_test::TempHome home_;
  tolvarine_test::TempDir runtime_;
  std::mutex mu_;
  std::vector<SecondLaunch> launches_;
};

TEST(SingleInstanceName, IsTheIdentifierWithItsSeparatorsReplaced) {
  EXPECT_EQ(socket_name("app.tolvarine.desktop"), "app_tolvarine_desktop_si.sock");
  EXPECT_EQ(socket_name("one-two.three"), "one_two_three_si.sock");
}

TEST_F(SingleInstanceTest, ALaterLaunchHandsItsArgumentsToTheFirstAndEnds) {
  auto first =
      SingleInstance::acquire(runtime_dir(), kId, {{"/usr/bin/tolvarine"}, "/"}, recorder());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->socket_path(), socket());
  EXPECT_EQ(tolvarine_test::mode_bits(socket().parent_path()), 0700u);

  const SecondLaunch later{{"/usr/bin/tolvarine", "tolvarine://link?code=Q1", "caf\xc3\xa9"},
                           "/home/u"};
  bool called_later = false;
  auto second = SingleInstance::acquire(runtime_dir(), kId, later,
                                        [&](SecondLaunch) { called_later = true; });
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second) << "a later launch must not become an instance";
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return launches().size() == 1; }));
  EXPECT_EQ(launches()[0], later);

  // The instance goes on listening for the launches after that.
  auto third = SingleInstance::acquire(runtime_dir(), kId, {{"x"}, "/tmp"}, {});
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return launches().size() == 2; }));
  EXPECT_FALSE(called_later);

  // Once it ends, its socket goes and the next launch is the instance.
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(socket()));
  auto next = SingleInstance::acquire(runtime_dir(), kId, {{"y"}, "/"}, recorder());
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next);
}

TEST_F(SingleInstanceTest, ASocketLeftByADeadInstanceIsTakenOver) {
  std::filesystem::create_directories(socket().parent_path());
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket().c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);  // bound, never listening: what a crashed instance leaves
  }
  auto first = SingleInstance::acquire(runtime_dir(), kId, {{"a"}, "/"}, recorder());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  auto second = SingleInstance::acquire(runtime_dir(), kId, {{"b"}, "/"}, {});
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return launches().size() == 1; }));
}

TEST_F(SingleInstanceTest, TheDirectoryIsMadePrivateAndALinkInItsPlaceIsRefused) {
  const auto dir = runtime_.path() / "tolvarine";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  {
    auto first = SingleInstance::acquire(runtime_dir(), kId, {{"a"}, "/"}, {});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(tolvarine_test::mode_bits(dir), 0700u);
  }
  std::filesystem::remove_all(dir);
  tolvarine_test::TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), dir);
  auto refused = SingleInstance::acquire(runtime_dir(), kId, {{"a"}, "/"}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST_F(SingleInstanceTest, AMessageTooLongOrUnreadableIsDroppedAndTheInstanceGoesOn) {
  auto first = SingleInstance::acquire(runtime_dir(), kId, {{"a"}, "/"}, recorder());
  ASSERT_TRUE(first && *first);
  for (const std::string& bytes :
       {std::string(kMaxLaunchMessage + 10, 'x'), std::string("[1, 2]\n"),
        std::string("{\"args\": [1], \"cwd\": \"/\"}\n")}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket().c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    // The instance may hang up before it has read it all.
    static_cast<void>(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    char reply[8];
    EXPECT_LE(::read(fd, reply, sizeof(reply)), 0) << "answered: " << bytes.substr(0, 20);
    ::close(fd);
  }
  auto later = SingleInstance::acquire(runtime_dir(), kId, {{"b"}, "/"}, {});
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return launches().size() == 1; }));
  EXPECT_EQ(launches()[0].args, std::vector<std::string>{"b"});
}

// Connections of this user that never write used to be served one after another, each for its
// whole wait, so that a real launch behind them failed and its link came much later.
TEST_F(SingleInstanceTest, SilentConnectionsDoNotHoldUpARealLaunch) {
  // The instance waits long for each client, so the silent ones stay open for the whole test.
  auto first = SingleInstance::acquire(runtime_dir(), kId, {{"a"}, "/"}, recorder(),
                                       std::chrono::minutes(10));
  ASSERT_TRUE(first && *first);
  std::vector<int> silent;
  for (int i = 0; i < 10; ++i) {
    const int fd = connect_raw();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    silent.push_back(fd);
  }

  const SecondLaunch link{{"/usr/bin/tolvarine", "tolvarine://link?code=Q7"}, "/"};
  auto later = std::async(std::launch::async,
                          [&] { return SingleInstance::acquire(runtime_dir(), kId, link, {}); });
  const bool arrived =
      tolvarine_test::wait_until([&] { return launches().size() == 1; }, std::chrono::seconds(60));
  EXPECT_TRUE(arrived) << "the launch did not get past the silent connections";
  if (arrived) {
    EXPECT_EQ(launches()[0], link);
    for (const int fd : silent) {
      char byte = 0;
      EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1) << "a silent connection was closed";
      EXPECT_EQ(errno, EAGAIN);
    }
  }
  // Closing them lets a listener that serves one at a time reach the launch too.
  for (const int fd : silent) ::close(fd);
  auto handed = later.get();
  if (arrived) {
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_FALSE(*handed);
  }
}

// An instance whose queue is full and which never takes a call: the launch gives up within its
// wait instead of hanging in connect.
TEST_F(SingleInstanceTest, ALaunchGivesUpOnAnInstanceThatTakesNoCalls) {
  std::filesystem::create_directories(socket().parent_path());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket().c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    const int fd = connect_raw(true);
    if (fd < 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_LT(queued.size(), 64u) << "the queue never filled";

  auto later = std::async(std::launch::async, [dir = runtime_dir()] {
    return SingleInstance::acquire(dir, kId, {{"b"}, "/"}, {},
                                   std::chrono::milliseconds(300));
  });
  const bool ended = later.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the launch hung on a full queue";
  // Gone, the listener frees a connect still waiting on it.
  ::close(listener);
  for (const int fd : queued) ::close(fd);
  auto outcome = later.get();
  if (ended) {
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().user_message().find("did not take this launch"), std::string::npos)
        << outcome.error();
  }
}

TEST_F(SingleInstanceTest, ALaunchOfAnotherUserIsRefusedEvenWhenItCanReachTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process of another user";
  auto first = SingleInstance::acquire(runtime_dir(), kId, {{"a"}, "/"}, recorder());
  ASSERT_TRUE(first && *first);
  // Open every door, so that only the check of who is calling stands in the way.
  for (const auto& p : {runtime_.path(), socket().parent_path()}) {
    std::filesystem::permissions(p, std::filesystem::perms(0755));
  }
  std::filesystem::permissions(socket(), std::filesystem::perms(0777));

  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  const auto run = tolvarine_test::run_program(
      {"env", "TVR_SI_FOREIGN=" + socket().string(), self.string()}, {}, std::chrono::seconds(20));
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_TRUE(launches().empty());
  EXPECT_EQ(log_.count("refused a launch of another user"), 1u);
}

}  // namespace
}  // namespace tolvarine_desktop::shell
