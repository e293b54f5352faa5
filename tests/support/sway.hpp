// A headless sway for one test, so wl-copy / wl-paste have a compositor with data-control.
// sway refuses to run as root, so under root it runs as `nobody` with a runtime dir of its
// own; the fixture kills and reaps it and removes its files when it goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/launcher.hpp"

namespace tolvarine_test {

class Sway {
 public:
  // Nothing when sway is not installed or no socket appeared within a few seconds.
  static std::unique_ptr<Sway> start();
  ~Sway();
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  // An absolute path, usable as WAYLAND_DISPLAY whatever XDG_RUNTIME_DIR says.
  const std::string& wayland_display() const { return socket_; }
  const std::filesystem::path& runtime_dir() const { return runtime_; }

 private:
  Sway() = default;
  Child server_;
  std::filesystem::path root_;
  std::filesystem::path runtime_;
  std::string socket_;
};

}  // namespace tolvarine_test
