// Files handed straight to one trusted device of the vault: the two sends (bytes in one offer,
// or a file from a path as a session that resumes where a cut connection left it, up to three
// passes over the peer's addresses), the answering side of a "fileoffer" connection, and the
// hand-over of what it received to the queue the application takes from. The offer formats are
// the file transfer core's; this module dials, retries, admits and queues. The sends block the
// caller's thread; the receive runs on its connection's thread. Failures are `Result` errors for
// the sends and log lines (and error events to the hooks) for the receive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "filesend/lan_offer_header.hpp"
#include "filesend/lan_spool.hpp"
#include "foundation/crypto.hpp"
#include "lan/frame.hpp"
#include "lan/handshake.hpp"
#include "mesh/dial.hpp"

namespace tolvarine_core::mesh {

// Passes over the peer's addresses for a send from a path, and the pause before each later one.
inline constexpr int kFileSendPasses = 3;
inline constexpr std::chrono::seconds kFileSendPause[] = {std::chrono::seconds(1),
                                                          std::chrono::seconds(2)};
inline constexpr std::chrono::milliseconds kFileProgressInterval{250};

struct FileToSend {
  std::string name;
  std::string mime;
  std::string from_name;  // this device's name as the receiver shows it
};

// One pass over the peer's addresses with the whole of `bytes` in a single offer; the first
// address that takes it wins, else the last error. `PeerNotAvailable` without an address or
// below the version that takes files.
Result<void> send_file(const MeshEnv& env, std::string_view peer_id, const crypto::Key& key,
                       const FileToSend& file, std::span<const std::uint8_t> bytes);

// (done, total), never going back, also across attempts.
using FileSendProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The file at `path`, to a peer of version 9 or later as a session read chunk by chunk, to an
// older one whole (at most 50 MiB). A file whose size or modification time changes between
// attempts fails with `Io` (invalid data) and is not tried again.
Result<void> send_file_from_path(const MeshEnv& env, std::string_view peer_id,
                                 const crypto::Key& key, const FileToSend& file,
                                 const std::filesystem::path& path,
                                 const FileSendProgress& progress);

// What the answering side does after the "fileoffer" intent.
void receive_file_offer(const MeshEnv& env, lan::FrameChannel& channel,
                        const lan::PeerIdentity& peer);

// One receive's result to the queue: logged, queued, or reported to the hooks as an error for
// the transfer named by `meta` (when the header was read).
void queue_received_offer(Result<filesend::LanFileOffer> outcome, MeshState& state,
                          MeshHooks& hooks, std::string_view peer_id,
                          const std::optional<filesend::LanOfferMeta>& meta);

}  // namespace tolvarine_core::mesh
