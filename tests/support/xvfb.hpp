// A private Xvfb for one test: it picks a free display itself (-displayfd) and is killed and
// reaped when the fixture goes. Tests set DISPLAY from `display()` for the tools they run.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/launcher.hpp"

namespace tolvarine_test {

class Xvfb {
 public:
  // Nothing when Xvfb is not installed or did not come up within a few seconds.
  static std::unique_ptr<Xvfb> start();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }  // ":N"

 private:
  Xvfb(Child server, std::string display)
      : server_(std::move(server)), display_(std::move(display)) {}
  Child server_;
  std::string display_;
};

// Why an X11 clipboard test cannot run here ("Xvfb or xclip not installed"), or nothing.
std::optional<std::string> x11_tools_missing();

// A private Xvfb with DISPLAY pointing at it and WAYLAND_DISPLAY unset, so the tools a test runs
// meet it; nothing when it did not start.
std::unique_ptr<Xvfb> start_x11_session();

}  // namespace tolvarine_test
