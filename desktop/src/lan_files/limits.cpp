/*
 * Turns the size limits into the sentences a user reads when a file is too large. The three
 * builders share one rounding helper for their megabyte figures and hold no state.
 */
#include "lan_files/limits.hpp"

#include <fmt/format.h>

namespace tolvarine_desktop::lan_files {

std::uint64_t mib_up(std::uint64_t bytes) {
  // Dividing first avoids the overflow that adding kMiB - 1 could cause near the top of the range.
  // 52,428,801 bytes give 50 plus 1 for the remainder, so 51; zero stays 0.
  return bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0);
}

std::string direct_send_too_large_message(std::uint64_t size) {
  return fmt::format(
      "File is {} MB, over the {} MB limit for a direct device send. Link both devices to your "
      "account to send it over the internet.",
      mib_up(size), kDirectSendMax / kMiB);
}

std::string lan_directed_too_large_message(std::uint64_t size, std::uint64_t limit) {
  if (limit == kSmallFileMax) {
    return fmt::format(
        "File is {} MB. That device is running an older Tolvarine that accepts at most {} MB "
        "over the local network. Update it, or link both devices to your account to send this "
        "file over the internet.",
        mib_up(size), kSmallFileMax / kMiB);
  }
  // Exact bytes, since two sizes close together could round to the same megabyte figure.
  return fmt::format(
      "This file could not be offered to that device: {} bytes is over a {} byte "
      "limit.",
      size, limit);
}

std::string folder_fallback_too_large_message(std::uint64_t size) {
  return fmt::format(
      "That device is not on this network right now, and the sync-folder fallback cannot carry "
      "more than {} MB (this file is {} MB). Try again when both devices are on the same "
      "network, or link them to your account to send it over the internet.",
      kSmallFileMax / kMiB, mib_up(size));
}

}  // namespace tolvarine_desktop::lan_files
