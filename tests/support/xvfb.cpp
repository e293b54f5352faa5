/*
 * Starts an X server as a child process and learns its display number through a pipe. start()
 * returns an object only after a complete number has arrived, and that object then owns the child
 * and stops it when destroyed.
 */
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "support/launcher.hpp"
#include "support/run.hpp"

namespace tolvarine_test {

std::unique_ptr<Xvfb> Xvfb::start() {
  if (!have_program("Xvfb")) return nullptr;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return nullptr;
  // The pipe's write end becomes descriptor 3 in the child, the one -displayfd names.
  Child server = Child::start({.argv = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset",
                                        "-screen", "0", "1024x768x24"},
                               .fds = {{3, ChildFd::of(p[1])}}});
  if (!server) {
    close(p[0]);
    close(p[1]);
    return nullptr;
  }
  // With this copy closed, the read below sees end of file if Xvfb dies, instead of waiting out
  // the deadline.
  close(p[1]);
  // Xvfb writes the display number once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pf{p[0], POLLIN, 0};
    // The remaining time is worked out anew for each byte, so the ten seconds cover the whole
    // number.
    if (left.count() <= 0 || poll(&pf, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (read(p[0], &c, 1) != 1) break;
    number.push_back(c);
  }
  close(p[0]);
  // The newline marks the number as complete: "99\n" becomes ":99", while "9" cut off by the
  // deadline is refused.
  if (number.empty() || number.back() != '\n') return nullptr;  // `server` stops it
  number.pop_back();
  return std::unique_ptr<Xvfb>(new Xvfb(std::move(server), ":" + number));
}

Xvfb::~Xvfb() {
  server_.stop(Child::Reach::Child);
}

std::optional<std::string> x11_tools_missing() {
  if (!have_program("Xvfb") || !have_program("xclip")) return "Xvfb or xclip not installed";
  return std::nullopt;
}

std::unique_ptr<Xvfb> start_x11_session() {
  auto xvfb = Xvfb::start();
  if (!xvfb) return nullptr;
  // Changes the whole process's environment, and destroying the Xvfb does not change it back.
  setenv("DISPLAY", xvfb->display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  return xvfb;
}

}  // namespace tolvarine_test
