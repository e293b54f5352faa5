/*
 * Sends and receives file offers over a framed LAN channel, either as one sealed body or as a
 * header followed by sealed chunks, depending on the protocol number. For resumable offers the
 * receiver answers the header with the number of chunks it holds, and the sender goes on from
 * there. The sending session keeps its key, nonce prefix and progress across attempts. The
 * receiver gathers the plaintext in memory or seals it again into a spool file; an interrupted
 * spool goes back to the caller in the form the resume table stores, to be matched against a later
 * header.
 */
#include "filesend/lan_offer_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/channel.hpp"
#include "base/saturating.hpp"
#include "base/secret.hpp"
#include "base/strict_json.hpp"
#include "base/thread.hpp"
#include "base/uuid.hpp"
#include "filesend/internal/wiped_buffer.hpp"

namespace tolvarine_core::filesend {
namespace {

using base::Json;
using error::Case;
using error::IoError;
using error::IoKind;

constexpr std::array<std::string_view, 1> kAckKeys = {"have"};
// {"have":n} and room for what a later receiver may add.
constexpr std::uint64_t kResumeAckCap = 4'096;

Error protocol(std::string_view text) {
  return Error(Case::LanProtocol, std::string(text));
}

// The view borrows the frame's bytes, so the frame must outlive it.
std::string_view as_text(const lan::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

using internal::WipedBuffer;

// The limit is the one read_offer_header applies, so an oversized header fails here before
// anything is written instead of being refused by the receiver.
Result<void> write_header_frame(lan::FrameChannel& channel, const FileOfferHeader& header) {
  TVR_TRY(const std::string text, header.encode());
  if (text.size() > kOfferHeaderCap) return fail(Error::too_large(text.size(), kOfferHeaderCap));
  return channel.write_frame(crypto::as_bytes(text));
}

// Loops because write may take only part: of 100 bytes, a call that takes 60 leaves 40 for the
// next. A signal is retried, and a result of 0 is an error so the loop cannot spin. After a
// failure the bytes already taken stay in the file.
Result<void> write_fd_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io_errno(errno, "write spool"));
    }
    if (n == 0) return fail(Error::io(IoError::of(IoKind::WriteZero, "write spool")));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// A large offer's chunks are carried by a chain of threads on each side, each doing one part
// of the work on one chunk while the next does its part on the one before: reading the file and
// sealing, then writing the frames; reading the frames, then opening, then storing. At most
// this many chunks wait between two of them, besides one in each.
constexpr std::size_t kChunksInFlight = 1;

// Chunks `first` .. count-1 of a version 2 offer, each opened, checked for its length and
// handed to the sink: `prepare` with its plaintext (to keep, or to turn into the bytes to
// store), then `store` (may be empty) with those bytes, which is followed by `progress`. Frames
// are read on the calling thread; opening, `prepare` and `store` each run on a helper thread of
// their own, in chunk order. `stored` always counts the chunks the sink took, also after a
// failure.
struct ChunkSink {
  // `out` may be a buffer that already went through `store`, so it can arrive holding an earlier
  // chunk's bytes. `prepare` must not count on it being empty.
  std::function<Result<void>(std::uint64_t seq, bool last, std::span<const std::uint8_t> plain,
                             std::vector<std::uint8_t>& out)>
      prepare;
  std::function<Result<void>(std::span<const std::uint8_t> bytes)> store;
};

struct OpenedChunk {
  std::uint64_t seq = 0;
  bool last = false;
  WipedBuffer plain;
};
struct PreparedChunk {
  std::uint64_t seq = 0;
  // Carried apart from `bytes`, whose length can differ: sealed bytes are longer, and they stay
  // empty when `prepare` keeps the plaintext itself. Progress counts plaintext.
  std::uint64_t plain_size = 0;
  std::vector<std::uint8_t> bytes;
};

// `opener` must stand at chunk `first`. The stages share no lock: each error has one writing
// thread, `stored` and `received` belong to the store stage, and all are read here only after the
// joins. With size 3'079, chunks of 1'024 and `first` 2, receiving starts at byte 2'048 and
// expects chunks of 1'024 and 7 bytes.
Result<void> receive_chunks(lan::FrameChannel& channel, ChunkCipher& opener, std::uint64_t size,
                            std::uint32_t chunk_size, std::uint64_t first, std::uint64_t& stored,
                            const ChunkSink& sink,
                            const std::function<void(std::uint64_t)>& progress) {
  const std::uint64_t count = offer_chunk_count(size, chunk_size);
  // The product can pass the end when the last chunk is short: 4 * 1'024 is 4'096 for a file of
  // 3'079 bytes.
  const std::uint64_t start = std::min(size, first * chunk_size);
  std::uint64_t received = start;
  std::optional<Error> open_error;
  std::optional<Error> prepare_error;
  std::optional<Error> store_error;
  auto [frames, incoming] = base::bounded_channel<lan::Bytes>(kChunksInFlight);
  auto [opened, to_prepare] = base::bounded_channel<OpenedChunk>(kChunksInFlight);
  auto [prepared, to_store] = base::bounded_channel<PreparedChunk>(kChunksInFlight);
  // Stored buffers come back to be prepared into again.
  auto [spent, reusable] = base::bounded_channel<std::vector<std::uint8_t>>(kChunksInFlight + 2);

  // Each stage owns its channel ends by move. When it returns they go with it, so the next stage's
  // recv comes back empty and that stage ends too, after finishing what was already queued.
  auto open_stage = [&, in = std::move(incoming), out = std::move(opened)]() mutable {
    std::uint64_t total = start;
    for (std::uint64_t i = first; i < count; ++i) {
      auto frame = in.recv();
      if (!frame) return;  // the reader stopped
      OpenedChunk chunk{i, i + 1 == count, {}};
      auto ok = [&]() -> Result<void> {
        TVR_TRY_VOID(opener.decrypt_chunk_into(i, chunk.last, *frame, chunk.plain.bytes));
        // A chunk that opens correctly must still have the exact length its position calls for:
        // full chunks up to the last, then the remainder. Without this a sender could shift all
        // later bytes or run past the declared size.
        const std::uint64_t expected = std::min<std::uint64_t>(chunk_size, size - total);
        const std::uint64_t got = chunk.plain.bytes.size();
        if (got > expected) return fail(Error::too_large(got, expected));
        if (got < expected) return fail(Error::truncated(expected, got));
        total += expected;
        return {};
      }();
      if (!ok) {
        open_error = std::move(ok).error();
        channel.stream().cut();  // the reader may be waiting for a frame that never comes
        return;
      }
      // Sending fails only when the next stage has gone, and that stage has recorded its own
      // error, so none is set here.
      if (out.send(std::move(chunk)) != base::SendStatus::Sent) return;
    }
  };
  auto prepare_stage = [&, in = std::move(to_prepare), out = std::move(prepared),
                        reusable = std::move(reusable)]() mutable {
    for (;;) {
      auto chunk = in.recv();
      if (!chunk) return;
      // Does not wait: when no stored buffer has come back yet, an empty one is used. Waiting here
      // could stall the chain on its own later stage.
      auto kept = reusable.try_recv();
      PreparedChunk next{chunk->seq, chunk->plain.bytes.size(),
                         kept ? std::move(*kept) : std::vector<std::uint8_t>()};
      if (auto ok = sink.prepare(chunk->seq, chunk->last, chunk->plain.bytes, next.bytes); !ok) {
        prepare_error = std::move(ok).error();
        channel.stream().cut();
        return;
      }
      if (out.send(std::move(next)) != base::SendStatus::Sent) return;
    }
  };
  auto store_stage = [&, in = std::move(to_store), spent = std::move(spent)]() mutable {
    for (;;) {
      auto chunk = in.recv();
      if (!chunk) return;  // everything opened is stored
      // Without a `store` the chunk still passes through here, so counting and progress work the
      // same for both kinds of sink.
      if (sink.store) {
        if (auto kept = sink.store(chunk->bytes); !kept) {
          store_error = std::move(kept).error();
          channel.stream().cut();
          return;
        }
      }
      // Advanced only after the store succeeded, so after a failure it is the number of whole
      // chunks kept, which the spooled receive uses as its resume point. `progress` therefore runs
      // on this helper thread, not on the caller's.
      stored = chunk->seq + 1;
      received += chunk->plain_size;
      if (progress) progress(received);
      static_cast<void>(spent.try_send(std::move(chunk->bytes)));
    }
  };
  const base::SpawnOptions named{true, {}, 0};
  TVR_TRY(base::ThreadHandle storing,
          base::spawn_guarded("offer-store", std::move(store_stage), named));
  TVR_TRY(base::ThreadHandle preparing,
          base::spawn_guarded("offer-reseal", std::move(prepare_stage), named));
  TVR_TRY(base::ThreadHandle opening,
          base::spawn_guarded("offer-open", std::move(open_stage), named));
  std::optional<Error> read_error;
  for (std::uint64_t i = first; i < count; ++i) {
    // The largest sealed chunk is a full chunk plus its tag. The cap bounds what one frame can
    // make this side hold; the exact length is checked after opening.
    auto frame = channel.read_sealed_payload(std::uint64_t{chunk_size} + kChunkTagBytes);
    if (!frame) {
      read_error = std::move(frame).error();
      break;
    }
    // A failed send means the open stage has stopped. Its reason is picked up after the joins.
    if (frames.send(std::move(*frame)) != base::SendStatus::Sent) break;
  }
  // What was read is still opened, prepared and stored; then each helper ends in turn.
  { auto done = std::move(frames); }
  // The helpers refer to locals of this function and to the caller's objects, so all three must
  // have ended before the errors are read or the function returns.
  opening.join();
  preparing.join();
  storing.join();
  // Checked from the last stage back to the reader. A stage that fails cuts the stream, which
  // makes the pending read fail as well; taking the read error first would report that consequence
  // instead of the cause.
  if (store_error) return fail(std::move(*store_error));
  if (prepare_error) return fail(std::move(*prepare_error));
  if (open_error) return fail(std::move(*open_error));
  if (read_error) return fail(std::move(*read_error));
  // Catches an end without a recorded error: all declared bytes must have been counted and the
  // opener must have accepted a final chunk.
  if (received != size || !opener.finished()) return fail(Error::truncated(size, received));
  return {};
}

// Receives a version 1 offer whole in memory. The declared size is refused before anything more is
// read.
Result<LanFileOffer> recv_v1(lan::FrameChannel& channel, const crypto::Key& mesh_key,
                             const FileOfferHeader& header) {
  if (header.size > kOfferInMemoryMax)
    return fail(Error::too_large(header.size, kOfferInMemoryMax));
  // The nonce is checked before the body is read.
  TVR_TRY(const auto nonce, unb64(header.nonce));
  if (nonce.size() != crypto::kNonceLen)
    return fail(Case::MalformedKey, "file offer nonce is not NONCE_LEN bytes");
  // The cap is the largest allowed plaintext plus its tag, whatever smaller size the header
  // claims.
  TVR_TRY(const lan::Bytes body, channel.read_frame_capped(kOfferInMemoryMax + crypto::kTagLen));
  TVR_TRY(base::SecretBytes plain, open_v1_body(mesh_key, header, body));
  return offer_of(header, OfferData(std::move(plain)));
}

SpooledReceive failed(Error e) {
  SpooledReceive r;
  r.outcome = SpooledReceive::Outcome::Failed;
  r.error = std::move(e);
  return r;
}

// A version 2 offer into a spool: either a new one from chunk 0 or a resumed partial.
struct SpoolState {
  SealedSpool spool;
  base::Fd file;
  // Comes with the spool from SealedSpool::create, separate from the key the chunks travelled
  // under. It continues the spool's chunk sequence, so it has to move along with the file when a
  // partial is kept.
  ChunkCipher sealer;
  // Chunks already in the file, which is also the number of the next chunk to ask for.
  std::uint64_t held = 0;
};

}  // namespace

// The tests rely on the thresholds rising in this order: each one is reached only when the
// protocol number has passed those before it.
OfferForm offer_form_for(std::uint32_t proto) {
  if (proto < kOfferFilesFrom) return OfferForm::None;
  if (proto < kOfferChunkedFrom) return OfferForm::Whole;
  if (proto < kOfferResumableFrom) return OfferForm::Chunked;
  return OfferForm::Resumable;
}

Result<std::string> ResumeAck::encode() const {
  Json j = Json::object();
  j["have"] = have;
  return j.dump();
}

// Only the form is checked here. Whether `have` fits the file is decided in
// send_session_with_progress, which knows the chunk count.
Result<ResumeAck> ResumeAck::parse(std::string_view text) {
  base::StrictJsonOptions options;
  options.kept_keys = kAckKeys;
  options.defer_number_faults = true;
  options.defer_duplicate_keys = true;
  TVR_TRY(const Json value, base::parse_strict(text, options));
  TVR_TRY(const auto r, base::ObjectReader::of(value));
  ResumeAck ack;
  TVR_TRY(ack.have, r.u64("have"));
  return ack;
}

// Keeps a pointer to the random source, which must outlive the session because rekey and header
// sealing draw from it later.
LanSendSession::LanSendSession(LanOfferMeta meta, crypto::Key key, const NoncePrefix& prefix,
                               base::RandomSource& random)
    : meta_(std::move(meta)), key_(std::move(key)), prefix_(prefix), random_(&random) {}

Result<LanSendSession> LanSendSession::create(std::string name, std::string mime,
                                              std::string from_name, std::uint64_t size,
                                              base::RandomSource& random) {
  TVR_TRY(std::string id, base::uuid_v4(random));
  TVR_TRY(crypto::Key key, crypto::random_key(random));
  TVR_TRY(const NoncePrefix prefix, crypto::random_array<12>(random));
  LanOfferMeta meta{std::move(name), std::move(mime), std::move(id), std::move(from_name), size};
  return LanSendSession(std::move(meta), std::move(key), prefix, random);
}

// Both values are drawn before any member changes, so a failing random source leaves the session
// as it was. The counters and tags describe chunks under the old key and must go with it. The
// transfer id stays; the new prefix is what makes take_partial drop a spool begun under the old
// one.
Result<void> LanSendSession::rekey() {
  TVR_TRY(crypto::Key key, crypto::random_key(*random_));
  TVR_TRY(const NoncePrefix prefix, crypto::random_array<12>(*random_));
  key_ = std::move(key);
  prefix_ = prefix;
  acked_ = 0;
  sent_ = 0;
  tags_.clear();
  return {};
}

// Sends a version 1 offer: the header frame, then one sealed body. The id in `meta` is replaced by
// a new one, so calling this twice makes two separate offers.
Result<void> send_offer(lan::FrameChannel& channel, const crypto::Key& mesh_key,
                        const LanOfferMeta& meta, std::span<const std::uint8_t> plaintext,
                        base::RandomSource& random) {
  if (plaintext.size() > kOfferInMemoryMax)
    return fail(Error::too_large(plaintext.size(), kOfferInMemoryMax));
  LanOfferMeta m = meta;
  TVR_TRY(m.transfer_id, base::uuid_v4(random));
  TVR_TRY(const SealedV1Offer sealed, seal_v1(mesh_key, m, plaintext, random));
  TVR_TRY_VOID(write_header_frame(channel, sealed.header));
  return channel.write_frame(sealed.body);
}

// Sends the header, reads the acknowledgement if the protocol has one, then sends the chunks from
// there on. After a failure the caller may pass the same session again: `acked_` holds what the
// peer confirmed, `sent_` how far writing got, and `tags_` the tags of chunks sent. `fd` must be
// seekable. When a peer cannot resume, a session that has already sent takes a new key first, so
// no nonce is used again.
Result<void> send_session_with_progress(lan::FrameChannel& channel, const crypto::Key& mesh_key,
                                        std::uint32_t proto, LanSendSession& session, int fd,
                                        const SendProgress& progress) {
  const bool resumable = proto >= kOfferResumableFrom;
  // Without an acknowledgement the receiver starts at chunk 0 again.
  if (!resumable && session.sent_ > 0) TVR_TRY_VOID(session.rekey());
  const std::uint64_t size = session.size();
  const std::uint32_t chunk = session.chunk_size();
  const std::uint64_t count = offer_chunk_count(size, chunk);
  TVR_TRY(const FileOfferHeader header,
          seal_v2_header(mesh_key, session.meta(), session.content_key(), session.nonce_prefix(),
                         chunk, resumable, session.random()));
  TVR_TRY_VOID(write_header_frame(channel, header));

  std::uint64_t have = 0;
  if (resumable) {
    TVR_TRY(const lan::Bytes frame, channel.read_frame_capped(kResumeAckCap));
    TVR_TRY(const ResumeAck ack, ResumeAck::parse(as_text(frame)));
    have = ack.have;
    // A value equal to the count is valid and means there is nothing left to send. For a file of
    // four chunks 4 is accepted and 5 refused.
    if (have > count) return fail(protocol("resume ack claims more chunks than the file has"));
    // With 3 chunks confirmed earlier, an answer of 1 means the peer lost its partial. This
    // attempt ends, and the next one starts at chunk 0 under the new key.
    if (have < session.acked_) {
      TVR_TRY_VOID(session.rekey());
      return fail(
          protocol("peer no longer holds the chunks it confirmed; restarting with fresh keys"));
    }
    session.acked_ = have;
  }
  // Reported before any chunk, so a resumed transfer starts at its real position. The minimum
  // matters when everything is held and the last chunk is short.
  if (progress) progress(std::min(size, have * chunk), size);
  if (have == count) return {};

  if (::lseek(fd, static_cast<off_t>(have * chunk), SEEK_SET) < 0)
    return fail(Error::io_errno(errno, "seek file"));
  // Opened at chunk `have`, in step with the file offset set above: with `have` 2 and chunks of
  // 1'024, sealing starts at chunk 2 and reading at byte 2'048.
  TVR_TRY(ChunkCipher sealer,
          ChunkCipher::open(session.content_key().bytes(), session.nonce_prefix(), have));
  // The file is read and sealed on a helper thread; this one writes the frames.
  std::optional<Error> stage_error;
  bool changed = false;
  auto [to_write, sealed_chunks] =
      base::bounded_channel<std::vector<std::uint8_t>>(kChunksInFlight);
  // Written buffers come back to be sealed into again: a fresh megabyte each time costs its
  // page faults and zero fill.
  auto [spent, reusable] = base::bounded_channel<std::vector<std::uint8_t>>(kChunksInFlight + 2);
  // While this runs, the helper alone uses the file, the sealer and `tags_`, and the writing
  // thread alone uses `sent_`, so the session needs no lock. Anything touching both, such as
  // rekey, has to wait for the join.
  auto stage = [&, to_write = std::move(to_write), reusable = std::move(reusable)]() mutable {
    WipedBuffer plain;
    std::uint64_t read = std::min(size, have * chunk);
    const auto seal = [&](std::uint64_t i) -> Result<std::vector<std::uint8_t>> {
      // The last chunk takes what remains: for 3'079 bytes, 7 after three chunks of 1'024.
      const std::uint64_t want = std::min<std::uint64_t>(chunk, size - read);
      plain.bytes.resize(static_cast<std::size_t>(want));
      TVR_TRY(const std::size_t got, read_full(fd, plain.bytes));
      if (got < want)
        return fail(Error::io(IoError::of(IoKind::UnexpectedEof, "file shrank while it was sent")));
      auto kept = reusable.try_recv();
      std::vector<std::uint8_t> sealed = kept ? std::move(*kept) : std::vector<std::uint8_t>();
      TVR_TRY_VOID(sealer.encrypt_chunk_into(i, i + 1 == count, plain.bytes, sealed));
      // The buffer is used again for the next chunk, so the plaintext is cleared as soon as it is
      // sealed.
      base::wipe(plain.bytes);
      read += want;
      LanSendSession::ChunkTag tag{};
      std::copy(sealed.end() - kChunkTagBytes, sealed.end(), tag.begin());
      // The tag stands for the whole chunk, since under one key and nonce other plaintext gives
      // another tag. If three chunks were sent and the peer holds one, chunks 1 and 2 are compared
      // here and chunk 3 gets a new entry.
      if (i < session.tags_.size() && session.tags_[i]) {
        // Sent before under this key and nonce and lost on the way: only the very same bytes
        // may go again. Other bytes under a used nonce would give both texts away.
        if (tag != *session.tags_[i]) {
          changed = true;
          return fail(Error::io(
              IoError::of(IoKind::InvalidData, "the source file changed while it was being sent")));
        }
      } else {
        // Growing straight to i + 1 can leave empty entries for chunks skipped by the
        // acknowledgement, which is why an entry is tested for a value before it is compared.
        if (i >= session.tags_.size()) session.tags_.resize(i + 1);
        session.tags_[i] = tag;
      }
      return sealed;
    };
    for (std::uint64_t i = have; i < count; ++i) {
      auto sealed = seal(i);
      if (!sealed) {
        stage_error = std::move(sealed).error();
        return;
      }
      if (to_write.send(std::move(*sealed)) != base::SendStatus::Sent) return;
    }
  };
  TVR_TRY(base::ThreadHandle sealing,
          base::spawn_guarded("offer-seal", std::move(stage), base::SpawnOptions{true, {}, 0}));
  std::optional<Error> write_error;
  std::uint64_t done = std::min(size, have * chunk);
  for (std::uint64_t i = have; i < count; ++i) {
    auto sealed = sealed_chunks.recv();
    if (!sealed) break;  // the helper failed
    if (auto w = channel.write_sealed_payload(*sealed); !w) {
      write_error = std::move(w).error();
      break;
    }
    // The maximum keeps the mark from falling during a resend: with three chunks sent before,
    // writing chunk 1 again leaves it at 3.
    session.sent_ = std::max(session.sent_, i + 1);
    static_cast<void>(spent.try_send(std::move(*sealed)));  // full or gone: freed here
    done += std::min<std::uint64_t>(chunk, size - done);
    if (progress) progress(done, size);
  }
  { auto done_reading = std::move(sealed_chunks); }  // a helper waiting to hand one over ends
  sealing.join();
  // Chunks sealed but never written were never seen: their nonces are still unused.
  if (session.tags_.size() > session.sent_) session.tags_.resize(session.sent_);
  // Waits for the join because it clears the tags the helper uses. The next attempt then sends the
  // changed file from chunk 0 under a new key, and this one still returns the stage's error.
  if (changed) TVR_TRY_VOID(session.rekey());
  if (write_error) return fail(std::move(*write_error));
  if (stage_error) return fail(std::move(*stage_error));
  // Sealing left the file offset at `size`, so one more readable byte means the file has grown.
  // This shows only after all chunks are written, and the caller then gets an error although the
  // peer may have the first `size` bytes complete.
  std::uint8_t extra = 0;
  if (auto more = read_full(fd, std::span<std::uint8_t>(&extra, 1)); more && *more == 1)
    return fail(Error::too_large(size + 1, size));
  return {};
}

// Chooses the form by protocol number. The whole-file form takes only the metadata and random
// source from the session; its key, prefix and counters stay unused, and a retry sends everything
// again.
Result<void> send_file_at_proto(lan::FrameChannel& channel, const crypto::Key& mesh_key,
                                std::uint32_t proto, LanSendSession& session, int fd,
                                const SendProgress& progress) {
  switch (offer_form_for(proto)) {
    case OfferForm::None:
      return fail(Error(Case::PeerNotAvailable));
    case OfferForm::Whole: {
      const std::uint64_t size = session.size();
      if (size > kOfferInMemoryMax) return fail(Error::too_large(size, kOfferInMemoryMax));
      if (::lseek(fd, 0, SEEK_SET) < 0) return fail(Error::io_errno(errno, "seek file"));
      // One byte more than expected tells a file that grew from one read whole.
      base::SecretBytes plain(static_cast<std::size_t>(size) + 1);
      TVR_TRY(const std::size_t got,
              read_full(fd, std::span<std::uint8_t>(plain.data(), plain.size())));
      if (got > size) return fail(Error::too_large(size + 1, size));
      if (got < size)
        return fail(Error::io(IoError::of(IoKind::UnexpectedEof, "file shrank while it was sent")));
      return send_offer(channel, mesh_key, session.meta(),
                        std::span<const std::uint8_t>(plain.data(), got), session.random());
    }
    case OfferForm::Chunked:
    case OfferForm::Resumable:
      return send_session_with_progress(channel, mesh_key, proto, session, fd, progress);
  }
  return fail(Error(Case::PeerNotAvailable));
}

// There is no timer: the lookups and changes below call this first, so an old partial and its
// spool stay until the table is next used. An entry whose age equals the limit is already dropped.
// The monotonic clock keeps changes of the wall clock from mattering.
void ResumeTable::expire() {
  const base::MonoTime now = clock_->monotonic();
  std::erase_if(partials_,
                [&](const auto& entry) { return now - entry.second.kept >= kResumePartialLife; });
}

bool ResumeTable::is_completed(std::string_view transfer_id) {
  expire();
  return std::find(completed_.begin(), completed_.end(), transfer_id) != completed_.end();
}

// The entry leaves the table whether it matches or not, so the caller becomes the spool's only
// owner and two receives cannot write to one file. A different sender prefix means the sender has
// changed keys and will not continue the old sequence.
std::optional<PartialSpool> ResumeTable::take_partial(const FileOfferHeader& header,
                                                      const NoncePrefix& sender_prefix) {
  expire();
  const auto at = partials_.find(header.transfer_id);
  if (at == partials_.end()) return std::nullopt;
  PartialSpool partial = std::move(at->second);
  partials_.erase(at);
  const FileOfferHeader& kept = partial.header;
  if (kept.size != header.size || kept.chunk_size != header.chunk_size ||
      kept.name != header.name || kept.mime != header.mime || kept.from_name != header.from_name ||
      partial.sender_prefix != sender_prefix)
    return std::nullopt;  // dropped here, its spool with it
  return partial;
}

void ResumeTable::put_partial(PartialSpool partial) {
  expire();
  // Room is made only for a new id, since replacing an entry does not grow the table. The partial
  // kept longest ago goes first.
  if (!partials_.contains(partial.header.transfer_id) && partials_.size() >= kResumeMaxPartials) {
    const auto oldest = std::min_element(
        partials_.begin(), partials_.end(),
        [](const auto& a, const auto& b) { return a.second.kept < b.second.kept; });
    partials_.erase(oldest);
  }
  // The id is copied out first because the partial that holds it is moved in the same call.
  std::string id = partial.header.transfer_id;
  partials_.insert_or_assign(std::move(id), std::move(partial));
}

// Adds up chunks held times chunk size, so 3 chunks of 1'024 count as 3'072 bytes; tags are not
// included. Saturating arithmetic keeps a huge total at the maximum instead of wrapping to a small
// one. Expired partials still count until another call removes them.
std::uint64_t ResumeTable::partial_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [id, partial] : partials_) {
    total = base::saturating_add(
        total, base::saturating_mul(partial.held, partial.header.chunk_size.value_or(0)));
  }
  return total;
}

// Also drops a partial of the same id. Marking an id twice neither adds it again nor moves it back
// in line; beyond the limit the earliest completed ids are forgotten.
void ResumeTable::mark_completed(const std::string& transfer_id) {
  expire();
  partials_.erase(transfer_id);
  if (std::find(completed_.begin(), completed_.end(), transfer_id) == completed_.end())
    completed_.push_back(transfer_id);
  while (completed_.size() > kResumeMaxCompleted) completed_.pop_front();
}

// Reads and parses only. Callers still have to check size and version before acting on the header.
Result<FileOfferHeader> read_offer_header(lan::FrameChannel& channel) {
  TVR_TRY(const lan::Bytes frame, channel.read_frame_capped(kOfferHeaderCap));
  return FileOfferHeader::parse(as_text(frame));
}

// Receives an offer of either version into memory. The declared size is checked first because the
// version 2 path allocates that much before a chunk arrives.
Result<LanFileOffer> recv_offer_at_proto(lan::FrameChannel& channel, const crypto::Key& mesh_key,
                                         std::uint32_t proto) {
  TVR_TRY(const FileOfferHeader header, read_offer_header(channel));
  if (header.size > kOfferInMemoryMax)
    return fail(Error::too_large(header.size, kOfferInMemoryMax));
  TVR_TRY_VOID(check_offer_version(header));
  if (header.v == 1) return recv_v1(channel, mesh_key, header);
  TVR_TRY(const V2Params params, V2Params::from_header(mesh_key, header));
  // Nothing is kept between attempts here, so the answer is always 0. It must be sent: a sender at
  // this protocol level waits for it before its first chunk. The protocol number decides this on
  // both sides, not the header.
  if (proto >= kOfferResumableFrom) TVR_TRY_VOID(lan::write_json(channel, ResumeAck{0}));
  TVR_TRY(ChunkCipher opener,
          ChunkCipher::open(params.content_key.bytes(), params.nonce_prefix, 0));
  base::SecretBytes plain(static_cast<std::size_t>(header.size));
  std::size_t at = 0;
  std::uint64_t stored = 0;
  TVR_TRY_VOID(
      receive_chunks(channel, opener, header.size, params.chunk_size, 0, stored,
                     ChunkSink{[&](std::uint64_t, bool, std::span<const std::uint8_t> chunk,
                                   std::vector<std::uint8_t>&) -> Result<void> {
                                 // Runs on a helper thread, in chunk order. receive_chunks has
                                 // already checked each length against the declared size, so `at`
                                 // cannot pass the end of `plain`, and it joins its helpers before
                                 // these locals go away.
                                 std::copy(chunk.begin(), chunk.end(), plain.data() + at);
                                 at += chunk.size();
                                 return {};
                               },
                               {}},
                     {}));
  return offer_of(header, OfferData(std::move(plain)));
}

// Version 1 offers stay in memory; version 2 chunks are sealed again into a spool as they arrive.
// The result is received, already completed, interrupted with a partial to keep, or failed. This
// function takes partials out of the table but does not put them back: that is left to the caller.
SpooledReceive recv_offer_spooled_resumable(lan::FrameChannel& channel, const crypto::Key& mesh_key,
                                            std::uint32_t proto,
                                            const std::filesystem::path& spool_dir,
                                            SharedResumeTable& resume, const ReceiveHooks& hooks) {
  auto header_read = read_offer_header(channel);
  if (!header_read) return failed(header_read.error());
  const FileOfferHeader header = std::move(*header_read);
  if (header.size > kOfferSpoolMax) return failed(Error::too_large(header.size, kOfferSpoolMax));
  if (auto v = check_offer_version(header); !v) return failed(v.error());
  if (header.v == 1) {
    auto offer = recv_v1(channel, mesh_key, header);
    if (!offer) return failed(offer.error());
    SpooledReceive r;
    r.outcome = SpooledReceive::Outcome::Received;
    r.offer = std::move(*offer);
    return r;
  }

  auto params = V2Params::from_header(mesh_key, header);
  if (!params) return failed(params.error());
  const NoncePrefix sender_prefix = params->nonce_prefix;
  const std::uint64_t count = offer_chunk_count(header.size, params->chunk_size);
  const bool resumable = proto >= kOfferResumableFrom;

  std::optional<PartialSpool> partial;
  if (resumable) {
    bool completed = false;
    {
      // The lock covers only the lookup, not the transfer, so other receives can use the table
      // while this one waits for the network.
      auto table = lock_resume_table(resume);
      completed = table->is_completed(header.transfer_id);
      if (!completed) partial = table->take_partial(header, sender_prefix);
    }
    if (completed) {
      // Claiming all chunks makes the sender stop without sending any. This serves a sender that
      // missed the end of a transfer and offers it again.
      if (auto w = lan::write_json(channel, ResumeAck{count}); !w) return failed(w.error());
      SpooledReceive r;
      r.outcome = SpooledReceive::Outcome::AlreadyCompleted;
      return r;
    }
  }

  std::optional<SpoolState> state;
  if (partial) {
    state.emplace(SpoolState{std::move(partial->spool), std::move(partial->file),
                             std::move(partial->sealer), partial->held});
    partial.reset();
  } else {
    auto created = SealedSpool::create(spool_dir, params->chunk_size, header.size);
    if (!created) return failed(created.error());
    state.emplace(SpoolState{std::move(created->spool), std::move(created->file),
                             std::move(created->sealer), 0});
  }
  // One number sets the answer to the sender, the opener's start and the spool's next chunk. If
  // they differed, chunks would be opened or stored under the wrong position.
  const std::uint64_t first = state->held;
  if (resumable) {
    // A reused partial whose answer cannot be sent goes with the state here.
    if (auto w = lan::write_json(channel, ResumeAck{first}); !w) return failed(w.error());
  }
  const LanOfferMeta meta = meta_of(header);
  if (hooks.on_start) hooks.on_start(meta);

  auto opener = ChunkCipher::open(params->content_key.bytes(), params->nonce_prefix, first);
  if (!opener) return failed(opener.error());
  std::uint64_t stored = first;
  // Called from the store thread, so the hook runs there too. With a throttle, some steps are not
  // reported.
  const auto progress = [&](std::uint64_t received) {
    if (!hooks.on_progress) return;
    if (hooks.throttle && !hooks.throttle->should_emit(received, header.size)) return;
    hooks.on_progress(meta.transfer_id, received, header.size);
  };
  // A spool write that failed may have left part of a chunk behind, and a failed sealing the
  // sealer in doubt: never resumed.
  std::atomic<bool> spool_broken = false;
  // The two functions run on different helper threads and both may set the flag, hence the atomic.
  // A spool chunk has the same number and final flag as the chunk it came from.
  const ChunkSink sink{[&](std::uint64_t seq, bool last, std::span<const std::uint8_t> plain,
                           std::vector<std::uint8_t>& out) -> Result<void> {
                         auto sealed = state->sealer.encrypt_chunk_into(seq, last, plain, out);
                         if (!sealed) spool_broken = true;
                         return sealed;
                       },
                       [&](std::span<const std::uint8_t> bytes) -> Result<void> {
                         auto written = write_fd_all(state->file.get(), bytes);
                         if (!written) spool_broken = true;
                         return written;
                       }};
  auto got = receive_chunks(channel, *opener, header.size, params->chunk_size, first, stored, sink,
                            progress);
  if (!got) {
    // Worth keeping only with at least one whole chunk stored and at least one still to come. If 2
    // of 4 are stored when the connection drops, the partial records 2, and a matching later offer
    // is answered with 2.
    if (resumable && !spool_broken && stored > 0 && stored < count) {
      SpooledReceive r;
      r.outcome = SpooledReceive::Outcome::Interrupted;
      r.error = got.error();
      // The header and sender prefix are kept to be compared by take_partial. The transfer's
      // content key is not, since the next header brings it again. The time set here starts the
      // partial's life.
      r.partial.emplace(PartialSpool{header, std::move(state->spool), std::move(state->file),
                                     std::move(state->sealer), sender_prefix, stored,
                                     resume.table.clock().monotonic()});
      return r;
    }
    return failed(got.error());
  }
  // Closes the file used for writing before the spool is handed over for reading. The id is marked
  // completed only now, with all chunks stored, so a repeated offer is not turned away while data
  // is still missing.
  state->file.reset();
  if (resumable) lock_resume_table(resume)->mark_completed(header.transfer_id);
  SpooledReceive r;
  r.outcome = SpooledReceive::Outcome::Received;
  r.offer = offer_of(header, OfferData(std::move(state->spool)));
  return r;
}

}  // namespace tolvarine_core::filesend
