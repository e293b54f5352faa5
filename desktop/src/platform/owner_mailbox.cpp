#include "platform/owner_mailbox.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tolvarine_desktop::platform {

using tolvarine_core::base::Expected;
using tolvarine_core::base::Unexpected;

OwnerMailbox::~OwnerMailbox() {
  stop();
  for (auto& r : requests_) r->done.set_value("clipboard closed");
  if (wake_r_ >= 0) close(wake_r_);
  if (wake_w_ >= 0) close(wake_w_);
}

bool OwnerMailbox::open() {
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  wake_r_ = p[0];
  wake_w_ = p[1];
  return true;
}

void OwnerMailbox::start(std::function<void()> serve) {
  thread_ = std::thread(std::move(serve));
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

Expected<void, std::string> OwnerMailbox::submit(std::vector<SelectionOffer> offers,
                                                 std::chrono::milliseconds wait,
                                                 const std::string& silent) {
  auto req = std::make_shared<OwnRequest>();
  req->offers = std::move(offers);
  auto result = req->done.get_future();
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  wake();
  if (result.wait_for(wait) != std::future_status::ready) return Unexpected(silent);
  std::string err = result.get();
  if (!err.empty()) return Unexpected(std::move(err));
  return {};
}

bool OwnerMailbox::take(std::deque<std::shared_ptr<OwnRequest>>& todo) {
  std::lock_guard lock(mu_);
  if (stop_) return false;
  todo.swap(requests_);
  return true;
}

void OwnerMailbox::drain() const {
  char buf[64];
  while (::read(wake_r_, buf, sizeof buf) > 0) {
  }
}

void OwnerMailbox::wake() const {
  const char b = 1;
  [[maybe_unused]] const ssize_t n = write(wake_w_, &b, 1);
}

}  // namespace tolvarine_desktop::platform
