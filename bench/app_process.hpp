// Running the application binary from a benchmark: its environment, a quiet start, a stop and
// its automation socket.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strict_json.hpp"
#include "platform/gui/gtk_screen.hpp"
#include "support/launcher.hpp"

namespace tolvarine_bench {

using Env = std::map<std::string, std::optional<std::string>>;

// The overrides for the application's environment: `overrides`, and never Wayland, so the X
// display is used.
inline Env environment(const std::map<std::string, std::string>& overrides) {
  Env env = {{"WAYLAND_DISPLAY", std::nullopt}};
  for (const auto& [k, v] : overrides) env[k] = v;
  return env;
}

// Starts `argv` with its output thrown away; check the handle for a failed start.
inline tolvarine_test::Child spawn(const std::vector<std::string>& argv, const Env& env) {
  return tolvarine_test::Child::start({.argv = argv, .env = env});
}

// Reruns this benchmark (`argc`, `argv` as main got them) inside `wrapper`, in its place.
// Returns only when that failed, with the exit code to end with.
inline int rerun_inside(const std::string& wrapper, int argc, char** argv) {
  std::vector<std::string> args = {wrapper};
  args.insert(args.end(), argv, argv + argc);
  std::fprintf(stderr, "%s\n", tolvarine_test::exec_in_place(args).c_str());
  return 1;
}

// TERM, then KILL after `grace`; false when it took the KILL.
inline bool stop(tolvarine_test::Child& app,
                 std::chrono::milliseconds grace = std::chrono::seconds(30)) {
  return !app.stop(tolvarine_test::Child::Reach::Child, grace).forced;
}

// The screen's `area` shows the page: mostly its light background, with text on it.
inline bool painted(const tolvarine_desktop::platform::gui::Rect& area) {
  auto rgb = tolvarine_desktop::platform::gui::read_screen_rgb(area);
  if (!rgb) return false;
  std::size_t light = 0, ink = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(rgb->data());
  const std::size_t n = rgb->size() / 3;
  for (std::size_t i = 0; i < n; ++i) {
    const int sum = p[3 * i] + p[3 * i + 1] + p[3 * i + 2];
    if (sum > 3 * 235) ++light;
    if (sum < 3 * 90) ++ink;
  }
  return light > n / 2 && ink > 500;
}

using Json = tolvarine_core::base::Json;

// One JSON line to the automation socket and its answer.
class Automation {
 public:
  explicit Automation(const std::filesystem::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Automation() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  Json request(const Json& req) {
    const std::string line = req.dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      return {};
    }
    while (in_.find('\n') == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 120000) <= 0) return {};
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return {};
      in_.append(chunk, static_cast<std::size_t>(n));
    }
    const auto nl = in_.find('\n');
    const Json answer = Json::parse(in_.substr(0, nl), nullptr, false);
    in_.erase(0, nl + 1);
    return answer;
  }
  Json eval(const std::string& js) {
    return request({{"op", "eval"}, {"window", "main"}, {"js", js}});
  }
  bool says(const std::string& js, std::chrono::seconds timeout = std::chrono::seconds(90)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (eval("return " + js).value("value", false)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::string in_;
};

}  // namespace tolvarine_bench
