// The updater's HTTP GETs (libcurl, blocking): over HTTPS only, redirects never followed, the
// system's trust store plus the caller's anchors, bounded in size. Any thread. A failure to
// reach the host or read its answer, and an answer other than 2xx, are network `Update` errors
// led by the address; a plain-HTTP address is refused as internal before anything is sent;
// an answer over the cap is internal; the file system's failures are `Io` errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvarine_core::update {

struct FetchOptions {
  std::string ca_file;  // extra trust anchors (tests); empty: the system's store alone
  std::chrono::milliseconds connect_timeout{30'000};
  // A small answer (the manifest) must come whole within this.
  std::chrono::milliseconds timeout{30'000};
  // A download is given up when it moves slower than 1 KiB/s for this long.
  std::chrono::seconds stall_timeout{60};
  // Asked while a transfer runs; true ends it (a quit must not wait out a download).
  std::function<bool()> cancelled;
};

// Fails unless `url` is an https:// address.
Result<void> require_https(std::string_view url);

// The answer's body, at most `max_bytes`.
Result<std::string> fetch_text(const std::string& url, std::uint64_t max_bytes,
                               const FetchOptions& options);
// The answer's body written to `file` (created, mode 0600), at most `max_bytes`.
Result<void> fetch_to_file(const std::string& url, const std::filesystem::path& file,
                           std::uint64_t max_bytes, const FetchOptions& options);

}  // namespace tolvarine_core::update
