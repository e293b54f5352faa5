/*
 * Carries a file between devices: a sender seals a manifest for each receiving device, waits for
 * an answer and streams encrypted chunks, and a receiver opens that manifest, fetches the chunks
 * and publishes the verified file. Device keys are compared with their pins before an offer is
 * sealed or accepted. Both directions run as short chains of threads joined by bounded channels,
 * with the transport used from the calling thread only. Resuming rebuilds or reopens the manifest,
 * checks it against the kept record and enters the same streaming functions at a later chunk, so
 * chunk number, cipher position, running hash and file length must agree at that point.
 */
#include "filesend/engine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "base/blake3.hpp"
#include "base/channel.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/saturating.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "filesend/download_sink.hpp"
#include "filesend/ladder.hpp"

namespace tolvarine_core::filesend {
namespace {

using account::DirectoryDevice;
using account::LookupOutcome;
using relstats::Counter;

// Read size for a kept file whose manifest has no chunk hashes. It affects memory and the number
// of reads only, as SHA-256 gives the same digest however the input is cut.
constexpr std::size_t kVerifyBlock = 1'048'576;

Error malformed(std::string_view detail) {
  return Error(Case::MalformedSealedBlob, std::string(detail));
}

Error bad_resume(std::string_view detail) {
  return Error(Case::MalformedResumeState, std::string(detail));
}

// Counts the outcome of a whole send or receive once, whichever way it leaves.
template <class T>
Result<T> counted(relstats::Counters& counters, Result<T> result) {
  counters.add(result ? Counter::xfer_completed : Counter::xfer_failed);
  return result;
}

// A Devices answer with an empty list counts as PeerNotAvailable, so a successful result holds at
// least one device. The send relies on this when it takes the first sealed manifest.
Result<std::vector<DirectoryDevice>> devices_of(const LookupOutcome& outcome) {
  switch (outcome.kind) {
    case LookupOutcome::Kind::Unavailable:
      return fail(Case::PeerNotAvailable);
    case LookupOutcome::Kind::NoDevice:
      return fail(Case::PeerNoDevice);
    case LookupOutcome::Kind::Devices:
      break;
  }
  if (outcome.devices.empty()) return fail(Case::PeerNotAvailable);
  return outcome.devices;
}

// Chunk hashes are optional, and a manifest without them passes; the whole-file hash then has to
// catch changed content. When present, their number must match the declared size: a size of
// kChunkSize + 1 needs exactly two. Later code can then use a chunk's number as an index into the
// list.
Result<void> check_manifest(const Manifest& m) {
  if (!m.chunk_hashes) return {};
  if (m.chunk_hashes->size() > kMaxChunkCount) {
    return fail(malformed("manifest chunk_hashes exceeds the maximum chunk count"));
  }
  if (m.chunk_hashes->size() != chunk_count(m.size)) {
    return fail(malformed("manifest chunk_hashes count does not match the declared size"));
  }
  return {};
}

// What the kept prefix of an interrupted receive holds.
struct KeptPrefix {
  // The first chunk that still has to be fetched.
  std::uint64_t next_seq = 0;
  std::uint64_t bytes = 0;
  // Has already taken in the kept bytes, so the receive goes on from here without reading them
  // again.
  Sha256Stream sha;
};

// With chunk hashes, the file is checked chunk by chunk and cut back to the part that matches. If
// the record says five chunks and chunk 3 differs, the result is next_seq 3 and the file ends
// after 3 * kChunkSize bytes. Without them there is no way to tell which part is good, so the
// whole file is hashed and its length must equal the record's.
Result<KeptPrefix> verify_kept_prefix(const ReceiverResume& record, const Manifest& manifest) {
  // A name in a shared folder may have been swapped for a link since the interruption.
  TVR_TRY(base::Fd fd, open_own_regular_file(record.temp_path, O_RDWR));
  TVR_TRY(Sha256Stream sha, Sha256Stream::create());
  KeptPrefix kept{0, 0, std::move(sha)};
  if (!manifest.chunk_hashes) {
    std::vector<std::uint8_t> block(kVerifyBlock);
    for (;;) {
      TVR_TRY(const std::size_t n, read_full(fd.get(), block));
      if (n == 0) break;
      kept.sha.update(std::span<const std::uint8_t>(block.data(), n));
      kept.bytes += n;
    }
    if (kept.bytes != record.bytes_done) {
      return fail(bad_resume("temp file length does not match the persisted bytes_done"));
    }
    kept.next_seq = record.next_seq;
    return kept;
  }
  const std::vector<Hash32>& hashes = *manifest.chunk_hashes;
  std::vector<std::uint8_t> chunk(kChunkSize);
  // The record sets the upper limit. A chunk that was written but not yet recorded lies past it,
  // so the cut below removes it and it is fetched again.
  for (std::uint64_t j = 0; j < record.next_seq; ++j) {
    TVR_TRY(const std::size_t n, read_full(fd.get(), chunk));
    // The file may be shorter than the record says; the receive then goes on from where it ends.
    // An empty file's only chunk has no bytes, so it also stops here and is fetched again.
    if (n == 0) break;
    if (j >= hashes.size()) {
      return fail(bad_resume("resume next_seq exceeds the manifest's chunk count"));
    }
    const std::span<const std::uint8_t> plain(chunk.data(), n);
    // A mismatch is not an error: this chunk and those after it are received again.
    if (base::blake3(plain) != hashes[j]) break;
    kept.sha.update(plain);
    kept.bytes += n;
    kept.next_seq = j + 1;
    if (n < kChunkSize) break;  // a short chunk can only be the last
  }
  // Cut to exactly the verified bytes: an unverified tail goes, and the file never grows.
  if (::ftruncate(fd.get(), static_cast<off_t>(kept.bytes)) != 0) {
    return fail(Error::io_errno(errno, "truncate " + base::utf8_lossy(record.temp_path)));
  }
  return kept;
}

// The digests vouch for the bytes received, not for what the sink's file holds: another writer,
// or a sink whose file began elsewhere, would publish other bytes under the sender's name.
Result<std::filesystem::path> publish(ReceiveSink& sink, const Manifest& manifest) {
  // A sink that reports no partial file has nothing to measure, and its completion is called
  // directly.
  if (const std::optional<std::filesystem::path> part = sink.partial_file()) {
    struct stat st {};
    if (::stat(part->c_str(), &st) != 0) {
      return fail(Error::io_errno(errno, "stat " + base::utf8_lossy(part->native())));
    }
    const auto held = static_cast<std::uint64_t>(st.st_size);
    if (held != manifest.size) {
      return fail(Error::message(
          fmt::format("the partial download {} holds {} bytes, not the {} bytes that were sent",
                      base::utf8_lossy(part->native()), held, manifest.size)));
    }
  }
  return sink.on_complete();
}

}  // namespace

// Rounds up, so kChunkSize bytes are one chunk and kChunkSize + 1 are two. An empty file still has
// one empty chunk, which gives the stream a last chunk to end on.
std::uint64_t chunk_count(std::uint64_t size) {
  return size == 0 ? 1 : (size + kChunkSize - 1) / kChunkSize;
}

Engine::Engine(EngineConfig config) : config_(std::move(config)) {}

// Without a configured address the answer is no, and the lookup goes through the directory as for
// a peer. ASCII case makes no difference.
bool Engine::is_own_email(std::string_view email) const {
  return config_.own_email && base::equal_ascii_ci(*config_.own_email, email);
}

// Picks the user's other devices for a send to oneself: this device is left out by its public key,
// then those not seen within kRecentDeviceSecs. The configured target is looked for among the
// rest, so a stale target fails as unavailable, or as NoOtherDevices when nothing at all is left.
Result<std::vector<DirectoryDevice>> Engine::own_send_devices() {
  TVR_TRY(std::vector<DirectoryDevice> all, config_.directory->own_devices());
  const std::string mine = config_.device_key->public_base64();
  const std::uint64_t now = config_.clock->now_ms() / 1000;
  std::vector<DirectoryDevice> out;
  for (DirectoryDevice& d : all) {
    if (d.pubkey == mine) continue;
    // A device that was never seen is judged by when it was created; with neither time known it is
    // skipped.
    const std::optional<std::uint64_t> seen = d.last_seen_at ? d.last_seen_at : d.created_at;
    if (!seen) continue;
    // The times are unsigned, so a device seen ahead of the local clock needs its own case: now
    // 100 and seen 130 give age 0, where plain subtraction would wrap to a huge age and drop the
    // device.
    const std::uint64_t age = now > *seen ? now - *seen : 0;
    if (age > kRecentDeviceSecs) continue;
    out.push_back(std::move(d));
  }
  if (out.empty()) return fail(Case::NoOtherDevices);
  if (config_.target_device_id) {
    const auto it = std::find_if(out.begin(), out.end(), [&](const DirectoryDevice& d) {
      return d.device_id == *config_.target_device_id;
    });
    if (it == out.end()) return fail(Case::TargetDeviceUnavailable);
    return std::vector<DirectoryDevice>{std::move(*it)};
  }
  return out;
}

Result<std::vector<DirectoryDevice>> Engine::recipient_devices(std::string_view to_email) {
  std::vector<DirectoryDevice> devices;
  if (is_own_email(to_email)) {
    TVR_TRY(devices, own_send_devices());
  } else {
    TVR_TRY(const LookupOutcome outcome, config_.directory->lookup(to_email));
    TVR_TRY(devices, devices_of(outcome));
  }
  // Too many devices fail the send as a whole; the list is not shortened, which would leave some
  // devices without the offer unnoticed.
  if (devices.size() > kMaxOfferDevices) {
    return fail(Error::too_many_devices(devices.size()));
  }
  return devices;
}

// Pins the first key met for each device id and requires the same key from then on. One changed
// key stops the send for all the devices, even if the others match.
Result<void> Engine::check_and_pin(const std::vector<DirectoryDevice>& devices) {
  // Every pin is checked before any is written, so a blocked send leaves no new pin behind.
  std::vector<const DirectoryDevice*> unpinned;
  for (const DirectoryDevice& d : devices) {
    TVR_TRY(const std::optional<std::string> pinned, config_.tofu->get_pinned(d.device_id));
    if (!pinned) {
      unpinned.push_back(&d);
    } else if (*pinned != d.pubkey) {
      return fail(Case::PeerKeyChanged);
    }
  }
  for (const DirectoryDevice* d : unpinned) {
    TVR_TRY_VOID(config_.tofu->pin(d->device_id, d->pubkey));
  }
  return {};
}

// Polls for the receiver's answer. Pauses come only between polls, so three attempts make three
// polls and two pauses, and zero attempts count as one. Cancelling is looked at before each poll,
// so it takes effect after the current pause at the latest.
Result<void> Engine::await_accept(std::string_view transfer_id, std::uint32_t attempts,
                                  const BetweenPolls& between_polls,
                                  const IsCancelled& is_cancelled) {
  attempts = std::max<std::uint32_t>(attempts, 1);
  for (std::uint32_t i = 0; i < attempts; ++i) {
    if (is_cancelled()) return fail(Case::Cancelled);
    TVR_TRY(const std::optional<OfferAnswer> answer,
            config_.signaling->drain_offer_response(transfer_id));
    if (answer) {
      switch (*answer) {
        case OfferAnswer::Accepted:
          return {};
        case OfferAnswer::Declined:
          return fail(Case::OfferDeclined);
        case OfferAnswer::PeerCancelled:
          return fail(Case::CancelledByPeer);
      }
    }
    if (i + 1 < attempts) between_polls();
  }
  return fail(Case::SignalingTimeout);
}

// Nothing is offered until every device's key has passed check_and_pin and the manifest is built,
// and nothing is streamed until a receiver has accepted. The steps run inside a lambda so that
// each early return still passes through counted.
Result<void> Engine::send_file_resumable(const SendRequest& request) {
  relstats::Counters& counters = *config_.counters;
  counters.add(Counter::xfer_started);
  auto run = [&]() -> Result<void> {
    TVR_TRY(const std::vector<DirectoryDevice> devices, recipient_devices(request.to_email));
    TVR_TRY_VOID(check_and_pin(devices));

    // Each new send draws its own prefix. It goes into the manifest and the resume record, because
    // the chunk cipher has to be opened with the same one on both sides and again on a resume.
    NoncePrefix prefix{};
    TVR_TRY_VOID(config_.random->fill(prefix));
    TVR_TRY(const Manifest manifest, build_manifest(request.path, prefix));

    std::vector<account::SealedFor> sealed;
    // The first seal yields the content key and the others reuse it. The chunks are therefore
    // encrypted once, and each listed device can open them.
    std::optional<ContentKey> key;
    for (const DirectoryDevice& d : devices) {
      TVR_TRY(const PublicBytes recipient, decode_pubkey(d.pubkey));
      SealedBlob blob{{}};
      if (!key) {
        TVR_TRY(auto first, seal_to(recipient, *config_.device_key, manifest, *config_.random));
        blob = std::move(first.first);
        key = first.second;
      } else {
        TVR_TRY(blob,
                seal_to_with_key(recipient, *config_.device_key, manifest, *key, *config_.random));
      }
      sealed.push_back({d.device_id, blob.to_base64()});
    }
    // The single manifest is left empty for a send to oneself. Otherwise it is the first device's,
    // which exists because recipient_devices fails instead of returning an empty list.
    const std::string single =
        is_own_email(request.to_email) ? std::string() : sealed.front().sealed_manifest;
    TVR_TRY_VOID(config_.signaling->offer_send_multi(request.to_email, sealed, single,
                                                     manifest.size, request.transfer_id));

    TVR_TRY_VOID(await_accept(request.transfer_id, request.accept_attempts, request.between_polls,
                              request.is_cancelled));
    request.on_event(SendEvent{SendEvent::Kind::Accepted, 0});

    // The record is handed over before connecting, so a connection that fails can already be
    // resumed from chunk 0. It carries the key, prefix and plaintext hash that resume_send needs
    // to seal the same chunks again.
    SenderResume record;
    record.transfer_id = request.transfer_id;
    record.file_path = base::utf8_lossy(request.path.native());
    record.to_email = request.to_email;
    record.content_key = key->bytes;
    record.nonce_prefix = prefix;
    record.plaintext_hash = manifest.plaintext_hash;
    record.next_seq = 0;
    record.started_at_ms = config_.clock->now_ms();
    request.persist(record);

    TVR_TRY(const std::unique_ptr<Transport> transport, request.connect());
    TVR_TRY(ChunkCipher sealer, ChunkCipher::open(key->bytes, prefix, 0));
    TVR_TRY_VOID(stream_chunks(request.path, *manifest.chunk_hashes, sealer, *transport,
                               request.on_event, request.is_cancelled, std::move(record),
                               request.persist, counters));
    return transport->finish();
  };
  return counted(counters, run());
}

namespace {

// A receive is a chain of threads, each on its own chunk while the next works on the one
// before: fetching (the calling thread, the only one that touches the transport), opening,
// checking against the manifest's chunk hash, hashing the whole file, writing. At most this many
// chunks wait between two of them, besides one in each, so memory stays the same whatever the
// file's size.
constexpr std::size_t kStageQueue = 1;

struct SealedChunk {
  std::uint64_t seq = 0;
  ChunkFetch fetched;
};

// Both directions pass this between their stages. Once a send has sealed a chunk, `plain` holds
// the sealed bytes and `bytes` is 0.
struct PlainChunk {
  std::uint64_t seq = 0;
  // A receive's bytes so far, this chunk's included; a send's length of this chunk.
  std::uint64_t bytes = 0;
  bool last = false;
  std::vector<std::uint8_t> plain;
};

// Tells the fetching thread when to stop: only opening learns which chunk is the last, and a
// chunk asked for past it may never come; a failed stage makes more fetching pointless.
class FetchGate {
 public:
  // Takes the first chunk of this receive, so asking for that one does not wait even when it
  // already lies past the expected count.
  explicit FetchGate(std::uint64_t next) : next_(next) {}

  // Called by the opening stage once a chunk has been decrypted. A closed gate stays closed,
  // whatever is judged afterwards.
  void judged(std::uint64_t seq, bool last) {
    {
      std::lock_guard lock(mu_);
      next_ = seq + 1;
      closed_ = closed_ || last;
    }
    cv_.notify_all();
  }
  // Each stage calls this as it ends, normally or not, so that a fetch waiting for a judgement is
  // woken and stops.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool open() {
    std::lock_guard lock(mu_);
    return !closed_;
  }
  // Past the chunks the manifest's size accounts for, the one before must be judged first.
  bool may_fetch(std::uint64_t seq, bool after_expected) {
    std::unique_lock lock(mu_);
    // With three expected chunks, 0 to 2 are fetched ahead freely. Chunk 3 waits until chunk 2 is
    // judged: if that was the last, the gate is closed and the answer is no; if not, next_ is 3
    // and the fetch goes on.
    if (after_expected) cv_.wait(lock, [&] { return closed_ || next_ >= seq; });
    return !closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_;
  bool closed_ = false;
};

// What a stage throws is thrown again on the calling thread once every stage has ended, as
// it was when one thread did all of it.
class FirstThrown {
 public:
  template <class F>
  void run(F&& body) {
    try {
      body();
    } catch (...) {
      std::lock_guard lock(mu_);
      // Only the first exception in time is kept; stages that fail afterwards often do so as a
      // consequence.
      if (!first_) first_ = std::current_exception();
    }
  }
  // Reads first_ without the lock, so it may be called only after the stages have been joined.
  void rethrow() {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::mutex mu_;
  std::exception_ptr first_;
};

}  // namespace

// Reads, seals and puts the chunks from record.next_seq on. The sealer must have been opened at
// that same chunk, since nothing here moves it. A chunk passes from the reading thread to the
// sealing thread to the caller, and buffers travel back the other way through two pools.
Result<void> stream_chunks(const std::filesystem::path& path,
                           const std::vector<Hash32>& chunk_hashes, ChunkCipher& sealer,
                           Transport& transport, const OnSendEvent& on_event,
                           const IsCancelled& is_cancelled, SenderResume record,
                           const PersistSender& persist, relstats::Counters& counters) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::io_errno(errno, "open " + base::utf8_lossy(path.native())));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::uint64_t first = record.next_seq;
  if (first > 0 && ::lseek(fd.get(), static_cast<off_t>(first * kChunkSize), SEEK_SET) < 0) {
    return fail(Error::io_errno(errno, "seek " + base::utf8_lossy(path.native())));
  }

  // As a receive: reading (one chunk ahead, so the last is known) and sealing each run on a
  // thread of their own; the pipe is used from the calling thread only.
  FirstThrown thrown;
  // Each slot is written by one thread only and read after the joins, so none of them needs a
  // lock.
  std::optional<Error> read_error;
  std::optional<Error> seal_error;
  std::optional<Error> put_error;
  auto [to_seal, sealing_in] = base::bounded_channel<PlainChunk>(kStageQueue);
  base::Channel<PlainChunk> put_chan = base::bounded_channel<PlainChunk>(kStageQueue);
  // Sized for the plain buffers in use at once: the reader's current and ahead, one queued and one
  // being sealed, which is kStageQueue + 3 = 4. Buffers are returned with try_send, so a full pool
  // drops one instead of blocking the stage.
  auto [plain_back, plain_pool] = base::bounded_channel<std::vector<std::uint8_t>>(kStageQueue + 3);
  // Holds the sealed buffers the same way: one being filled, one queued and one being put.
  base::Channel<std::vector<std::uint8_t>> sealed_chan =
      base::bounded_channel<std::vector<std::uint8_t>>(kStageQueue + 2);
  base::Sender<std::vector<std::uint8_t>> sealed_back = std::move(sealed_chan.sender);

  const base::SpawnOptions named{true, {}, 0};
  std::optional<Error> start_error;
  auto started = [&](Result<base::ThreadHandle> spawned) {
    if (spawned) return std::move(*spawned);
    start_error = std::move(spawned).error();
    return base::ThreadHandle();
  };
  // Each stage owns its channel ends by move, and that is how the chain stops: when a stage ends,
  // the one after it finds no more input and the one before it can no longer send.
  base::ThreadHandle sealing = started(base::spawn_guarded(
      "send-seal",
      [&, in = std::move(sealing_in), out = std::move(put_chan.sender),
       back = std::move(plain_back), pool = std::move(sealed_chan.receiver)]() mutable {
        thrown.run([&] {
          for (auto chunk = in.recv(); chunk; chunk = in.recv()) {
            // The buffer is kChunkSize long whatever was read into it; only the first `bytes` of
            // it belong to the file.
            const std::span<const std::uint8_t> plain(chunk->plain.data(), chunk->bytes);
            // A chunk's number, and so its nonce, seals one plaintext only: the one the
            // manifest promised, which an earlier or a later attempt seals too.
            if (chunk->seq >= chunk_hashes.size() ||
                chunk->last != (chunk->seq + 1 == chunk_hashes.size()) ||
                base::blake3(plain) != chunk_hashes[chunk->seq]) {
              // A changed length is caught as well. With three hashes and a file that has grown a
              // fourth chunk, chunk 2 arrives with last false although 2 + 1 == 3.
              seal_error = Error::message(base::utf8_lossy(path.native()) +
                                          " changed while it was being sent, so the send stopped");
              return;
            }
            auto kept = pool.try_recv();
            PlainChunk next{chunk->seq, 0, chunk->last,
                            kept ? std::move(*kept) : std::vector<std::uint8_t>()};
            if (auto sealed = sealer.encrypt_chunk_into(next.seq, next.last, plain, next.plain);
                !sealed) {
              seal_error = std::move(sealed).error();
              return;
            }
            // `plain` points into this buffer, so it can go back to the reader only after the
            // chunk is sealed.
            static_cast<void>(back.try_send(std::move(chunk->plain)));
            const bool last = next.last;
            // A send that fails means the calling thread has stopped taking chunks. No error is
            // set here, as the reason is recorded on that side.
            if (out.send(std::move(next)) != base::SendStatus::Sent || last) return;
          }
        });
      },
      named));
  base::ThreadHandle reading;
  if (!start_error) {
    reading = started(base::spawn_guarded(
        "send-read",
        [&, out = std::move(to_seal), pool = std::move(plain_pool)]() mutable {
          thrown.run([&] {
            auto buffer = [&] {
              auto kept = pool.try_recv();
              std::vector<std::uint8_t> b = kept ? std::move(*kept) : std::vector<std::uint8_t>();
              // Buffers are brought back to full length because read_full fills the size it is
              // given.
              b.resize(kChunkSize);
              return b;
            };
            PlainChunk current{first, 0, false, buffer()};
            auto got = read_full(fd.get(), current.plain);
            for (;;) {
              if (!got) {
                read_error = std::move(got).error();
                return;
              }
              current.bytes = *got;
              // Where the loop on one thread asked: before reading past the chunk it held.
              if (is_cancelled()) {
                read_error = Error(Case::Cancelled);
                return;
              }
              std::vector<std::uint8_t> ahead = buffer();
              got = read_full(fd.get(), ahead);
              if (!got) {
                read_error = std::move(got).error();
                return;
              }
              // Only a read that returns nothing proves the chunk before it was the last. A file
              // of exactly two chunks has a full chunk 1, so a short read would never show its
              // end. An empty file gives one chunk with no bytes, marked last.
              current.last = *got == 0;
              const std::uint64_t seq = current.seq;
              const bool last = current.last;
              if (out.send(std::move(current)) != base::SendStatus::Sent || last) return;
              current = PlainChunk{seq + 1, 0, false, std::move(ahead)};
            }
          });
        },
        named));
  }

  // Set only after the transport has taken the last chunk, so a chain that ended early without an
  // error is not mistaken for a complete send.
  bool done = false;
  if (!start_error) {
    thrown.run([&] {
      for (auto chunk = put_chan.receiver.recv(); chunk; chunk = put_chan.receiver.recv()) {
        if (auto put = transport.put_chunk(chunk->seq, chunk->last, chunk->plain); !put) {
          put_error = std::move(put).error();
          return;
        }
        counters.add(Counter::xfer_chunks_sent);
        on_event(SendEvent{SendEvent::Kind::ChunkSent, chunk->seq});
        // A pipe that does not keep chunks (LAN, QUIC) leaves the record where the relay is,
        // so a resumed send, which always goes over the relay, uploads what the relay lacks.
        if (transport.keeps_chunks()) {
          // The record moves on after the put, not before. An interruption between the two uploads
          // one chunk again, whereas the other order could skip one.
          record.next_seq = chunk->seq + 1;
          persist(record);
        }
        if (chunk->last) {
          done = true;
          return;
        }
        static_cast<void>(sealed_back.try_send(std::move(chunk->plain)));
      }
    });
  }
  // The stages ahead stop at their next hand-over.
  { auto gone = std::move(put_chan.receiver); }
  // The threads refer to this function's locals, so both must have ended before it returns or
  // reads their error slots.
  sealing.join();
  reading.join();
  thrown.rethrow();
  if (start_error) return fail(std::move(*start_error));
  // Putting works on the earliest chunk, then sealing, then reading. A failed put of chunk 5 is
  // therefore reported ahead of a read error met at chunk 7.
  if (put_error) return fail(std::move(*put_error));
  if (seal_error) return fail(std::move(*seal_error));
  if (read_error) return fail(std::move(*read_error));
  if (!done) return fail(Case::Api, "stream_chunks: a stage stopped without a reason");
  return {};
}

// One poll brings offers and controls mixed together. Offers are returned, controls are kept in
// controls_, and a message that parses as neither is dropped.
Result<std::vector<IncomingOffer>> Engine::poll_incoming() {
  TVR_TRY(const std::vector<account::PolledMessage> messages, config_.signaling->poll());
  std::vector<IncomingOffer> offers;
  for (const account::PolledMessage& m : messages) {
    if (auto offer = parse_incoming_offer(m)) {
      offers.push_back(std::move(*offer));
    } else if (auto control = parse_incoming_control(m)) {
      controls_.push_back(std::move(*control));
    }
  }
  // The oldest controls go first: with three over the limit, the first three are erased.
  if (controls_.size() > kMaxControls) {
    controls_.erase(controls_.begin(), controls_.begin() + static_cast<std::ptrdiff_t>(
                                                               controls_.size() - kMaxControls));
  }
  return offers;
}

// Collects the keys an offer may be sealed under. `keys`, `device_of_key` and `pinned` are filled
// together and share an index, which is not the device index: if the second of three devices has
// an unreadable key, two keys remain and device_of_key is {0, 2}.
Result<Engine::SenderKeys> Engine::sender_keys(std::string_view from_email) {
  SenderKeys out;
  if (is_own_email(from_email)) {
    TVR_TRY(out.devices, config_.directory->own_devices());
  } else {
    TVR_TRY(const LookupOutcome outcome, config_.directory->lookup(from_email));
    TVR_TRY(out.devices, devices_of(outcome));
  }
  // The offer is sealed under its sender device's key: each device is tried by the key pinned
  // for it, or the listed one where nothing is pinned yet.
  for (std::size_t i = 0; i < out.devices.size(); ++i) {
    const DirectoryDevice& d = out.devices[i];
    TVR_TRY(const std::optional<std::string> pinned, config_.tofu->get_pinned(d.device_id));
    auto listed = decode_pubkey(d.pubkey);
    // A pin takes precedence even when it cannot be decoded. Such a device adds no key, and the
    // listed one is not used in its place.
    auto tried = pinned ? decode_pubkey(*pinned) : listed;
    if (tried) {
      out.keys.push_back(*tried);
      out.device_of_key.push_back(i);
      out.pinned.push_back(pinned.has_value());
    }
    // Listed keys that differ from the pin are kept apart, so that open_from_sender can name the
    // cause of a failure without accepting them.
    if (pinned && listed && *pinned != d.pubkey) out.changed.push_back(*listed);
  }
  return out;
}

// Opens an offer with the sender's pinned or newly listed keys. The second attempt, with the
// changed keys, only decides which error is reported; an offer that opens that way is still
// refused.
Result<OpenedOffer> Engine::open_from_sender(std::string_view from_email, const SealedBlob& blob) {
  TVR_TRY(const SenderKeys senders, sender_keys(from_email));
  auto opened = open_offer(config_.device_key->secret_view(), senders.keys, blob);
  if (!opened) {
    // Sealed by a device whose key differs from the one first trusted for it.
    if (opened.error().code() == Case::Decrypt &&
        open_offer(config_.device_key->secret_view(), senders.changed, blob)) {
      return fail(Case::PeerKeyChanged);
    }
    return opened;
  }
  // A new key is pinned only once an offer has opened under it. An entry without a pin was tried
  // by its listed key, so sender.pubkey is the key that just worked.
  if (!senders.pinned[opened->sender_index]) {
    const DirectoryDevice& sender = senders.devices[senders.device_of_key[opened->sender_index]];
    TVR_TRY_VOID(config_.tofu->pin(sender.device_id, sender.pubkey));
  }
  return opened;
}

// Unlike open_from_sender, this does not try changed keys, so it cannot tell a changed key from
// another failure.
Result<Manifest> Engine::peek(const IncomingOffer& offer) {
  // Listing an offer pins nothing.
  TVR_TRY(const SenderKeys senders, sender_keys(offer.from_email));
  return peek_offer(config_.device_key->secret_view(), senders.keys, offer.sealed_manifest);
}

// The sink takes the manifest before the offer is answered, so a folder that cannot be written to
// fails before the sender is told yes. The answer in turn comes before connecting and fetching.
Result<std::filesystem::path> Engine::accept_offer_resumable(const IncomingOffer& offer,
                                                             const ReceiveRequest& request) {
  relstats::Counters& counters = *config_.counters;
  counters.add(Counter::xfer_started);
  auto run = [&]() -> Result<std::filesystem::path> {
    TVR_TRY(const OpenedOffer opened, open_from_sender(offer.from_email, offer.sealed_manifest));
    TVR_TRY_VOID(check_manifest(opened.manifest));
    TVR_TRY_VOID(request.sink->on_manifest(opened.manifest));
    // The caller records the partial file from the first chunk on; a failure before then
    // leaves a file nothing can continue, so it goes.
    bool recorded = false;
    // A copy of the request, so the caller's own callback stays as it is. The wrapper runs on the
    // writing thread, and `recorded` is read only after receive_chunks has joined it.
    ReceiveRequest tracked = request;
    tracked.on_progress = [&](std::uint64_t next_seq, std::uint64_t bytes) {
      recorded = true;
      request.on_progress(next_seq, bytes);
    };
    auto received = [&]() -> Result<std::filesystem::path> {
      TVR_TRY_VOID(config_.signaling->offer_respond(offer.transfer_id, true));
      TVR_TRY(const std::unique_ptr<Transport> transport, request.connect());
      TVR_TRY(Sha256Stream sha, Sha256Stream::create());
      return receive_chunks(opened, *transport, 0, std::move(sha), 0, tracked, counters,
                            *config_.clock);
    }();
    // Once progress has been reported, the partial file stays for resume_receive.
    if (!received && !recorded) request.sink->discard();
    return received;
  };
  return counted(counters, run());
}

// Fetches, opens, checks, hashes and writes the chunks from start_seq to the last, then verifies
// the whole and publishes it. start_seq, sha and bytes_before must describe the same prefix,
// already in the sink's file. The sink must have had its manifest, since writing starts with the
// first chunk.
Result<std::filesystem::path> receive_chunks(const OpenedOffer& offer, Transport& transport,
                                             std::uint64_t start_seq, Sha256Stream sha,
                                             std::uint64_t bytes_before,
                                             const ReceiveRequest& request,
                                             relstats::Counters& counters, base::Clock& clock) {
  const Manifest& m = offer.manifest;
  TVR_TRY(ChunkCipher opener, ChunkCipher::open(offer.key.bytes, m.nonce_prefix, start_seq));
  const std::uint32_t attempts = std::max<std::uint32_t>(request.chunk_attempts, 1);
  // The total time to wait for one chunk, not the number of polls. Four attempts allow three full
  // pauses; a single attempt allows none, so the first NotYet already counts as stalled.
  const std::chrono::milliseconds patience =
      std::chrono::milliseconds(kChunkRetryPause) * (attempts - 1);
  const std::uint64_t expected_chunks = chunk_count(m.size);

  FetchGate gate(start_seq);
  FirstThrown thrown;
  bool got_last = false;
  std::optional<Error> fetch_error;
  std::optional<Error> open_error;
  std::optional<Error> check_error;
  std::optional<Error> write_error;
  base::Channel<SealedChunk> opening_chan = base::bounded_channel<SealedChunk>(kStageQueue);
  base::Sender<SealedChunk> to_open = std::move(opening_chan.sender);
  auto [to_check, checking_in] = base::bounded_channel<PlainChunk>(kStageQueue);
  auto [to_hash, hashing_in] = base::bounded_channel<PlainChunk>(kStageQueue);
  auto [to_write, writing_in] = base::bounded_channel<PlainChunk>(kStageQueue);
  // Buffers go back to be filled again: a fresh 4 MiB one for each chunk costs the receiver
  // more than its hashing does.
  base::Channel<ChunkFetch> sealed_chan = base::bounded_channel<ChunkFetch>(kStageQueue + 2);
  base::Receiver<ChunkFetch> sealed_pool = std::move(sealed_chan.receiver);
  // Sized for the plain buffers in use at once: one in each of the three queues and one in each of
  // the four stages, seven in all.
  auto [plain_back, plain_pool] =
      base::bounded_channel<std::vector<std::uint8_t>>(3 * kStageQueue + 4);

  const base::SpawnOptions named{true, {}, 0};
  std::optional<Error> start_error;
  auto started = [&](Result<base::ThreadHandle> spawned) {
    if (spawned) return std::move(*spawned);
    start_error = std::move(spawned).error();
    // Without this the calling thread could fetch chunks, or wait for a judgement, with no
    // complete chain behind it.
    gate.close();
    return base::ThreadHandle();
  };
  // The stages start from the end of the chain towards its beginning, and a failed start keeps the
  // earlier ones from being started.
  base::ThreadHandle writing = started(base::spawn_guarded(
      "recv-write",
      [&, in = std::move(writing_in), back = std::move(plain_back)]() mutable {
        thrown.run([&] {
          for (;;) {
            auto chunk = in.recv();
            if (!chunk) return;
            // Where the loop on one thread asked: after the chunk before was written.
            if (request.is_cancelled()) {
              write_error = Error(Case::Cancelled);
              return;
            }
            if (auto wrote = request.sink->on_chunk(chunk->plain); !wrote) {
              write_error = std::move(wrote).error();
              return;
            }
            // Progress is reported only after the sink has taken the chunk, so a resume record
            // does not run ahead of the writes. `bytes` includes the kept prefix.
            request.on_progress(chunk->seq + 1, chunk->bytes);
            got_last = chunk->last;
            static_cast<void>(back.try_send(std::move(chunk->plain)));
          }
        });
        // Reached on each way out, after an exception too, so fetching does not go on for a writer
        // that has ended.
        gate.close();
      },
      named));
  base::ThreadHandle hashing;
  if (!start_error) {
    hashing = started(base::spawn_guarded(
        "recv-hash",
        [&, in = std::move(hashing_in), out = std::move(to_write)]() mutable {
          thrown.run([&] {
            for (auto chunk = in.recv(); chunk; chunk = in.recv()) {
              // One thread takes the chunks from a queue in file order, which the running hash
              // depends on. The calling thread finishes the hash after joining it.
              sha.update(chunk->plain);
              if (out.send(std::move(*chunk)) != base::SendStatus::Sent) return;
            }
          });
          gate.close();
        },
        named));
  }
  base::ThreadHandle checking;
  if (!start_error) {
    checking = started(base::spawn_guarded(
        "recv-check",
        [&, in = std::move(checking_in), out = std::move(to_hash)]() mutable {
          thrown.run([&] {
            for (auto chunk = in.recv(); chunk; chunk = in.recv()) {
              // The number is compared with the list's size first, so a chunk past the manifest's
              // end is reported as a mismatch instead of reading outside the list.
              if (m.chunk_hashes && (chunk->seq >= m.chunk_hashes->size() ||
                                     base::blake3(chunk->plain) != (*m.chunk_hashes)[chunk->seq])) {
                counters.add(Counter::xfer_chunk_verify_fail);
                check_error = Error::chunk_hash_mismatch(chunk->seq);
                return;
              }
              if (out.send(std::move(*chunk)) != base::SendStatus::Sent) return;
            }
          });
          gate.close();
        },
        named));
  }
  base::ThreadHandle opening;
  if (!start_error) {
    opening = started(base::spawn_guarded(
        "recv-open",
        [&, total = bytes_before, in = std::move(opening_chan.receiver), out = std::move(to_check),
         back = std::move(sealed_chan.sender), pool = std::move(plain_pool)]() mutable {
          thrown.run([&] {
            for (auto chunk = in.recv(); chunk; chunk = in.recv()) {
              auto kept = pool.try_recv();
              PlainChunk next{chunk->seq, 0, false,
                              kept ? std::move(*kept) : std::vector<std::uint8_t>()};
              auto checked = [&]() -> Result<void> {
                auto last = decrypt_with_inferred_last_into(opener, next.seq, chunk->fetched.bytes,
                                                            next.plain);
                if (!last) {
                  counters.add(Counter::xfer_chunk_verify_fail);
                  return fail(std::move(last).error());
                }
                total = base::saturating_add(total, next.plain.size());
                // Stops a sender who delivers more than was declared before the excess is written.
                // With a size of 10 and 6 bytes kept, a chunk of 5 makes 11 and is refused. The
                // saturating sum cannot wrap round to a small total.
                if (total > m.size) return fail(Error::too_large(total, m.size));
                next.bytes = total;
                next.last = *last;
                return {};
              }();
              static_cast<void>(back.try_send(std::move(chunk->fetched)));
              if (!checked) {
                open_error = std::move(checked).error();
                return;
              }
              // Judged before the hand-over, so the fetching thread can go on while this one waits
              // for room in the queue.
              gate.judged(next.seq, next.last);
              const bool last = next.last;
              if (out.send(std::move(next)) != base::SendStatus::Sent || last) return;
            }
          });
          gate.close();
        },
        named));
  }

  // Returns true with a chunk in `into`, and false when there is nothing more to fetch: the gate
  // has closed or the transport answered with neither data nor NotYet. Waits double up to
  // kChunkRetryPause, and the final one is cut so that they add up to exactly `patience`.
  auto fetch = [&](std::uint64_t seq, ChunkFetch& into) -> Result<bool> {
    std::chrono::milliseconds waited{0};
    std::chrono::milliseconds pause = kChunkRetryFirstPause;
    for (;;) {
      if (!gate.open()) return false;
      if (request.is_cancelled()) return fail(Case::Cancelled);
      TVR_TRY_VOID(transport.get_chunk_into(seq, into));
      if (into.kind != ChunkFetch::Kind::NotYet) return into.kind == ChunkFetch::Kind::Data;
      // Tested after the poll, so the chunk is asked for once more when the whole patience has
      // been used up.
      if (waited >= patience) return fail(Case::ReceiveStalled);
      const std::chrono::milliseconds step = std::min(pause, patience - waited);
      clock.sleep_for(step);
      waited += step;
      pause = std::min<std::chrono::milliseconds>(pause * 2, kChunkRetryPause);
    }
  };
  thrown.run([&] {
    // Chunks within the declared size are fetched without waiting for the earlier ones to be
    // opened; from expected_chunks on, each waits for the one before it.
    for (std::uint64_t seq = start_seq; gate.may_fetch(seq, seq >= expected_chunks); ++seq) {
      if (request.is_cancelled()) {
        fetch_error = Error(Case::Cancelled);
        return;
      }
      auto kept = sealed_pool.try_recv();
      SealedChunk chunk{seq, kept ? std::move(*kept) : ChunkFetch()};
      auto fetched = fetch(seq, chunk.fetched);
      if (!fetched) {
        fetch_error = std::move(fetched).error();
        return;
      }
      // Stopping here sets no error. If the last chunk was written the receive is complete;
      // otherwise the checks after the joins report a failed stage or a truncated transfer.
      if (!*fetched || to_open.send(std::move(chunk)) != base::SendStatus::Sent) return;
    }
  });
  // What was fetched is still opened, hashed and written; then each stage ends in turn.
  { auto done = std::move(to_open); }
  // The error slots, got_last and sha belong to the stages until all four have ended.
  opening.join();
  checking.join();
  hashing.join();
  writing.join();
  thrown.rethrow();
  if (start_error) return fail(std::move(*start_error));
  // A later stage works on an earlier chunk, so its error is the one met first in file order.
  if (write_error) return fail(std::move(*write_error));
  if (check_error) return fail(std::move(*check_error));
  if (open_error) return fail(std::move(*open_error));
  // What the fetch met past the last chunk is a fetch the loop on one thread never made.
  if (!got_last) {
    if (fetch_error) return fail(std::move(*fetch_error));
    return fail(Case::TransferTruncated);
  }
  // Covers the kept prefix as well as the new chunks, and is the only content check against the
  // manifest when it has no chunk hashes.
  TVR_TRY(const Hash32 whole, sha.final());
  if (whole != m.plaintext_hash) return fail(Case::HashMismatch);
  // The file is whole and verified: a relay that missed the news only keeps its copy longer.
  if (auto told = transport.complete_receive(); !told) {
    base::log::log("filesend: could not tell the pipe the receive completed: " +
                   told.error().user_message());
  }
  return publish(*request.sink, m);
}

// Continues an accepted send over the relay, without a new offer or another look at the device
// keys. The manifest is rebuilt from the file with the recorded prefix, and the file is then
// sealed from record.next_seq under the recorded key.
Result<void> Engine::resume_send(const SenderResume& record, const RelayContext& relay,
                                 const std::function<void(std::uint64_t)>& on_progress,
                                 const IsCancelled& is_cancelled,
                                 const std::function<void(std::uint64_t)>& checkpoint) {
  relstats::Counters& counters = *config_.counters;
  counters.add(Counter::xfer_resumed);
  counters.add(Counter::xfer_resume_chunks_skipped, record.next_seq);
  const std::filesystem::path path(record.file_path);
  TVR_TRY(const Manifest manifest, build_manifest(path, record.nonce_prefix));
  // The key and prefix are reused, so the content has to be the same too; otherwise one nonce
  // would seal two different plaintexts.
  if (manifest.plaintext_hash != record.plaintext_hash) return fail(Case::HashMismatch);
  TVR_TRY(RelayTransport relay_transport,
          RelayTransport::open(relay.base, relay.token.view(), relay.transfer_id));
  // All chunks were uploaded and only the finish is outstanding, so nothing is sealed or sent
  // again.
  if (record.next_seq >= chunk_count(manifest.size)) return relay_transport.finish();
  TVR_TRY(ChunkCipher sealer,
          ChunkCipher::open(record.content_key, record.nonce_prefix, record.next_seq));
  // Progress is given as a count of chunks: sending chunk 4 reports 5.
  const OnSendEvent on_event = [&](const SendEvent& e) {
    if (e.kind == SendEvent::Kind::ChunkSent) on_progress(e.seq + 1);
  };
  const PersistSender persist = [&](const SenderResume& r) { checkpoint(r.next_seq); };
  TVR_TRY_VOID(stream_chunks(path, *manifest.chunk_hashes, sealer, relay_transport, on_event,
                             is_cancelled, record, persist, counters));
  return relay_transport.finish();
}

// Continues an interrupted receive. The order matters: the sink opens its file, verify_kept_prefix
// cuts that file to the verified part, and only then are new chunks appended. A failure discards
// nothing here, so the partial file stays available.
Result<std::filesystem::path> Engine::resume_receive(const ReceiverResume& record,
                                                     const ReceiveRequest& request) {
  relstats::Counters& counters = *config_.counters;
  // Kept chunks are verified in the record's file; a sink writing any other would publish the
  // rest after whatever that file holds.
  const std::optional<std::filesystem::path> into = request.sink->partial_file();
  if (!into || *into != std::filesystem::path(record.temp_path)) {
    return fail(Case::Api, "resume_receive: the sink does not continue the record's partial file");
  }
  TVR_TRY(const SealedBlob blob, SealedBlob::from_base64(record.sealed_manifest_b64));
  TVR_TRY(const OpenedOffer opened, open_from_sender(record.from_email, blob));
  TVR_TRY_VOID(check_manifest(opened.manifest));
  // The sink vets the temporary file named by the record before anything reads or cuts it;
  // it appends, so the cut below moves where its writes land.
  TVR_TRY_VOID(request.sink->on_manifest(opened.manifest));
  TVR_TRY(KeptPrefix kept, verify_kept_prefix(record, opened.manifest));
  // Everything was written before the interruption: finish from the file alone.
  if (kept.bytes == opened.manifest.size && kept.next_seq >= chunk_count(opened.manifest.size)) {
    TVR_TRY(const Hash32 whole, kept.sha.final());
    if (whole != opened.manifest.plaintext_hash) return fail(Case::HashMismatch);
    return publish(*request.sink, opened.manifest);
  }
  TVR_TRY(const std::unique_ptr<Transport> transport, request.connect());
  // The position, hash and byte count all come from the same verified prefix, as receive_chunks
  // requires.
  return receive_chunks(opened, *transport, kept.next_seq, std::move(kept.sha), kept.bytes, request,
                        counters, *config_.clock);
}

}  // namespace tolvarine_core::filesend
