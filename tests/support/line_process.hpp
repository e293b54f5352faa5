// A program that a test talks to one line at a time: a request on its standard input, one
// answer line on its standard output, its standard error appended to a file the test shows
// when it fails. It runs in a process group of its own, so whatever it started goes with it.
// One thread talks to it at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/launcher.hpp"

namespace tolvarine_test {

class LineProcess {
 public:
  // Nothing (and `error` says why) when the program could not be started.
  static std::unique_ptr<LineProcess> start(const std::vector<std::string>& argv,
                                            const std::filesystem::path& stderr_file,
                                            std::string& error);
  // Closes its input and waits a few seconds for it to end, then ends the group.
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  // The next line it writes, without the line feed; nothing when it wrote none in time or
  // has ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Writes `line` and a line feed, then reads the answer as `read_line` does.
  std::optional<std::string> request(const std::string& line, std::chrono::milliseconds timeout);
  // Closes its input and waits for it to end: its exit status, or -1 when it was killed at the
  // deadline or by a signal.
  int finish(std::chrono::milliseconds timeout);

 private:
  LineProcess(Child child, int in, int out) : child_(std::move(child)), in_(in), out_(out) {}
  void close_input();

  Child child_;
  int in_;
  int out_;
  std::string buffered_;
  std::optional<int> status_;
};

}  // namespace tolvarine_test
