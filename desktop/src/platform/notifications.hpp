// Desktop notifications: a title and a line of plain text shown by the session's notification
// service (org.freedesktop.Notifications on the session bus). Our texts carry names other
// devices chose, so a body is never markup: when the service renders markup, "&", "<" and ">"
// go as entities. Any thread; a call blocks for a couple of bus round trips. Fails (Platform)
// when there is no session bus or no service on it; callers that may ignore that do.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvarine_desktop::platform {

using tolvarine_core::Result;

// What code that tells the user something in passing is given; tests record instead.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Result<void> notify(std::string_view title, std::string_view body) = 0;
};

// `text` with "&", "<" and ">" as entities, so a service that reads markup shows it as it is.
std::string escape_body_markup(std::string_view text);

class DbusNotifier final : public Notifier {
 public:
  // `desktop_entry`: the launcher's name without ".desktop", which services use for the icon
  // and grouping.
  explicit DbusNotifier(std::string app_name = "Tolvarine",
                        std::string desktop_entry = "tolvarine");
  ~DbusNotifier() override;
  DbusNotifier(const DbusNotifier&) = delete;
  DbusNotifier& operator=(const DbusNotifier&) = delete;

  // Connects on first use and again after the bus went away.
  Result<void> notify(std::string_view title, std::string_view body) override;

 private:
  struct Bus;
  const std::string app_name_;
  const std::string desktop_entry_;
  std::mutex lock_;
  std::unique_ptr<Bus> bus_;  // a private connection: losing it must not end the process
};

}  // namespace tolvarine_desktop::platform
