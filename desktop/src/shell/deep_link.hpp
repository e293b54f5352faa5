// Links into the application from the desktop ("tolvarine://link?code=...&base=..."), which
// reach the running instance as the arguments of a later launch. An account link code is kept
// until a page takes it (the page may not have been listening), announced to the pages as
// "deep-link-code", and the settings tab is opened for it. Any thread.
#pragma once

#include <optional>
#include <string_view>

#include "app/shell_slots.hpp"
#include "command/app_handle.hpp"
#include "shell/single_instance.hpp"

namespace tolvarine_desktop::shell {

inline constexpr std::string_view kDeepLinkPrefix = "tolvarine://";
inline constexpr std::string_view kLinkPrefix = "tolvarine://link";
inline constexpr std::string_view kDeepLinkEvent = "deep-link-code";

// The code and base of "tolvarine://link?..." or "tolvarine://link/?...", or none for any other
// text and for a link without a code. Parameters are split at "&", a later one replacing an
// earlier one of its name; values are kept verbatim; `base` only when it is an https:// address.
std::optional<app::DeepLinkCode> parse_link_code(std::string_view url);

// Stores, announces and shows a link code; logs "ignoring unrecognized deep link" for anything
// else.
void handle_deep_link(app::ShellSlots& shell, command::AppHandle& app, std::string_view url);

// A later launch: each argument that is a "tolvarine://" link is handled in order, then
// "second launch attempt; focusing existing window" and the main window is shown.
void handle_second_launch(app::ShellSlots& shell, command::AppHandle& app,
                          const SecondLaunch& launch);

}  // namespace tolvarine_desktop::shell
