// Whether the clipboard content about to be captured carries a password manager's marker
// target. `detection` is computed once per process (any thread); `clipboard_is_sensitive`
// runs a bounded probe on the sync thread and leans towards "sensitive" when a probe ran but
// its answer could not be read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clip_backend.hpp"

namespace tolvarine_desktop::platform {

enum class Detection : std::uint8_t {
  Native = 0,
  X11 = 1,
  Wayland = 2,
  NoXclip = 3,
  NoWlPaste = 4,
  NoClipboard = 5,
  Unsupported = 6,
};

std::string_view detection_label(Detection d);
// Values 3 to 6: the sensitive-clip setting cannot work in this session.
bool detection_unavailable(Detection d);

Detection detection();
Detection choose_detection(ClipboardBackend backend, const std::optional<std::string>& path_var);

// An executable regular file `name` in one of the directories of `path_var`.
bool tool_on_path(std::string_view path_var, std::string_view name);

// true / false for a marker in a target list; nothing when the list is unreadable.
std::optional<bool> targets_carry_marker(std::string_view output);

struct SensitiveProbe {
  Detection detection = Detection::Unsupported;
  std::chrono::milliseconds deadline{750};
  std::function<void(std::string_view)> log = {};  // may be empty
};

bool clipboard_is_sensitive(const SensitiveProbe& probe);
// With the process's detection and the given log.
bool clipboard_is_sensitive(const std::function<void(std::string_view)>& log = {});

inline constexpr std::string_view kUnreadableLine =
    "sensitive marker unreadable; treating the clip as sensitive";

}  // namespace tolvarine_desktop::platform
