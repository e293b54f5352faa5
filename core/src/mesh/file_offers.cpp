/*
 * Sends files to a peer and receives them from one. A send tries the peer's addresses in turn
 * until one works; the send from a path repeats that walk in passes, sharing one session and one
 * open descriptor among all attempts. A receive needs the key, then a transfer slot, then, where
 * there is a spool directory, a spool reservation before it reads the offer. What it gets ends up
 * in the incoming queue or the resume table, or is only logged.
 */
#include "mesh/file_offers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/files.hpp"
#include "filesend/chunks.hpp"
#include "filesend/lan_offer_session.hpp"

namespace tolvarine_core::mesh {
namespace {

using error::Case;
using error::IoError;
using error::IoKind;
using relstats::Counter;

constexpr std::string_view kQueueFullMessage =
    "This device is handling too many incoming files right now.";
constexpr std::string_view kInterruptedMessage = "Interrupted; waiting for the sender to continue.";

void log(const MeshEnv& env, const std::string& line) {
  env.hooks->log(line);
}

Error stopping_error() {
  return Error::io(IoError::of(IoKind::Interrupted, "the mesh is stopping"));
}

// An attempt: an authenticated connection to the peer at one address, at a version that takes
// files. The connection is closed when it goes.
Result<Connection> open_attempt(const MeshEnv& env, std::string_view peer_id,
                                const lan::SocketAddr& address) {
  TVR_TRY(Connection connection, open_connection(env, address, peer_id));
  // A peer that is too old gives an error that `retryable` turns down, so a pass that ends on it
  // is the last one.
  if (connection.peer.version < filesend::kOfferFilesFrom) {
    return fail(Error(Case::PeerNotAvailable));
  }
  return connection;
}

// Worth another pass: the peer may answer then.
bool retryable(const Error& e) {
  switch (e.code()) {
    case Case::Truncated:
    case Case::LanProtocol:
      return true;
    // I/O errors count as passing trouble except for three kinds. `send_over` reports a changed
    // source file as InvalidData, so that failure does not earn another pass.
    case Case::Io: {
      const IoKind kind = e.io_error().kind;
      return kind != IoKind::NotFound && kind != IoKind::PermissionDenied &&
             kind != IoKind::InvalidData;
    }
    default:
      return false;
  }
}

// What a send compares between attempts.
struct FileStamp {
  std::uint64_t size = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> mtime;  // seconds, nanoseconds
  bool operator==(const FileStamp&) const = default;
};

// Works on the descriptor rather than the path, so it describes the file actually being read even
// if the path has since been replaced.
Result<FileStamp> stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::io_errno(errno, "read file metadata"));
  FileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.mtime.emplace(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return stamp;
}

std::uint64_t chunk_count_of(const filesend::LanSendSession& session) {
  return filesend::offer_chunk_count(session.size(), session.chunk_size());
}

// The attempt on an open connection: the form its agreed version allows.
Result<void> send_over(const MeshEnv& env, Connection& connection, const crypto::Key& key,
                       filesend::LanSendSession& session, int fd, const FileStamp& first,
                       const filesend::SendProgress& forward) {
  // Compared before the intent is written, so a changed file is never offered on this connection.
  TVR_TRY(const FileStamp now, stamp_of(fd));
  if (now != first) {
    return fail(Error::io(
        IoError::of(IoKind::InvalidData, "the source file changed while it was being sent")));
  }
  const std::uint32_t proto = connection.peer.version;
  // Peers below the chunked version are held to the in-memory limit; a file of exactly that size
  // still goes.
  if (proto < filesend::kOfferChunkedFrom && first.size > filesend::kOfferInMemoryMax) {
    return fail(Error::too_large(first.size, filesend::kOfferInMemoryMax));
  }
  TVR_TRY_VOID(lan::write_intent(*connection.channel, "fileoffer"));
  auto sent = filesend::send_file_at_proto(*connection.channel, key, proto, session, fd, forward);
  // Runs whether or not the send succeeded; the result waits in `sent` and is returned unchanged.
  if (proto >= filesend::kOfferChunkedFrom && session.acked() != 0) {
    log(env, fmt::format("lan: resumed at chunk {} of {} to {}", session.acked(),
                         chunk_count_of(session), connection.peer.id));
  }
  return sent;
}

}  // namespace

// Makes a single pass over the addresses with no pauses or retries, offering the whole buffer
// afresh at each one. An unknown peer and an empty address list both give PeerNotAvailable.
Result<void> send_file(const MeshEnv& env, std::string_view peer_id, const crypto::Key& key,
                       const FileToSend& file, std::span<const std::uint8_t> bytes) {
  const auto addresses = env.state->peer_addrs(peer_id);
  if (!addresses) return fail(Error(Case::PeerNotAvailable));
  const filesend::LanOfferMeta meta{file.name, file.mime, {}, file.from_name, bytes.size()};
  std::optional<Error> last;
  for (const lan::SocketAddr& address : *addresses) {
    // The lambda confines an early return from the TVR_TRY macros to this one attempt. The
    // connection is also closed at its end, before the failure is noted and the next address is
    // dialled.
    auto sent = [&]() -> Result<void> {
      TVR_TRY(Connection connection, open_attempt(env, peer_id, address));
      TVR_TRY_VOID(lan::write_intent(*connection.channel, "fileoffer"));
      return filesend::send_offer(*connection.channel, key, meta, bytes, env.state->random());
    }();
    if (sent) return {};
    note_dial_error(env, peer_id, address, sent.error());
    last = sent.error();
  }
  if (!last) return fail(Error(Case::PeerNotAvailable));
  return fail(std::move(*last));
}

Result<void> send_file_from_path(const MeshEnv& env, std::string_view peer_id,
                                 const crypto::Key& key, const FileToSend& file,
                                 const std::filesystem::path& path,
                                 const FileSendProgress& progress) {
  const auto addresses = env.state->peer_addrs(peer_id);
  if (!addresses) return fail(Error(Case::PeerNotAvailable));
  // Opened once and held through all passes, so each attempt reads the same file; `fd` closes it
  // on every return.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::io_errno(errno, "open file to send"));
  TVR_TRY(const FileStamp first, stamp_of(fd.get()));
  // Created outside the loops because it carries the confirmed chunks from one attempt to the
  // next. Its size is fixed here, which is why each attempt checks the file against `first`.
  TVR_TRY(filesend::LanSendSession session,
          filesend::LanSendSession::create(file.name, file.mime, file.from_name, first.size,
                                           env.state->random()));
  std::uint64_t shown = 0;
  const filesend::SendProgress forward = [&](std::uint64_t done, std::uint64_t total) {
    // Keeps the reported progress from going backwards: if one attempt reached 40 and the next
    // begins again at 10, the callback still gets 40.
    shown = std::max(shown, done);
    if (progress) progress(shown, total);
  };

  std::optional<Error> last;
  bool failed_before = false;
  for (int pass = 0; pass < kFileSendPasses; ++pass) {
    if (pass > 0) {
      // Only the last address's error decides whether another pass is made, whatever the earlier
      // addresses returned. An empty address list also ends the loop here.
      if (!last || !retryable(*last)) break;
      // Pass 1 waits for entry 0, so the pause table needs an entry for each pass after the first.
      env.state->clock().sleep_for(kFileSendPause[pass - 1]);
    }
    // Checked after the pause, so a stop requested during the sleep is seen before any new
    // dialling. An earlier failure is returned in preference to the stopping error.
    if (env.workers->stopping()) return fail(last ? std::move(*last) : stopping_error());
    for (const lan::SocketAddr& address : *addresses) {
      auto sent = [&]() -> Result<void> {
        TVR_TRY(Connection connection, open_attempt(env, peer_id, address));
        const std::uint32_t proto = connection.peer.version;
        // A chunked peer without resumption starts over from chunk 0 on every retry.
        if (failed_before && proto < filesend::kOfferResumableFrom) {
          env.state->counters().add(Counter::xfer_restart_from_zero);
        }
        return send_over(env, connection, key, session, fd.get(), first, forward);
      }();
      if (sent) return {};
      failed_before = true;
      note_dial_error(env, peer_id, address, sent.error());
      log(env,
          fmt::format("lan: file send to {} at {} failed with {} chunk(s) confirmed: {}", peer_id,
                      address.to_string(), session.acked(), sent.error().user_message()));
      last = sent.error();
    }
  }
  if (!last) return fail(Error(Case::PeerNotAvailable));
  return fail(std::move(*last));
}

// Takes the result of either way of receiving. `meta` is set only once a Start event has gone out,
// so a failure before that is logged without an Error event for a transfer the listener never
// heard of.
void queue_received_offer(Result<filesend::LanFileOffer> outcome, MeshState& state,
                          MeshHooks& hooks, std::string_view peer_id,
                          const std::optional<filesend::LanOfferMeta>& meta) {
  const auto error_event = [&](std::string transfer_id, std::string message) {
    IncomingFileProgress event;
    event.kind = IncomingFileProgress::Kind::Error;
    event.transfer_id = std::move(transfer_id);
    event.message = std::move(message);
    hooks.on_file_progress(std::move(event));
  };
  if (!outcome) {
    hooks.log(fmt::format("lan: receiving file offer from {} failed: {}", peer_id,
                          outcome.error().user_message()));
    if (meta) error_event(meta->transfer_id, outcome.error().user_message());
    return;
  }
  hooks.log(fmt::format("lan: received file offer ({} bytes) from {}", outcome->size, peer_id));
  // Copied before the offer is moved into the queue, because the id is still needed if the queue
  // refuses it.
  std::string transfer_id = outcome->transfer_id;
  if (!state.push_incoming_file(std::move(*outcome))) {
    hooks.log(fmt::format("lan: incoming file offer dropped: queue full (from {})", peer_id));
    if (meta) error_event(std::move(transfer_id), std::string(kQueueFullMessage));
  }
}

// Each refusal before the receive call returns without reading the offer from the channel; it is
// only logged.
void receive_file_offer(const MeshEnv& env, lan::FrameChannel& channel,
                        const lan::PeerIdentity& peer) {
  MeshState& state = *env.state;
  std::optional<crypto::Key> key = env.hooks->vault_key_bytes();
  if (!key) {
    log(env, fmt::format("lan: file offer from {} but no vault key wired; dropping", peer.id));
    return;
  }
  if (!state.try_begin_file_receive()) {
    log(env,
        fmt::format("lan: file offer refused: too many concurrent transfers (from {})", peer.id));
    return;
  }
  // Gives the slot back on every way out from here on. It is built only after
  // `try_begin_file_receive` succeeds, so a refused receive never releases a slot it did not take.
  struct Slot {
    MeshState& state;
    ~Slot() { state.end_file_receive(); }
  } slot{state};

  const std::optional<std::filesystem::path> spool_dir = env.hooks->spool_dir();
  if (!spool_dir) {
    // Without a spool directory there are no Start or Progress events, hence no `meta`, and a
    // failure reaches the log alone.
    queue_received_offer(filesend::recv_offer_at_proto(channel, *key, peer.version), state,
                         *env.hooks, peer.id, std::nullopt);
    return;
  }
  // Held in a local until the function returns, so the reservation covers both the transfer and
  // the queueing of its result.
  const std::optional<SpoolAdmission> admission = state.try_reserve_spool();
  if (!admission) {
    log(env, fmt::format("lan: file offer refused: spool disk budget full (from {})", peer.id));
    return;
  }

  std::optional<filesend::LanOfferMeta> offered;
  filesend::ProgressThrottle throttle(state.clock(), kFileProgressInterval);
  filesend::ReceiveHooks hooks;
  // The callbacks capture locals by reference and `throttle` is passed by pointer, so `hooks` must
  // not be used after this function returns.
  hooks.on_start = [&](const filesend::LanOfferMeta& meta) {
    offered = meta;
    IncomingFileProgress event;
    event.kind = IncomingFileProgress::Kind::Start;
    event.transfer_id = meta.transfer_id;
    event.file_name = meta.name;
    event.mime = meta.mime;
    event.sender_name = meta.from_name;
    event.size = meta.size;
    env.hooks->on_file_progress(std::move(event));
  };
  hooks.on_progress = [&](const std::string& transfer_id, std::uint64_t done, std::uint64_t total) {
    IncomingFileProgress event;
    event.kind = IncomingFileProgress::Kind::Progress;
    event.transfer_id = transfer_id;
    event.received = done;
    event.total = total;
    env.hooks->on_file_progress(std::move(event));
  };
  hooks.throttle = &throttle;

  filesend::SpooledReceive got = filesend::recv_offer_spooled_resumable(
      channel, *key, peer.version, *spool_dir, state.resume(), hooks);
  using Outcome = filesend::SpooledReceive::Outcome;
  // The outcome tells which members may be dereferenced: `offer` when received, `error` when
  // failed, and both `partial` and `error` when interrupted.
  switch (got.outcome) {
    case Outcome::Received:
      queue_received_offer(std::move(*got.offer), state, *env.hooks, peer.id, offered);
      break;
    case Outcome::Failed:
      queue_received_offer(fail(std::move(*got.error)), state, *env.hooks, peer.id, offered);
      break;
    case Outcome::Interrupted: {
      filesend::PartialSpool& partial = *got.partial;
      log(env, fmt::format("lan: file from {} stopped at chunk {} of the transfer ({}); keeping "
                           "the partial for resume",
                           peer.id, partial.held, got.error->user_message()));
      // Sent as an Error event, though the transfer may still continue; only the message tells the
      // two apart. The id comes from the partial's own header, not from `offered`.
      IncomingFileProgress event;
      event.kind = IncomingFileProgress::Kind::Error;
      event.transfer_id = partial.header.transfer_id;
      event.message = std::string(kInterruptedMessage);
      env.hooks->on_file_progress(std::move(event));
      // Comes last because it moves `partial` away, after the log line and the event have read
      // from it. The table is locked for this statement only, so the hooks above run without that
      // lock.
      filesend::lock_resume_table(state.resume())->put_partial(std::move(partial));
      break;
    }
    // Nothing is queued and no event is sent from here, so a repeated offer does not deliver the
    // file twice.
    case Outcome::AlreadyCompleted:
      log(env, fmt::format("lan: {} re-offered a file this device already received; nothing to do",
                           peer.id));
      break;
  }
}

}  // namespace tolvarine_core::mesh
