// A private Xvfb for one test: it picks a free display itself (-displayfd) and is killed and
// reaped when the fixture goes. Tests set DISPLAY from `display()` for the tools they run.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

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
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace tolvarine_test
