/*
 * Runs a child program with its input and output on two socket pairs and exchanges lines with it.
 * request() sends a line, then read_line() takes the next one from buffered_, which keeps bytes
 * received past the last line returned. An answer that arrives after a timeout is therefore
 * returned by the next read. finish() closes the input to signal the end and stores the status, so
 * the destructor does not wait twice.
 */
#include "support/line_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/launcher.hpp"

namespace tolvarine_test {

namespace {

void close_pair(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

std::unique_ptr<LineProcess> LineProcess::start(const std::vector<std::string>& argv,
                                                const std::filesystem::path& stderr_file,
                                                std::string& error) {
  // Socket pairs, not pipes: a write to a program that has ended fails with EPIPE
  // (MSG_NOSIGNAL) instead of a SIGPIPE that would end the test binary.
  int in[2], out[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    error = std::string("socketpair: ") + std::strerror(errno);
    return nullptr;
  }
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
    error = std::string("socketpair: ") + std::strerror(errno);
    close_pair(in);
    return nullptr;
  }
  Child child = Child::start(
      {.argv = argv,
       .fds = {
           {0, ChildFd::of(in[1])}, {1, ChildFd::of(out[1])}, {2, ChildFd::file(stderr_file)}}});
  // The child's ends must be closed here, or read_line() would never see the end of output while
  // this process held out[1].
  close(in[1]);
  close(out[1]);
  if (!child) {
    error = child.error();
    close(in[0]);
    close(out[0]);
    return nullptr;
  }
  return std::unique_ptr<LineProcess>(new LineProcess(std::move(child), in[0], out[0]));
}

LineProcess::~LineProcess() {
  if (!status_) finish(std::chrono::seconds(10));
  // Kept open until now so that output written before the program ended can still be read after
  // finish().
  if (out_ >= 0) close(out_);
}

std::optional<std::string> LineProcess::read_line(std::chrono::milliseconds timeout) {
  // Fixed once, so partial lines and interrupted calls do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer comes first: after reading "a\nb\n" this call returns "a", and the next returns
    // "b" without polling, even if the program has ended.
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pf{out_, POLLIN, 0};
    const int ready = poll(&pf, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of output or a read error closes out_ for good; a last piece without a line feed stays
    // in buffered_.
    if (n <= 0) {
      close(out_);
      out_ = -1;
      return std::nullopt;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> LineProcess::request(const std::string& line,
                                                std::chrono::milliseconds timeout) {
  if (in_ < 0) return std::nullopt;
  const std::string framed = line + "\n";
  std::size_t sent = 0;
  // send may take only part of the line, so each pass continues after the bytes already sent.
  while (sent < framed.size()) {
    const ssize_t n = send(in_, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  return read_line(timeout);
}

void LineProcess::close_input() {
  if (in_ >= 0) close(in_);
  // The -1 makes a second close harmless and lets request() refuse further lines.
  in_ = -1;
}

int LineProcess::finish(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  close_input();
  if (const auto ended = child_.wait(timeout)) {
    status_ = ended->code();
  } else {
    child_.stop(Child::Reach::Group);
    status_ = -1;
  }
  return *status_;
}

}  // namespace tolvarine_test
