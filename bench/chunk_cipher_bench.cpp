// Sealing and opening 1 GiB in transfer chunks through our chunk cipher, against OpenSSL's
// AES-256-GCM called directly over the same chunks, nonces and additional data in the same
// run. Goal: at least 0.9x OpenSSL's throughput both ways. Memory only: the cipher's cost is
// what is timed, not the disk's.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "filesend/chunks.hpp"

namespace {

using namespace tolvarine_core;
using Clock = std::chrono::steady_clock;

// Counts in binary units: 2^30 bytes is 1.0737e9, which gbps() turns into decimal gigabytes per
// second.
constexpr std::size_t kTotal = std::size_t{1} << 30;
// Rounds up, so a remainder smaller than a chunk still gets a chunk of its own, which chunk_len()
// then shortens.
constexpr std::size_t kChunks = (kTotal + filesend::kChunkSize - 1) / filesend::kChunkSize;
constexpr int kRuns = 5;

// A fixed pattern (3, 10, 17, up to 31 * 7 + 3 = 220, so no byte wraps). Both implementations take
// this same key, without which their sealed bytes could not be compared.
const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return k;
}();
const filesend::NoncePrefix kPrefix = [] {
  filesend::NoncePrefix p{};
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(0xa0 + i);
  return p;
}();

// A full chunk, except that the last one gets what is left of kTotal. `seq` must be below kChunks:
// past the end the unsigned subtraction would wrap and the result would be a full chunk.
std::size_t chunk_len(std::size_t seq) {
  return std::min(filesend::kChunkSize, kTotal - seq * filesend::kChunkSize);
}

// The same nonce and additional data the chunk cipher uses: the prefix with the sequence
// number xored into its last 8 bytes, and the number followed by the last flag.
void nonce_and_aad(std::uint64_t seq, bool last, std::array<std::uint8_t, 12>& nonce,
                   std::array<std::uint8_t, 9>& aad) {
  // Starting over from the prefix for each chunk keeps the xors below from piling up from one call
  // to the next.
  nonce = kPrefix;
  // Most significant byte first: i = 0 takes the top byte and i = 7 the lowest. For seq 258
  // (0x0102), nonce[10] is xored with 1 and nonce[11] with 2, and aad[6] and aad[7] become 1 and
  // 2. The first four nonce bytes keep the prefix.
  for (int i = 0; i < 8; ++i) {
    const auto b = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
    nonce[static_cast<std::size_t>(4 + i)] ^= b;
    aad[static_cast<std::size_t>(i)] = b;
  }
  // The flag is authenticated with the chunk, so a chunk sealed as the last one does not open as a
  // middle one, or the other way round.
  aad[8] = last ? 1 : 0;
}

// OpenSSL directly, one context reused, as a careful caller would write it.
bool openssl_seal(EVP_CIPHER_CTX* ctx, std::uint64_t seq, bool last,
                  const std::vector<std::uint8_t>& plain, std::vector<std::uint8_t>& out) {
  std::array<std::uint8_t, 12> nonce;
  std::array<std::uint8_t, 9> aad;
  nonce_and_aad(seq, last, nonce, aad);
  // GCM output is as long as its input, and the tag goes right behind it. This is the layout that
  // the comparison with our sealed chunks expects.
  out.resize(plain.size() + filesend::kChunkTagBytes);
  int len = 0;
  // The null cipher and key keep those already set on the context, so a chunk pays only for its
  // new nonce. The order matters: additional data (null output) before the text, and the tag can
  // be fetched only after the final call.
  return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())) ==
             1 &&
         EVP_EncryptFinal_ex(ctx, out.data() + len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) == 1;
}

// Undoes openssl_seal() with the same nonce and additional data. False means that a call failed or
// the tag did not match.
bool openssl_open(EVP_CIPHER_CTX* ctx, std::uint64_t seq, bool last,
                  const std::vector<std::uint8_t>& sealed, std::vector<std::uint8_t>& out) {
  std::array<std::uint8_t, 12> nonce;
  std::array<std::uint8_t, 9> aad;
  nonce_and_aad(seq, last, nonce, aad);
  // `sealed` must hold at least the tag, or this subtraction wraps.
  const std::size_t n = sealed.size() - filesend::kChunkTagBytes;
  out.resize(n);
  // A copy, because the control call takes a non-const pointer and `sealed` is const.
  std::array<std::uint8_t, 16> tag;
  std::memcpy(tag.data(), sealed.data() + n, tag.size());
  int len = 0;
  // The tag has to be set before the final call, which is where it is checked. `out` is already
  // filled by then, so only the return value tells whether the text is authentic.
  return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
}

// Seconds for one pass over all the chunks in each direction.
struct Times {
  double seal = 0;
  double open = 0;
};

// Through the calls the send and receive loops use: one buffer each way, kept from chunk to
// chunk. `sealed` (made once, untimed) is what is opened.
std::optional<Times> time_ours(const std::vector<std::vector<std::uint8_t>>& plain,
                               const std::vector<std::vector<std::uint8_t>>& sealed) {
  auto sealer = filesend::ChunkCipher::open(kKey, kPrefix);
  auto opener = filesend::ChunkCipher::open(kKey, kPrefix);
  if (!sealer || !opener) return std::nullopt;
  std::vector<std::uint8_t> out;
  Times t;
  // The clock starts once both ciphers are open, so key setup is left out here as it is in
  // time_openssl().
  auto start = Clock::now();
  for (std::size_t i = 0; i < kChunks; ++i) {
    if (!sealer->encrypt_chunk_into(i, i + 1 == kChunks, plain[i], out)) return std::nullopt;
  }
  t.seal = std::chrono::duration<double>(Clock::now() - start).count();
  start = Clock::now();
  // Chunks go in order from 0 with only the final one flagged, exactly as main() sealed them;
  // another numbering or flag would fail authentication.
  for (std::size_t i = 0; i < kChunks; ++i) {
    if (!opener->decrypt_chunk_into(i, i + 1 == kChunks, sealed[i], out)) return std::nullopt;
  }
  t.open = std::chrono::duration<double>(Clock::now() - start).count();
  return t;
}

// Sets the key once per context before the clock starts, then times a sealing and an opening pass.
// `ours_sealed` is both the input to open and the expected result of sealing.
std::optional<Times> time_openssl(const std::vector<std::vector<std::uint8_t>>& plain,
                                  const std::vector<std::vector<std::uint8_t>>& ours_sealed) {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  bool ok = enc && dec &&
            EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr) == 1 &&
            EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr) == 1;
  // One output buffer reused: the reference pays for no allocation at all.
  std::vector<std::uint8_t> out(filesend::kChunkSize + filesend::kChunkTagBytes);
  Times t;
  auto start = Clock::now();
  // A failure ends this loop and skips the later ones through `ok` instead of returning, so that
  // both contexts still reach the frees below.
  for (std::size_t i = 0; ok && i < kChunks; ++i)
    ok = openssl_seal(enc, i, i + 1 == kChunks, plain[i], out);
  t.seal = std::chrono::duration<double>(Clock::now() - start).count();
  start = Clock::now();
  for (std::size_t i = 0; ok && i < kChunks; ++i)
    ok = openssl_open(dec, i, i + 1 == kChunks, ours_sealed[i], out);
  t.open = std::chrono::duration<double>(Clock::now() - start).count();
  // Untimed: both must seal the same bytes, or the comparison means nothing.
  for (std::size_t i = 0; ok && i < kChunks; ++i)
    ok = openssl_seal(enc, i, i + 1 == kChunks, plain[i], out) && out == ours_sealed[i];
  // Reached on success and failure alike; freeing a null context does nothing.
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  if (!ok) return std::nullopt;
  return t;
}

// Takes a copy because sorting reorders it. `v` must not be empty; with five runs the result is
// v[2].
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double gbps(double seconds) {
  return static_cast<double>(kTotal) / seconds / 1e9;
}

}  // namespace

int main() {
  std::vector<std::vector<std::uint8_t>> plain(kChunks), sealed(kChunks);
  // A fixed seed gives the same plaintext on every start. The top byte is used because the low
  // bits of such a generator repeat after short periods.
  std::uint64_t state = 0x9e3779b97f4a7c15;
  for (std::size_t i = 0; i < kChunks; ++i) {
    plain[i].resize(chunk_len(i));
    for (auto& b : plain[i]) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      b = static_cast<std::uint8_t>(state >> 56);
    }
  }

  auto sealer = filesend::ChunkCipher::open(kKey, kPrefix);
  // A failed chunk breaks out early, and the finished() check after the loop reports it.
  for (std::size_t i = 0; sealer && i < kChunks; ++i) {
    auto s = sealer->encrypt_chunk(i, i + 1 == kChunks, plain[i]);
    if (!s) break;
    sealed[i] = std::move(*s);
  }
  if (!sealer || !sealer->finished()) {
    std::fprintf(stderr, "sealing failed\n");
    return 1;
  }

  std::vector<double> our_seal, our_open, ssl_seal, ssl_open;
  for (int run = 0; run < kRuns; ++run) {
    const auto ours = time_ours(plain, sealed);
    // The reference is skipped when our side failed, so one check covers both.
    const auto theirs = ours ? time_openssl(plain, sealed) : std::nullopt;
    if (!ours || !theirs) {
      std::fprintf(stderr, "run %d failed (or the two sealed different bytes)\n", run);
      return 1;
    }
    our_seal.push_back(ours->seal);
    our_open.push_back(ours->open);
    ssl_seal.push_back(theirs->seal);
    ssl_open.push_back(theirs->open);
  }

  // Their time over ours, since throughput is the inverse of time: 0.45 s against 0.50 s gives
  // 0.90.
  const double seal_ratio = median(ssl_seal) / median(our_seal);
  const double open_ratio = median(ssl_open) / median(our_open);
  std::printf("1 GiB in %zu chunks of up to %zu bytes, median of %d runs\n", kChunks,
              filesend::kChunkSize, kRuns);
  std::printf("%-22s seal %6.2f GB/s   open %6.2f GB/s\n", "ours", gbps(median(our_seal)),
              gbps(median(our_open)));
  std::printf("%-22s seal %6.2f GB/s   open %6.2f GB/s\n", "OpenSSL directly",
              gbps(median(ssl_seal)), gbps(median(ssl_open)));
  std::printf("ours / OpenSSL: seal %.2fx, open %.2fx (goal >= 0.90x)\n", seal_ratio, open_ratio);
  // Judged on the unrounded ratios, so 0.899 prints as 0.90x and still misses the goal.
  std::printf("goal %s\n", seal_ratio >= 0.9 && open_ratio >= 0.9 ? "met" : "NOT met");
  return 0;
}
