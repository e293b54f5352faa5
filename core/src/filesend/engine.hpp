// The transfer engine: sends one local file, sealed end to end, to the devices of a person (or
// to this user's other devices) and receives offered files, over whatever pipe the caller's
// connection step opens. Every operation blocks on the caller's worker thread and all its
// callbacks run there; `is_cancelled` is read between polls and between chunks.
//
// A send: recipient devices, their keys checked against the pins, the manifest, one sealed offer
// per device, the offer posted, the answer awaited, then the chunks streamed in order with a
// resume record after each one the relay keeps. A receive: the sender's device found by the key
// that opens the offer (and checked against its pin), the manifest checked, the sink prepared,
// the offer answered, the chunks fetched, opened, checked and written, the whole file checked.
// Either side continues an interrupted transfer from its resume record, over the relay.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "filesend/chunks.hpp"
#include "filesend/offer.hpp"
#include "filesend/resume_store.hpp"
#include "filesend/signaling.hpp"
#include "filesend/transport.hpp"
#include "foundation/relstats.hpp"
#include "vault/device_keypair.hpp"

namespace tolvarine_core::filesend {

inline constexpr std::size_t kMaxOfferDevices = 16;
inline constexpr std::uint64_t kRecentDeviceSecs = 2'592'000;
inline constexpr std::size_t kMaxControls = 64;
// A chunk the relay does not hold yet is asked for again after a pause that starts short and
// doubles up to the cap: a put that lands a moment late costs milliseconds, not a whole pause.
// A receive gives up once its pauses for one chunk add up to `chunk_attempts - 1` caps.
inline constexpr std::chrono::milliseconds kChunkRetryFirstPause{20};
inline constexpr std::chrono::seconds kChunkRetryPause{2};

// Device id -> the public key first seen for it (Base64). Errors end the transfer.
class TofuStore {
 public:
  virtual ~TofuStore() = default;
  virtual Result<std::optional<std::string>> get_pinned(std::string_view device_id) = 0;
  virtual Result<void> pin(std::string_view device_id, std::string_view pubkey) = 0;
};

// Where a received file's plaintext goes, in this order: the manifest (pick the name, open a
// temporary file), each chunk (append), the end (sync, close, publish; gives the final path).
class ReceiveSink {
 public:
  virtual ~ReceiveSink() = default;
  virtual Result<void> on_manifest(const Manifest& manifest) = 0;
  virtual Result<void> on_chunk(std::span<const std::uint8_t> plain) = 0;
  virtual Result<std::filesystem::path> on_complete() = 0;
  // The temporary file the chunks go to: set before `on_manifest` for a sink that continues
  // one, known from it on otherwise. None for a sink that keeps no file.
  virtual std::optional<std::filesystem::path> partial_file() const { return std::nullopt; }
  // Removes what was written, for a receive that no record can continue.
  virtual void discard() {}
};

struct SendEvent {
  enum class Kind : std::uint8_t { Accepted, ChunkSent };
  Kind kind = Kind::Accepted;
  std::uint64_t seq = 0;  // ChunkSent: the chunk just handed to the pipe
};

using Connect = std::function<Result<std::unique_ptr<Transport>>()>;
using OnSendEvent = std::function<void(const SendEvent&)>;
using BetweenPolls = std::function<void()>;
using IsCancelled = std::function<bool()>;
using PersistSender = std::function<void(const SenderResume&)>;
// The next chunk to fetch and the plaintext bytes received so far.
using OnReceiveProgress = std::function<void(std::uint64_t next_seq, std::uint64_t bytes)>;

// Where a resumed send finds the relay.
struct RelayContext {
  std::string base;
  base::SecretBytes token;
  std::string transfer_id;
};

struct EngineConfig {
  std::shared_ptr<Directory> directory;
  std::shared_ptr<Signaling> signaling;
  TofuStore* tofu = nullptr;
  // This device's file-transfer key: it seals offers (the receiver checks who sent them) and
  // opens the ones sent here.
  const DeviceKeypair* device_key = nullptr;
  // This account's address; sends to it go to the user's other devices.
  std::optional<std::string> own_email;
  // A send to own devices goes to this one only.
  std::optional<std::string> target_device_id;
  relstats::Counters* counters = nullptr;
  base::Clock* clock = nullptr;
  base::RandomSource* random = nullptr;
};

struct SendRequest {
  std::string to_email;
  std::filesystem::path path;
  std::string transfer_id;
  Connect connect;
  std::uint32_t accept_attempts = 150;
  OnSendEvent on_event = [](const SendEvent&) {};
  BetweenPolls between_polls = [] {};
  IsCancelled is_cancelled = [] { return false; };
  PersistSender persist = [](const SenderResume&) {};
};

struct ReceiveRequest {
  Connect connect;
  std::uint32_t chunk_attempts = 60;
  ReceiveSink* sink = nullptr;
  IsCancelled is_cancelled = [] { return false; };
  OnReceiveProgress on_progress = [](std::uint64_t, std::uint64_t) {};
};

// 1 for an empty file, else the size in chunks rounded up.
std::uint64_t chunk_count(std::uint64_t size);

class Engine {
 public:
  explicit Engine(EngineConfig config);  // every pointer must be set

  Result<void> send_file_resumable(const SendRequest& request);
  // Whether the recipient accepted within `attempts` polls (at least one).
  Result<void> await_accept(std::string_view transfer_id, std::uint32_t attempts,
                            const BetweenPolls& between_polls, const IsCancelled& is_cancelled);
  // This account's devices that may receive files: not this one, seen in the last 30 days.
  Result<std::vector<account::DirectoryDevice>> own_send_devices();

  // New offers in message order; control messages go to `controls()` (the 64 newest kept).
  Result<std::vector<IncomingOffer>> poll_incoming();
  const std::vector<IncomingControl>& controls() const { return controls_; }
  std::vector<IncomingControl> take_controls() { return std::move(controls_); }

  // The manifest of an offer, for listing it; nothing is answered or pinned.
  Result<Manifest> peek(const IncomingOffer& offer);
  // Gives the published path of the received file.
  Result<std::filesystem::path> accept_offer_resumable(const IncomingOffer& offer,
                                                       const ReceiveRequest& request);

  // Continues from a record; always over the relay, never with a new offer. The progress and
  // checkpoint callbacks get the number of chunks delivered so far.
  Result<void> resume_send(const SenderResume& record, const RelayContext& relay,
                           const std::function<void(std::uint64_t)>& on_progress,
                           const IsCancelled& is_cancelled,
                           const std::function<void(std::uint64_t)>& checkpoint);
  // The sink must continue the record's temporary file (`Api` otherwise, before anything is
  // read or written); a file published at another length than the sender's is refused.
  Result<std::filesystem::path> resume_receive(const ReceiverResume& record,
                                               const ReceiveRequest& request);

 private:
  Result<std::vector<account::DirectoryDevice>> recipient_devices(std::string_view to_email);
  Result<void> check_and_pin(const std::vector<account::DirectoryDevice>& devices);
  struct SenderKeys {
    std::vector<account::DirectoryDevice> devices;
    std::vector<PublicBytes> keys;           // to try, in device order
    std::vector<std::size_t> device_of_key;  // keys[i] belongs to devices[device_of_key[i]]
    std::vector<bool> pinned;                // keys[i] is its device's pin
    std::vector<PublicBytes> changed;        // listed keys that differ from their device's pin
  };
  Result<SenderKeys> sender_keys(std::string_view from_email);
  Result<OpenedOffer> open_from_sender(std::string_view from_email, const SealedBlob& blob);
  bool is_own_email(std::string_view email) const;

  EngineConfig config_;
  std::vector<IncomingControl> controls_;
};

// Streams `path` from chunk `record.next_seq` (0 for a fresh send), one chunk read ahead so the
// last one is known. Each chunk the pipe keeps moves the record on and goes to `persist`. Each
// chunk is checked against `chunk_hashes` (the manifest's) before it is sealed: a file that
// changed since its manifest stops the send there. The file is read and sealed on helper
// threads, and `is_cancelled` asked from the reading one; the pipe, `on_event` and `persist`
// stay on the calling thread.
Result<void> stream_chunks(const std::filesystem::path& path,
                           const std::vector<Hash32>& chunk_hashes, ChunkCipher& sealer,
                           Transport& transport, const OnSendEvent& on_event,
                           const IsCancelled& is_cancelled, SenderResume record,
                           const PersistSender& persist, relstats::Counters& counters);

// Fetches, opens, checks and writes chunks from `start_seq`; `sha` already covers the
// `bytes_before` bytes kept before it. Gives the sink's published path. Only the calling thread
// uses the transport; the sink's chunks and `on_progress` come from a helper thread, one call
// at a time, and `is_cancelled` is asked from both.
Result<std::filesystem::path> receive_chunks(const OpenedOffer& offer, Transport& transport,
                                             std::uint64_t start_seq, Sha256Stream sha,
                                             std::uint64_t bytes_before,
                                             const ReceiveRequest& request,
                                             relstats::Counters& counters, base::Clock& clock);

}  // namespace tolvarine_core::filesend
