// SPAKE2 over Ed25519 for the two sides of a pairing: the approver is side A, the joiner side B.
// Each side starts with the password from the pairing code and sends its 33-byte message; finishing
// with the other side's message gives the 32-byte shared secret K, equal on both sides exactly
// when both typed the same code. The construction (group constants from the seeds "M" and "N",
// HKDF password scalar, transcript hash for K) is python-spake2's, so that library can act as an
// independent peer. A `Spake2` is one side of one exchange: a plain value, one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "foundation/crypto.hpp"

namespace tolvarine_core::pairing {

// Both devices pass these in this order, whichever side they are.
inline constexpr std::string_view kIdentityA = "tolvarine-approver";
inline constexpr std::string_view kIdentityB = "tolvarine-joiner";
static_assert(kIdentityA.size() == 18);
static_assert(kIdentityB.size() == 16);

inline constexpr std::size_t kElementLen = 32;
inline constexpr std::size_t kMessageLen = 1 + kElementLen;

using Element = std::array<std::uint8_t, kElementLen>;
using Message = std::array<std::uint8_t, kMessageLen>;

// The value is the side byte that leads the message.
enum class Side : std::uint8_t { A = 0x41, B = 0x42 };

// The fixed elements M (blinds A's message) and N (blinds B's).
const Element& spake2_m();
const Element& spake2_n();

// The password's scalar: HKDF-SHA256 (empty salt, info "SPAKE2 pw") to 48 bytes, read big-endian,
// reduced mod the group order; little-endian, as libsodium takes scalars.
Result<crypto::Key> spake2_password_scalar(crypto::ByteView password);

class Spake2 {
 public:
  // Draws the secret scalar from 64 bytes of `random` (read big-endian, reduced mod the group
  // order) and computes this side's message. `Random` when the source fails; `Encrypt` when
  // libsodium cannot start or refuses the (vanishingly unlikely) zero scalar.
  static Result<Spake2> start(Side side, crypto::ByteView password, base::RandomSource& random);

  ~Spake2();
  Spake2(Spake2&& other) noexcept;
  Spake2& operator=(Spake2&& other) noexcept;
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;

  Side side() const { return side_; }
  // What this side sends: its side byte, then its blinded element.
  const Message& message() const { return message_; }

  // K from the other side's message. Refuses, as `LanProtocol` "malformed pairing handshake
  // message", a message that is not 33 bytes, carries the wrong side byte, holds an element that
  // does not decode to a point of the prime-order group, or reflects our own element. Every
  // secret of this side is wiped on return, whatever the outcome: one exchange, one finish.
  Result<crypto::Key> finish(crypto::ByteView inbound) &&;

 private:
  Spake2() = default;
  void wipe();

  Side side_ = Side::A;
  base::SecretBytes password_;
  std::array<std::uint8_t, 32> scalar_{};     // x (side A) or y (side B), little-endian
  std::array<std::uint8_t, 32> pw_scalar_{};  // little-endian
  Message message_{};
};

}  // namespace tolvarine_core::pairing
