// The pairing exchange: three records over one connection move the vault id and key from a
// device of the vault (the approver) to a new device (the joiner), keyed only by the code one
// shows and the other types. `HelloA` (approver), `ReplyB` (joiner), `DeliverA` (approver), each
// compact JSON in one frame. SPAKE2 runs inside the first two; each side then proves it used the
// same code, and the third carries the credentials sealed under a key from the exchange.
// Versions 3 to 6: from 4 both mesh device ids are exchanged and bound, from 5 both names too,
// so nobody on the path can relabel the new device. From 6 the joiner answers the delivery with
// `AckB`, a tag that only a joiner that opened it can make, and the approver counts the pairing
// done only then: a joiner gone before it had the key never becomes a device of the vault.
//
// Step functions are pure on their arguments; the drivers block on a stream the caller owns,
// connected, with its write timeout set; each read of theirs takes a `FrameWait`. No threads,
// no shared state: any thread, several exchanges at once. Secrets are wiped when their state
// is dropped, whatever the outcome; nothing here logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/random.hpp"
#include "lan/frame.hpp"
#include "lan/socket.hpp"
#include "pairing/key_schedule.hpp"
#include "pairing/spake2.hpp"

namespace tolvarine_core::pairing {

inline constexpr std::uint32_t kMinPairVersion = 3;
inline constexpr std::uint32_t kMaxPairVersion = 6;
inline constexpr std::uint32_t kAckFrom = 6;
inline constexpr std::size_t kMaxPairNameLen = 128;  // UTF-8 bytes
// Every pairing record is small and read before the peer is known: one cap for all.
inline constexpr lan::FrameCap kPairingFrameCap = lan::kPreAuthCap;
// Once a frame has started, the rest of it must arrive within this.
inline constexpr std::chrono::milliseconds kFrameRestWait{5'000};
// The joiner acknowledges as soon as it has opened the delivery: nobody types anything first.
inline constexpr std::chrono::milliseconds kAckWait{10'000};
// The `LanProtocol` text of a delivery that was never acknowledged, or not by its joiner.
inline constexpr std::string_view kAckRefused = "the new device did not confirm the pairing";

// The records as they travel; binary values are padded standard base64.
struct HelloA {
  std::uint32_t v = 0;
  std::string id_a;
  std::string name_a;
  std::string nonce_a;
  std::string msg_a;
  std::optional<std::string> mesh_a;  // written only from version 4
  Result<std::string> encode() const;
  static Result<HelloA> parse(std::string_view payload);
  bool operator==(const HelloA&) const = default;
};

struct ReplyB {
  std::string id_b;
  std::string name_b;
  std::string nonce_b;
  std::string msg_b;
  std::string mac_j;
  std::optional<std::string> mesh_b;  // written only from version 4
  Result<std::string> encode() const;
  static Result<ReplyB> parse(std::string_view payload);
  bool operator==(const ReplyB&) const = default;
};

struct DeliverA {
  std::string mac_a;
  std::string nonce;
  std::string sealed;
  Result<std::string> encode() const;
  static Result<DeliverA> parse(std::string_view payload);
  bool operator==(const DeliverA&) const = default;
};

// From version 6, joiner to approver after `DeliverA`.
struct AckB {
  std::string mac_d;
  Result<std::string> encode() const;
  static Result<AckB> parse(std::string_view payload);
  bool operator==(const AckB&) const = default;
};

// Who this device is in a pairing.
struct OwnIdentity {
  PublicKey public_key{};  // the device's X25519 identity key
  std::string name;
  std::string mesh_id;  // 8 lower-case hex digits when valid
};

// The approver between `HelloA` sent and `ReplyB` received.
struct ApproverState {
  Spake2 spake;
  Message own_msg{};
  std::string own_mesh_id;  // empty for version 3
  std::string own_name;
  PublicKey own_key{};
  ExchangeNonce nonce_a{};
  std::uint32_t version = 0;
};

// A validated `HelloA`, kept by the joiner with the open connection until the code is typed.
struct JoinerInvite {
  std::string approver_name;
  std::vector<std::uint8_t> approver_msg;
  std::string approver_mesh_id;  // empty for version 3
  PublicKey approver_key{};
  ExchangeNonce nonce_a{};
  std::uint32_t version = 0;
};

// The joiner between `ReplyB` sent and `DeliverA` received.
struct JoinerState {
  std::vector<std::uint8_t> transcript;
  std::optional<std::string> approver_mesh_id;
  crypto::Key approver_confirm;
  crypto::Key seal;
  PublicKey approver_key{};
  std::optional<crypto::Key> ack;  // from version 6
};

// What the approver learns of the joiner.
struct ApproverDelivered {
  std::string joiner_name;
  std::optional<std::string> joiner_mesh_id;  // versions 4 and 5
  PublicKey joiner_key{};
};

struct ApproverBegun {
  ApproverState state;
  HelloA hello;
};
struct JoinerBegun {
  JoinerState state;
  ReplyB reply;
};
// The tag the approver waits for after `DeliverA` (version 6 on).
struct AwaitedAck {
  crypto::Digest expected{};
};
struct ApproverConsumed {
  DeliverA deliver;
  ApproverDelivered delivered;
  std::optional<AwaitedAck> ack;  // none before version 6: done once `DeliverA` is out
};
// What the joiner opened, and from version 6 the acknowledgement to send.
struct JoinerOpened {
  JoinerDelivered delivered;
  std::optional<AckB> ack;
};

Result<ApproverBegun> approver_begin(std::uint32_t version, std::string_view code,
                                     const OwnIdentity& self,
                                     base::RandomSource& random = base::system_random());
Result<JoinerInvite> joiner_read_invite(const HelloA& hello, std::uint32_t highest_version);
Result<JoinerBegun> joiner_begin(const JoinerInvite& invite, std::string_view code,
                                 const OwnIdentity& self,
                                 base::RandomSource& random = base::system_random());
// The code check: `PairingConfirmFailed` when the joiner used another code; nothing is sealed.
Result<ApproverConsumed> approver_consume_reply(ApproverState state, const ReplyB& reply,
                                                const crypto::Key& vault_key,
                                                std::string_view vault_id,
                                                base::RandomSource& random = base::system_random());
Result<JoinerOpened> joiner_open_deliver(JoinerState state, const DeliverA& deliver);
// `joiner_open_deliver` without its acknowledgement: for versions before 6 only.
Result<JoinerDelivered> joiner_consume_deliver(JoinerState state, const DeliverA& deliver);
// `LanProtocol` unless `ack` carries the tag the approver expects.
Result<void> approver_check_ack(const AwaitedAck& awaited, const AckB& ack);

// `LanProtocol` unless `id` is present and 8 characters of 0-9 and a-f.
Result<std::string> checked_mesh_id(const std::optional<std::string>& id);
// The "pv" of a pairing advert: 1 to 4 ASCII digits with a value in 1..1000, else none.
std::optional<std::uint32_t> parse_advertised_pair_version(std::optional<std::string_view> text);

// How long a frame read may take: `first_byte` until the peer starts it (a person may be typing
// the code on the other device), then `rest` for the whole of the rest, so a peer that trickles
// bytes cannot hold the connection. Frames are read under `kPairingFrameCap`.
struct FrameWait {
  std::chrono::milliseconds first_byte{5'000};
  std::chrono::milliseconds rest = kFrameRestWait;
};
Result<lan::Bytes> read_pairing_frame(lan::TcpStream& stream, FrameWait wait);
Result<void> write_pairing_frame(lan::TcpStream& stream, lan::ByteView payload);

template <class R>
Result<R> read_pairing_record(lan::TcpStream& stream, FrameWait wait) {
  TVR_TRY(const lan::Bytes payload, read_pairing_frame(stream, wait));
  return R::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}
template <class R>
Result<void> write_pairing_record(lan::TcpStream& stream, const R& record) {
  TVR_TRY(const std::string text, record.encode());
  return write_pairing_frame(stream, crypto::as_bytes(text));
}

// The drivers. Each reads with the wait it is given and leaves the stream to its caller.
Result<ApproverState> approver_send_hello(lan::TcpStream& stream, std::uint32_t version,
                                          std::string_view code, const OwnIdentity& self,
                                          base::RandomSource& random = base::system_random());
// Reads `ReplyB`, checks it, then runs `before_delivery`; only when that passes is `DeliverA`
// written. A failing check's error comes back unchanged. From version 6 it then waits for the
// joiner's `AckB` (`ack_wait`), and fails unless it comes and checks out.
using DeliveryCheck = std::function<Result<void>()>;
Result<ApproverDelivered> approver_await_and_deliver(
    lan::TcpStream& stream, ApproverState state, const crypto::Key& vault_key,
    std::string_view vault_id, const DeliveryCheck& before_delivery, FrameWait reply_wait,
    base::RandomSource& random = base::system_random(), FrameWait ack_wait = FrameWait{kAckWait});
// After `DeliverA` is out: nothing before version 6, else reads and checks `AckB`.
Result<void> approver_await_ack(lan::TcpStream& stream, const ApproverConsumed& consumed,
                                FrameWait wait = FrameWait{kAckWait});
Result<JoinerInvite> joiner_read_hello(lan::TcpStream& stream, std::uint32_t highest_version,
                                       FrameWait wait);
Result<JoinerDelivered> joiner_answer_and_receive(
    lan::TcpStream& stream, const JoinerInvite& invite, std::string_view code,
    const OwnIdentity& self, FrameWait deliver_wait,
    base::RandomSource& random = base::system_random());

}  // namespace tolvarine_core::pairing
