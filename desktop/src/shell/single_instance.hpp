// One running instance per user. The first launch listens on a Unix socket in a private
// directory of ours inside $XDG_RUNTIME_DIR (a 0700 directory of this user, never a shared
// /tmp path another user could take); a later launch connects, hands over its arguments and
// working directory, and exits 0. Both ends check that the other is a process of the same user
// (SO_PEERCRED), since the arguments carry deep links with account link codes.
//
// Wire format, one exchange per connection (a later launch writes, the instance answers):
//   {"args": ["<argv[0]>", ...], "cwd": "<dir>"}\n      at most 64 KiB
//   ok\n
//
// The listener runs on its own guarded thread and reads up to `kMaxLaunchClients` launches at
// once, each within its own wait, so a few connections that never write cannot hold up a real
// launch; `on_launch` is called on that thread, so it must post window work to the UI thread.
// A socket left by a dead instance is replaced.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/thread.hpp"

namespace tolvarine_desktop::shell {

using tolvarine_core::Result;

inline constexpr std::size_t kMaxLaunchMessage = 64 * 1024;
inline constexpr const char* kSingleInstanceThread = "single-instance";
inline constexpr std::size_t kMaxLaunchClients = 16;
// How long either side waits for the other: a launch must not hang on an instance that stopped
// answering, nor the instance on a client that never writes.
inline constexpr std::chrono::milliseconds kExchangeWait{5'000};

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const SecondLaunch&) const = default;
};
using LaunchHandler = std::function<void(SecondLaunch)>;

// "<identifier with '-' and '.' as '_'>_si.sock".
std::string socket_name(std::string_view app_identifier);
// `dir` (settings::AppPaths::runtime_dir: "$XDG_RUNTIME_DIR/tolvarine" when that is absolute,
// else "/tmp/tolvarine-<uid>") created 0700, and refused unless it is a real directory of this
// user that nobody else can use.
Result<std::filesystem::path> private_runtime_dir(const std::filesystem::path& dir);

class SingleInstance {
 public:
  // The first launch gets its instance (listening); a later one gets none, once the running
  // instance has taken `launch`. Fails when neither can be done (no private directory, a socket
  // that takes no calls and cannot be replaced, an instance that does not take the launch
  // within `wait`). As the instance, `wait` is what each client is given to hand over its launch.
  // The socket goes in `private_runtime_dir(runtime_dir)`.
  static Result<std::unique_ptr<SingleInstance>> acquire(
      const std::filesystem::path& runtime_dir, std::string_view app_identifier,
      SecondLaunch launch, LaunchHandler on_launch, std::chrono::milliseconds wait = kExchangeWait);
  ~SingleInstance();  // stops listening and removes the socket
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socket_path() const { return path_; }

 private:
  SingleInstance(std::filesystem::path path, int listen_fd, int wake_fd, LaunchHandler on_launch,
                 std::chrono::milliseconds wait);
  void serve();

  std::filesystem::path path_;
  ino_t inode_ = 0;  // of the socket we bound, so we never remove another instance's
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd the destructor raises to end the listener
  LaunchHandler on_launch_;
  std::chrono::milliseconds wait_;
  tolvarine_core::base::ThreadHandle thread_;
};

}  // namespace tolvarine_desktop::shell
