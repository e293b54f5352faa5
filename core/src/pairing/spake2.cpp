// A = x*G + pw*M, B = y*G + pw*N; A computes x*(B - pw*N), B computes y*(A - pw*M), both the same
// point; K = SHA-256(SHA-256(pw) || SHA-256(idA) || SHA-256(idB) || A || B || that point), the
// elements without their side bytes. Scalars are handled little-endian, as libsodium takes them;
// python-spake2 reads its hash and random bytes big-endian, hence the reversals below.
#include "pairing/spake2.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/sodium.hpp"

namespace tolvarine_core::pairing {
namespace {

constexpr std::string_view kMalformed = "malformed pairing handshake message";
constexpr std::string_view kPasswordInfo = "SPAKE2 pw";

// python-spake2's arbitrary elements for the seeds "M" and "N" (HKDF of the seed, first
// y-coordinate on the curve, times the cofactor 8).
constexpr Element kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                        0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                        0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Element kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                        0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                        0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

// A big-endian number of up to 64 bytes, reduced mod the group order, as a little-endian scalar.
void reduce_big_endian(crypto::ByteView big_endian, std::array<std::uint8_t, 32>& out) {
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
  std::reverse_copy(big_endian.begin(), big_endian.end(), wide.begin());
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  base::wipe(wide);
}

Unexpected<Error> malformed() {
  return fail(Case::LanProtocol, std::string(kMalformed));
}

}  // namespace

const Element& spake2_m() {
  return kM;
}
const Element& spake2_n() {
  return kN;
}

Result<crypto::Key> spake2_password_scalar(crypto::ByteView password) {
  const crypto::Key prk = crypto::hkdf_extract({}, password);
  TVR_TRY(const auto wide, crypto::hkdf_expand(prk.bytes(), crypto::as_bytes(kPasswordInfo), 48));
  std::array<std::uint8_t, 32> scalar{};
  reduce_big_endian(wide.span(), scalar);
  crypto::Key out(scalar);
  base::wipe(scalar);
  return out;
}

Result<Spake2> Spake2::start(Side side, crypto::ByteView password, base::RandomSource& random) {
  TVR_TRY_VOID(base::ensure_sodium());
  Spake2 self;
  self.side_ = side;
  self.password_ = base::SecretBytes(password);
  TVR_TRY(const crypto::Key pw, spake2_password_scalar(password));
  std::copy(pw.bytes().begin(), pw.bytes().end(), self.pw_scalar_.begin());

  TVR_TRY(auto entropy, crypto::random_array<64>(random));
  reduce_big_endian(entropy, self.scalar_);
  base::wipe(entropy);

  Element xg{};
  Element blind{};
  const Element& base_point = side == Side::A ? kM : kN;
  if (crypto_scalarmult_ed25519_base_noclamp(xg.data(), self.scalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blind.data(), self.pw_scalar_.data(), base_point.data()) !=
          0 ||
      crypto_core_ed25519_add(self.message_.data() + 1, xg.data(), blind.data()) != 0) {
    base::wipe(xg);
    base::wipe(blind);
    return fail(Case::Encrypt, "spake2: degenerate scalar");
  }
  base::wipe(xg);
  base::wipe(blind);
  self.message_[0] = static_cast<std::uint8_t>(side);
  return self;
}

Spake2::~Spake2() {
  wipe();
}

Spake2::Spake2(Spake2&& other) noexcept
    : side_(other.side_),
      password_(std::move(other.password_)),
      scalar_(other.scalar_),
      pw_scalar_(other.pw_scalar_),
      message_(other.message_) {
  other.wipe();
}

Spake2& Spake2::operator=(Spake2&& other) noexcept {
  if (this != &other) {
    side_ = other.side_;
    password_ = std::move(other.password_);
    scalar_ = other.scalar_;
    pw_scalar_ = other.pw_scalar_;
    message_ = other.message_;
    other.wipe();
  }
  return *this;
}

void Spake2::wipe() {
  password_.clear();
  base::wipe(scalar_);
  base::wipe(pw_scalar_);
}

Result<crypto::Key> Spake2::finish(crypto::ByteView inbound) && {
  // Whatever happens below, this side's secrets go with this call.
  struct WipeOnExit {
    Spake2& s;
    ~WipeOnExit() { s.wipe(); }
  } wipe_on_exit{*this};

  if (password_.empty() && sodium_is_zero(scalar_.data(), scalar_.size()) == 1) {
    return fail(Case::Encrypt, "spake2: this side was already finished");
  }

  const auto other_side = side_ == Side::A ? Side::B : Side::A;
  if (inbound.size() != kMessageLen || inbound[0] != static_cast<std::uint8_t>(other_side)) {
    return malformed();
  }
  const std::uint8_t* element = inbound.data() + 1;
  if (crypto_core_ed25519_is_valid_point(element) != 1 ||
      sodium_memcmp(element, message_.data() + 1, kElementLen) == 0) {
    return malformed();
  }

  const Element& unblind = other_side == Side::A ? kM : kN;
  Element pw_blind{};
  Element unblinded{};
  Element shared{};
  if (crypto_scalarmult_ed25519_noclamp(pw_blind.data(), pw_scalar_.data(), unblind.data()) != 0 ||
      crypto_core_ed25519_sub(unblinded.data(), element, pw_blind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(shared.data(), scalar_.data(), unblinded.data()) != 0) {
    // Only a message built from the password itself lands on the neutral element here.
    base::wipe(unblinded);
    base::wipe(shared);
    return malformed();
  }

  const std::uint8_t* elem_a = side_ == Side::A ? message_.data() + 1 : element;
  const std::uint8_t* elem_b = side_ == Side::B ? message_.data() + 1 : element;
  crypto::Digest pw_hash = crypto::sha256(password_.span());
  const crypto::Digest id_a_hash = crypto::sha256(kIdentityA);
  const crypto::Digest id_b_hash = crypto::sha256(kIdentityB);
  crypto_hash_sha256_state h;
  crypto_hash_sha256_init(&h);
  crypto_hash_sha256_update(&h, pw_hash.data(), pw_hash.size());
  crypto_hash_sha256_update(&h, id_a_hash.data(), id_a_hash.size());
  crypto_hash_sha256_update(&h, id_b_hash.data(), id_b_hash.size());
  crypto_hash_sha256_update(&h, elem_a, kElementLen);
  crypto_hash_sha256_update(&h, elem_b, kElementLen);
  crypto_hash_sha256_update(&h, shared.data(), shared.size());
  std::array<std::uint8_t, crypto::kKeyLen> k{};
  crypto_hash_sha256_final(&h, k.data());
  base::wipe(&h, sizeof h);
  base::wipe(pw_hash);
  base::wipe(unblinded);
  base::wipe(shared);
  crypto::Key out(k);
  base::wipe(k);
  return out;
}

}  // namespace tolvarine_core::pairing
