// The text form of a keyboard shortcut, such as "CmdOrCtrl+Shift+V": modifiers and one key
// joined by '+', in X11 terms. Modifier and key names are case-insensitive; the key comes last.
// Pure; any thread. Fails with a Platform error whose text says what is wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvarine_desktop::platform {

using tolvarine_core::Result;

// The X11 modifier masks, spelled out so that this header does not pull in X11's macros.
inline constexpr std::uint32_t kShift = 1u << 0;    // ShiftMask
inline constexpr std::uint32_t kControl = 1u << 2;  // ControlMask
inline constexpr std::uint32_t kAlt = 1u << 3;      // Mod1Mask
inline constexpr std::uint32_t kSuper = 1u << 6;    // Mod4Mask

struct Accelerator {
  std::uint32_t modifiers = 0;  // of the masks above
  std::uint32_t keysym = 0;     // the X keysym; letters as their lower-case keysym
  bool operator==(const Accelerator&) const = default;
};

// CmdOrCtrl, CommandOrControl, Ctrl, Control: Control. Cmd, Command, Super, Meta: Mod4.
// Alt, Option: Mod1. Shift. Keys: A-Z, 0-9, F1-F24, Space, the arrows, Enter, Tab, Escape,
// Backspace, Delete, Insert, Home, End, PageUp, PageDown and the punctuation keys by name.
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace tolvarine_desktop::platform
