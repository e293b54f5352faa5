// The texts of pairing that come from the network or the user: a device name as it may be
// shown or logged, and an address typed by the user. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvarine_desktop::peers {

// Control and bidirectional characters dropped, at most 40 characters kept, trimmed; "New
// device" when nothing is left.
std::string paired_device_label(std::string_view name);
// The same filter and cut, with `fallback` when nothing is left.
std::string clean_device_label(std::string_view name, std::string_view fallback);

struct TypedAddress {
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
};
// "192.168.1.20:51000" or "[fe80::1]:51000", blanks around allowed; else the sentence to show
// (our own message, the user's input at fault). With `default_port`, "192.168.1.20" and
// "[fd00::20]" mean that port.
tolvarine_core::Result<TypedAddress> parse_typed_address(
    std::string_view text, std::optional<std::uint16_t> default_port = std::nullopt);

}  // namespace tolvarine_desktop::peers
