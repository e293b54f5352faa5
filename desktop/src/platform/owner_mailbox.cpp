/*
 * Passes clipboard requests to a serve thread and their answers back. submit queues a request
 * under the mutex, writes a byte to the pipe and waits on a future; the serve thread wakes, drains
 * the pipe, takes the queue and fulfils the promises. open has to come before start and submit,
 * since both sides use the pipe.
 */
#include "platform/owner_mailbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.hpp"

namespace tolvarine_desktop::platform {

using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::fail;
namespace error = tolvarine_core::error;

OwnerMailbox::~OwnerMailbox() {
  // Joining comes first: after it the serve thread no longer touches the queue or polls the pipe,
  // so both can go without the lock.
  stop();
  for (auto& r : requests_) r->done.set_value(fail(Case::Platform, "clipboard closed"));
  if (wake_r_ >= 0) close(wake_r_);
  if (wake_w_ >= 0) close(wake_w_);
}

Result<void> OwnerMailbox::open() {
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
    return fail(Error::io_errno(errno, "clipboard wake pipe"));
  wake_r_ = p[0];
  wake_w_ = p[1];
  return {};
}

Result<void> OwnerMailbox::start(std::string name, std::function<void()> serve) {
  TVR_TRY(auto thread, tolvarine_core::base::spawn_guarded(std::move(name), std::move(serve)));
  thread_ = std::move(thread);
  return {};
}

void OwnerMailbox::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake();
  thread_.join();
}

Result<void> OwnerMailbox::submit(std::vector<SelectionOffer> offers,
                                  std::chrono::milliseconds wait, const std::string& silent) {
  // Shared ownership lets a caller give up at its deadline while the serve thread can still fulfil
  // the promise later.
  auto req = std::make_shared<OwnRequest>();
  req->offers = std::move(offers);
  auto result = req->done.get_future();
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  wake();
  if (result.wait_for(wait) != std::future_status::ready)
    return fail(Error::io(error::IoError::of(error::IoKind::TimedOut, silent)));
  return result.get();
}

bool OwnerMailbox::take(std::deque<std::shared_ptr<OwnRequest>>& todo) {
  std::lock_guard lock(mu_);
  if (stop_) return false;
  todo.swap(requests_);
  return true;
}

void OwnerMailbox::drain() const {
  char buf[64];
  // The read end is nonblocking, so the loop ends with EAGAIN once the pipe is empty.
  while (::read(wake_r_, buf, sizeof buf) > 0) {
  }
}

void OwnerMailbox::wake() const {
  const char b = 1;
  for (;;) {
    if (write(wake_w_, &b, 1) == 1) return;
    // A full pipe wakes the thread as well as our byte would.
    if (errno == EAGAIN) return;
    if (errno != EINTR) {
      // The caller still gets its answer at its deadline; the log says why it came late.
      tolvarine_core::base::log::log(
          "warn: clipboard: " + error::IoError::from_errno(errno, "wake the clipboard owner").text);
      return;
    }
  }
}

}  // namespace tolvarine_desktop::platform
