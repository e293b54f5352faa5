// Keeping the computer from going idle while browser access is on: one child process of the
// systemd-inhibit tool, which holds an idle lock for as long as it runs. Dropping the inhibitor
// kills and reaps the child; the child is also killed by the kernel when this process dies
// without clean-up. A tool that cannot start, or that ends at once (as it does where there is no
// system bus), holds nothing: it is reported unavailable and leaves no child behind. Any
// thread; `create` blocks for up to `kInhibitSettle`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarine_desktop::web_access {

inline constexpr std::string_view kInhibitProgram = "systemd-inhibit";
// A tool still running this long after its start has taken its lock.
inline constexpr std::chrono::milliseconds kInhibitSettle{200};

struct InhibitOptions {
  std::string program{kInhibitProgram};
  // The directories the program is looked for in, as $PATH writes them; none: $PATH.
  std::optional<std::string> search_path;
};

class Inhibitor {
 public:
  // None, with the line "keep-awake: systemd-inhibit unavailable (<why>); the computer may
  // sleep", when the tool cannot be started or ends within the settle time.
  static std::optional<Inhibitor> create(std::string_view reason,
                                         const InhibitOptions& options = {});

  Inhibitor(Inhibitor&& other) noexcept;
  Inhibitor& operator=(Inhibitor&& other) noexcept;
  Inhibitor(const Inhibitor&) = delete;
  Inhibitor& operator=(const Inhibitor&) = delete;
  ~Inhibitor();

  pid_t pid() const { return pid_; }

 private:
  explicit Inhibitor(pid_t pid) : pid_(pid) {}
  void end();
  pid_t pid_ = -1;
};

// What browser access holds while it runs; on this platform the inhibitor.
using KeepAwake = Inhibitor;

}  // namespace tolvarine_desktop::web_access
