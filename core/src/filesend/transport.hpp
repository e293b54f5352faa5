// The pipe a transfer's sealed chunks travel through. The send loop puts chunks in order and ends
// with `finish`; the receive loop gets them in order and ends with `complete_receive`. A
// transport belongs to the one thread running a transfer and is dropped after any error: nothing
// is retried inside it.
//
// `RelayTransport` stores and fetches chunks through the account service's relay, one blocking
// HTTP request per call, at most 30 s each. Only sealed bytes and sizes reach the relay.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/http.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "lan/stream.hpp"

namespace tolvarine_core::filesend {

// One full sealed chunk: 4,194,288 bytes of plaintext and the 16-byte tag.
inline constexpr std::size_t kMaxSealedChunk = 4'194'304;

struct ChunkFetch {
  enum class Kind : std::uint8_t {
    Data,    // `bytes` is the chunk
    NotYet,  // not stored yet: ask again later
    Done,    // the sender finished; nothing more to fetch
  };
  Kind kind = Kind::Data;
  std::vector<std::uint8_t> bytes;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<void> put_chunk(std::uint64_t seq, bool last,
                                 std::span<const std::uint8_t> sealed) = 0;
  virtual Result<ChunkFetch> get_chunk(std::uint64_t seq) = 0;
  // As `get_chunk`, into `out`, whose buffer a pipe may fill again from chunk to chunk so that
  // a transfer allocates it once.
  virtual Result<void> get_chunk_into(std::uint64_t seq, ChunkFetch& out) {
    TVR_TRY(out, get_chunk(seq));
    return {};
  }
  virtual Result<void> finish() = 0;
  virtual Result<void> complete_receive() { return {}; }
  // Whether a put chunk stays where a resumed send (always over the relay) finds it: only
  // then may a sender's checkpoint move past it.
  virtual bool keeps_chunks() const { return false; }
};

class RelayTransport final : public Transport {
 public:
  // Every trailing "/" of `base` is removed. The bearer token is sent with every call, so the
  // base must be https or this machine (the account client's rule; kind validation otherwise).
  static Result<RelayTransport> open(std::string_view base, std::string_view token,
                                     std::string transfer_id,
                                     account::TransportOptions options = {});
  static Result<RelayTransport> open(std::string_view base, std::string_view token,
                                     std::string transfer_id,
                                     std::shared_ptr<account::HttpTransport> http);

  // More than `kMaxSealedChunk` bytes fail with `TransferTooLarge` before any request. The last
  // flag is not sent: the receiver learns it from the sealed chunk.
  Result<void> put_chunk(std::uint64_t seq, bool last,
                         std::span<const std::uint8_t> sealed) override;
  Result<ChunkFetch> get_chunk(std::uint64_t seq) override;
  // Tells the relay the sender is done. A reply of {"ok": false} is a refusal (`Transport`).
  Result<void> finish() override;
  bool keeps_chunks() const override { return true; }

 private:
  RelayTransport(std::string base, base::SecretBytes token, std::string transfer_id,
                 std::shared_ptr<account::HttpTransport> http)
      : base_(std::move(base)),
        token_(std::move(token)),
        transfer_id_(std::move(transfer_id)),
        http_(std::move(http)) {}
  Result<account::HttpReply> post(std::string_view path, account::HttpRequest request) const;

  std::string base_;
  base::SecretBytes token_;
  std::string transfer_id_;
  std::shared_ptr<account::HttpTransport> http_;
};

// Chunks as frames of the LAN protocol over a connection whose peer is already authenticated:
// payload 0x01, the sequence number (u64 big-endian), the last flag (1 or 0), the sealed chunk.
// Frames are not encrypted again: every chunk is sealed end to end. The end of the transfer is
// known from the final sealed chunk, so `finish` and `complete_receive` send nothing.
class LanTransport final : public Transport {
 public:
  static constexpr std::size_t kFrameCap = kMaxSealedChunk + 10;

  explicit LanTransport(std::unique_ptr<lan::ByteStream> stream) : stream_(std::move(stream)) {}
  // More than `kMaxSealedChunk` bytes fail with `TransferTooLarge`, nothing written.
  Result<void> put_chunk(std::uint64_t seq, bool last,
                         std::span<const std::uint8_t> sealed) override;
  // A frame over `kFrameCap` is `TransferTooLarge`; a short one or another kind "bad lan
  // frame", another sequence number "lan chunk seq mismatch" (`LanProtocol`).
  Result<ChunkFetch> get_chunk(std::uint64_t seq) override;
  Result<void> get_chunk_into(std::uint64_t seq, ChunkFetch& out) override;
  Result<void> finish() override { return {}; }

 private:
  std::unique_ptr<lan::ByteStream> stream_;
};

// A failed relay request as the transfer sees it: 404 `TransferNotFound`, 413
// `TransferTooLarge`, 429 `QuotaExceeded`, 507 `RelayFull` (whatever the body says); any other
// status `Transport` with the body's "error" string, else "http <status>".
Error relay_err(const account::HttpReply& reply);

}  // namespace tolvarine_core::filesend
