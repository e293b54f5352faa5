// The sizes a file sent straight to one of the user's devices may have, and the sentences that
// tell the user which one a file passed. Sizes in sentences are MiB rounded up, shown as "MB".
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tolvarine_desktop::lan_files {

inline constexpr std::uint64_t kMiB = 1'048'576;
// A file from a path; beyond it the user is sent to the account service.
inline constexpr std::uint64_t kDirectSendMax = 2'147'483'648;
// What a device older than the chunked offers takes over the LAN, what a folder offer carries,
// and what a send of bytes held in memory may hold.
inline constexpr std::uint64_t kSmallFileMax = 52'428'800;

// Bytes as whole MiB, rounded up.
std::uint64_t mib_up(std::uint64_t bytes);

// A path over kDirectSendMax.
std::string direct_send_too_large_message(std::uint64_t size);
// The mesh refused the size with `limit`: the older-device sentence at kSmallFileMax, the
// bytes of both otherwise.
std::string lan_directed_too_large_message(std::uint64_t size, std::uint64_t limit);
// The target is away and the file is over what a folder offer carries.
std::string folder_fallback_too_large_message(std::uint64_t size);

}  // namespace tolvarine_desktop::lan_files
