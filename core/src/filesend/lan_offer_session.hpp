// Carrying one LAN file offer over an authenticated mesh connection, from both ends: the form
// the agreed protocol version allows (nothing, the whole file in one box, chunks, or chunks
// that pick up where a cut connection left them), the sender's session kept across attempts and
// the receiver's table of partly received offers. All I/O blocks on the calling thread; the
// table is the only state shared between connections and its lock is never held across I/O.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "filesend/chunks.hpp"
#include "filesend/lan_offer_header.hpp"
#include "filesend/lan_spool.hpp"
#include "foundation/crypto.hpp"
#include "lan/frame.hpp"

namespace tolvarine_core::filesend {

inline constexpr std::uint32_t kSessionChunkSize = 1'048'576;
// A spooled offer, whatever the disk budget says.
inline constexpr std::uint64_t kOfferSpoolMax = 2'147'483'648;
// Where the agreed protocol version starts to allow each form.
inline constexpr std::uint32_t kOfferFilesFrom = 2;
inline constexpr std::uint32_t kOfferChunkedFrom = 9;
inline constexpr std::uint32_t kOfferResumableFrom = 11;

enum class OfferForm { None, Whole, Chunked, Resumable };
OfferForm offer_form_for(std::uint32_t proto);

// The receiver's answer to a resumable header: the leading chunks it already holds.
struct ResumeAck {
  std::uint64_t have = 0;
  Result<std::string> encode() const;
  // "have" required once, an unsigned 64-bit integer; other keys ignored (`Json`).
  static Result<ResumeAck> parse(std::string_view text);
};

using SendProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// One file on its way to one peer, across attempts. `acked` is the highest count the receiver
// confirmed, `sent` one past the highest chunk written under the current key. Chunks that were
// sent but not kept by the receiver are sent again under the same nonces only when they seal to
// the very bytes sent before (their tags are kept to tell).
class LanSendSession {
 public:
  static Result<LanSendSession> create(std::string name, std::string mime, std::string from_name,
                                       std::uint64_t size,
                                       base::RandomSource& random = base::system_random());
  // Fresh content key and prefix, acked and sent back to 0: no chunk number is ever sealed
  // twice under one key.
  Result<void> rekey();

  const LanOfferMeta& meta() const { return meta_; }
  const std::string& transfer_id() const { return meta_.transfer_id; }
  std::uint64_t size() const { return meta_.size; }
  const crypto::Key& content_key() const { return key_; }
  const NoncePrefix& nonce_prefix() const { return prefix_; }
  std::uint32_t chunk_size() const { return kSessionChunkSize; }
  std::uint64_t acked() const { return acked_; }
  std::uint64_t sent() const { return sent_; }
  base::RandomSource& random() const { return *random_; }

 private:
  friend Result<void> send_session_with_progress(lan::FrameChannel&, const crypto::Key&,
                                                 std::uint32_t, LanSendSession&, int,
                                                 const SendProgress&);
  LanSendSession(LanOfferMeta meta, crypto::Key key, const NoncePrefix& prefix,
                 base::RandomSource& random);
  LanOfferMeta meta_;
  crypto::Key key_;
  NoncePrefix prefix_{};
  std::uint64_t acked_ = 0;
  std::uint64_t sent_ = 0;
  using ChunkTag = std::array<std::uint8_t, kChunkTagBytes>;
  // By chunk number, of the chunks sent under the current key (below `sent`).
  std::vector<std::optional<ChunkTag>> tags_;
  base::RandomSource* random_;
};

// A version 1 offer of bytes in memory under a new transfer id: `TooLarge` over
// kOfferInMemoryMax before anything is written. `meta.transfer_id` and `meta.size` are ignored.
Result<void> send_offer(lan::FrameChannel& channel, const crypto::Key& mesh_key,
                        const LanOfferMeta& meta, std::span<const std::uint8_t> plaintext,
                        base::RandomSource& random = base::system_random());

// A version 2 offer of the session's file read from `fd`, resuming at the receiver's count
// when `proto` allows. An implausible or regressed count is `LanProtocol` (the latter after a
// rekey, so the next attempt starts over); a file that grew is `TooLarge` (size + 1, size), one
// that shrank `Io`, and a chunk sent before that now reads otherwise `Io` (invalid data, after a
// rekey). A socket error leaves the session's counts for the next attempt.
Result<void> send_session_with_progress(lan::FrameChannel& channel, const crypto::Key& mesh_key,
                                        std::uint32_t proto, LanSendSession& session, int fd,
                                        const SendProgress& progress);

// The form `proto` allows: `PeerNotAvailable` below 2; up to 8 the whole file in one box
// (`TooLarge` (size, kOfferInMemoryMax) before anything is written when it is larger); from 9
// `send_session_with_progress`.
Result<void> send_file_at_proto(lan::FrameChannel& channel, const crypto::Key& mesh_key,
                                std::uint32_t proto, LanSendSession& session, int fd,
                                const SendProgress& progress);

// A partly received resumable offer: its spool with the file open after the held chunks and
// the sealer that sealed them, the header and the sender's prefix it came under.
struct PartialSpool {
  FileOfferHeader header;
  SealedSpool spool;
  base::Fd file;
  ChunkCipher sealer;
  NoncePrefix sender_prefix{};
  std::uint64_t held = 0;
  base::MonoTime kept{};
};

inline constexpr std::size_t kResumeMaxPartials = 4;
inline constexpr std::size_t kResumeMaxCompleted = 64;
inline constexpr std::chrono::seconds kResumePartialLife{3'600};

// Every operation drops partials kept kResumePartialLife or longer first. Dropping a partial
// deletes its spool.
class ResumeTable {
 public:
  explicit ResumeTable(const base::Clock& clock) : clock_(&clock) {}
  void expire();
  bool is_completed(std::string_view transfer_id);
  // Removed in any case; handed back only when size, chunk size, name, mime, sender name and
  // the sender's prefix are those it was received under.
  std::optional<PartialSpool> take_partial(const FileOfferHeader& header,
                                           const NoncePrefix& sender_prefix);
  void put_partial(PartialSpool partial);
  void mark_completed(const std::string& transfer_id);
  std::size_t partial_count() const { return partials_.size(); }
  // What the partials hold on disk: their chunks times the chunk size, saturating.
  std::uint64_t partial_bytes() const;
  const base::Clock& clock() const { return *clock_; }

 private:
  const base::Clock* clock_;
  std::deque<std::string> completed_;
  std::map<std::string, PartialSpool, std::less<>> partials_;
};

// The mesh's table with its lock.
struct SharedResumeTable {
  explicit SharedResumeTable(const base::Clock& clock) : table(clock) {}
  std::mutex mutex;
  ResumeTable table;
};
class LockedResumeTable {
 public:
  explicit LockedResumeTable(SharedResumeTable& shared)
      : lock_(shared.mutex), table_(shared.table) {}
  ResumeTable* operator->() { return &table_; }
  ResumeTable& operator*() { return table_; }

 private:
  std::unique_lock<std::mutex> lock_;
  ResumeTable& table_;
};
inline LockedResumeTable lock_resume_table(SharedResumeTable& shared) {
  return LockedResumeTable(shared);
}

// One frame of at most kOfferHeaderCap, parsed.
Result<FileOfferHeader> read_offer_header(lan::FrameChannel& channel);

// The whole file in memory (at most kOfferInMemoryMax), either version.
Result<LanFileOffer> recv_offer_at_proto(lan::FrameChannel& channel, const crypto::Key& mesh_key,
                                         std::uint32_t proto);

// What the spooled receiver reports while chunks arrive. `throttle` (may be null: every
// chunk) decides which progress events pass; the last always does.
struct ReceiveHooks {
  std::function<void(const LanOfferMeta&)> on_start;
  std::function<void(const std::string& transfer_id, std::uint64_t done, std::uint64_t total)>
      on_progress;
  ProgressThrottle* throttle = nullptr;
};

struct SpooledReceive {
  enum class Outcome { Received, AlreadyCompleted, Interrupted, Failed };
  Outcome outcome = Outcome::Failed;
  std::optional<LanFileOffer> offer;    // Received
  std::optional<Error> error;           // Interrupted, Failed
  std::optional<PartialSpool> partial;  // Interrupted: the caller files it (put_partial)
};

// The normal receive: chunked offers into a spool in `spool_dir` (at most kOfferSpoolMax),
// resumed from a matching partial when `proto` allows; version 1 in memory.
SpooledReceive recv_offer_spooled_resumable(lan::FrameChannel& channel, const crypto::Key& mesh_key,
                                            std::uint32_t proto,
                                            const std::filesystem::path& spool_dir,
                                            SharedResumeTable& resume, const ReceiveHooks& hooks);

}  // namespace tolvarine_core::filesend
