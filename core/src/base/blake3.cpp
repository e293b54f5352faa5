// The tree: 1024-byte chunks, each a chain of compressions of its 64-byte blocks; a parent node
// compresses its two children's chaining values; a left subtree holds the largest power of two
// of chunks that leaves the right one non-empty. Only the root's compressions carry ROOT, so
// nothing is merged into a node until input beyond it proves that the node is not the root.
//
// Speed comes from compressing independent chunks (and parents) side by side, one per vector
// lane, with the message words transposed so that lane i holds input i's word j.
#include "base/blake3.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#include "base/internal/blake3_impl.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TVR_BLAKE3_X86 1
#else
#define TVR_BLAKE3_X86 0
#endif

namespace tolvarine_core::base {

using internal::Blake3Path;
using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;
constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;
constexpr std::size_t kCvLen = 32;
// Whole chunks hashed per pass (a 16 KiB array of chaining values). Levels of sixteen parents
// or more run on the widest kernel and the narrower tail below them is paid once per pass, so
// a long input (a mapped file) goes in passes of 512 KiB; a 64 KiB read is one pass of its own.
constexpr std::size_t kMaxBatch = 512;

constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;

constexpr Words8 kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                       1, 11, 12, 5,  9, 14, 15, 8};

// kSchedule.word[r][i]: the message word that round r reads where the first round reads word
// i, so that the rounds index the loaded words instead of shuffling them. Plain arrays, like the
// state below: debug builds call every std::array subscript, and this is the hot loop.
struct Schedule {
  std::uint8_t word[7][16];
};

constexpr Schedule kSchedule = [] {
  Schedule s{};
  for (std::uint8_t i = 0; i < 16; ++i) s.word[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r) {
    for (std::size_t i = 0; i < 16; ++i) s.word[r][i] = s.word[r - 1][kPermutation[i]];
  }
  return s;
}();

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void store_le32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

template <std::size_t N>
std::array<std::uint32_t, N> load_words(const std::uint8_t* p) {
  std::array<std::uint32_t, N> w;
  for (std::size_t i = 0; i < N; ++i) w[i] = load_le32(p + 4 * i);
  return w;
}

void store_cv(std::uint8_t* p, const Words8& cv) {
  for (std::size_t i = 0; i < 8; ++i) store_le32(p + 4 * i, cv[i]);
}

// --- Portable: one compression at a time ---------------------------------------------------

[[gnu::always_inline]] inline std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

template <std::size_t R>
inline void round(std::uint32_t* v, const std::uint32_t* m) {
  const std::uint8_t* s = kSchedule.word[R];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

template <std::size_t... R>
inline void rounds(std::uint32_t* v, const std::uint32_t* m, std::index_sequence<R...>) {
  (round<R>(v, m), ...);
}

// All 16 output words: the first 8 chain, all 16 are root output.
Words16 compress(const Words8& cv, const Words16& m, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
  const std::uint32_t* h = cv.data();
  const auto lo = static_cast<std::uint32_t>(counter);
  const auto hi = static_cast<std::uint32_t>(counter >> 32);
  std::uint32_t v[16] = {h[0],   h[1],   h[2],   h[3],   h[4], h[5], h[6],      h[7],
                         kIv[0], kIv[1], kIv[2], kIv[3], lo,   hi,   block_len, flags};
  rounds(v, m.data(), std::make_index_sequence<7>{});
  Words16 out;
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ h[i];
  }
  return out;
}

Words8 compress_cv(const Words8& cv, const Words16& m, std::uint64_t counter,
                   std::uint32_t block_len, std::uint32_t flags) {
  const Words16 out = compress(cv, m, counter, block_len, flags);
  Words8 next;
  std::copy_n(out.begin(), 8, next.begin());
  return next;
}

Words16 parent_block(const Words8& left, const Words8& right) {
  Words16 m;
  std::copy(left.begin(), left.end(), m.begin());
  std::copy(right.begin(), right.end(), m.begin() + 8);
  return m;
}

Words8 parent_cv(const Words8& left, const Words8& right) {
  return compress_cv(kIv, parent_block(left, right), 0, kBlockLen, kParent);
}

// The flags every block of an input gets, plus `start` on its first and `end` on its last.
struct BlockFlags {
  std::uint32_t all;
  std::uint32_t start;
  std::uint32_t end;
};

constexpr BlockFlags kChunkFlags{0, kChunkStart, kChunkEnd};
constexpr BlockFlags kParentFlags{kParent, 0, 0};

void hash1(const std::uint8_t* in, std::size_t blocks, std::uint64_t counter, BlockFlags flags,
           std::uint8_t* out) {
  Words8 cv = kIv;
  std::uint32_t block_flags = flags.all | flags.start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags.end;
    cv = compress_cv(cv, load_words<16>(in + b * kBlockLen), counter, kBlockLen, block_flags);
    block_flags = flags.all;
  }
  store_cv(out, cv);
}

#if TVR_BLAKE3_X86

// Each vector path keeps its helpers under its own target: they only inline into code built
// for the same instructions, and the rest of the program is built without them. The rounds must
// inline into the block loop, or the state goes through memory at every step; G is left to the
// compiler, which inlines it when optimizing, while a forced copy of it in each of the 56 places
// makes sanitizer builds several times slower.
#define TVR_AVX2 __attribute__((target("avx2")))
#define TVR_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#define TVR_AVX512 __attribute__((target("avx512f")))
#define TVR_AVX512_INLINE __attribute__((target("avx512f"), always_inline)) inline
#define TVR_SSE41 __attribute__((target("sse4.1")))
#define TVR_SSE41_INLINE __attribute__((target("sse4.1"), always_inline)) inline

// A large file comes from memory, not the cache, and each lane reads a stream of its own: more
// streams than the hardware prefetcher follows. So each kernel asks for its lanes' blocks two
// ahead; farther was slower on a 1 GiB file, as more lines wait in flight at once. A prefetch
// never faults, past the input's end included.
__attribute__((always_inline)) inline void prefetch_ahead(const std::uint8_t* block) {
  _mm_prefetch(static_cast<const char*>(static_cast<const void*>(block + 2 * kBlockLen)),
               _MM_HINT_T0);
}

// --- AVX-512: sixteen inputs side by side -------------------------------------------------

// GCC 12's AVX-512 intrinsics start from an undefined vector, which -Wuninitialized reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace avx512 {

using V = __m512i;

TVR_AVX512_INLINE V load(const std::uint8_t* p) {
  return _mm512_loadu_si512(p);
}
TVR_AVX512_INLINE V splat(std::uint32_t w) {
  return _mm512_set1_epi32(static_cast<int>(w));
}
TVR_AVX512_INLINE V add(V a, V b) {
  return _mm512_add_epi32(a, b);
}
TVR_AVX512_INLINE V eor(V a, V b) {
  return _mm512_xor_si512(a, b);
}

TVR_AVX512 inline void g(V* v, int a, int b, int c, int d, V x, V y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = _mm512_ror_epi32(eor(v[d], v[a]), 16);
  v[c] = add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(eor(v[b], v[c]), 12);
  v[a] = add(add(v[a], v[b]), y);
  v[d] = _mm512_ror_epi32(eor(v[d], v[a]), 8);
  v[c] = add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(eor(v[b], v[c]), 7);
}

template <std::size_t R>
TVR_AVX512_INLINE void round(V* v, const V* m) {
  const std::uint8_t* s = kSchedule.word[R];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

template <std::size_t... R>
TVR_AVX512_INLINE void rounds(V* v, const V* m, std::index_sequence<R...>) {
  (round<R>(v, m), ...);
}

// Rows r[0..15] of sixteen 32-bit words become columns: a 4x4 transpose inside each 128-bit
// lane of every four rows, then the lanes regrouped.
TVR_AVX512_INLINE void transpose(V* r) {
  V c[16];
  for (std::size_t q = 0; q < 4; ++q) {
    const V* x = r + 4 * q;
    const V a0 = _mm512_unpacklo_epi32(x[0], x[1]);
    const V a1 = _mm512_unpackhi_epi32(x[0], x[1]);
    const V a2 = _mm512_unpacklo_epi32(x[2], x[3]);
    const V a3 = _mm512_unpackhi_epi32(x[2], x[3]);
    // c[4t + q], lane k: word 4k + t of rows 4q..4q+3.
    c[q] = _mm512_unpacklo_epi64(a0, a2);
    c[4 + q] = _mm512_unpackhi_epi64(a0, a2);
    c[8 + q] = _mm512_unpacklo_epi64(a1, a3);
    c[12 + q] = _mm512_unpackhi_epi64(a1, a3);
  }
  for (std::size_t t = 0; t < 4; ++t) {
    const V* y = c + 4 * t;
    // Lanes 0 and 2 of y[0], then of y[1]; lanes 1 and 3 likewise.
    const V e0 = _mm512_shuffle_i32x4(y[0], y[1], 0x88);
    const V e1 = _mm512_shuffle_i32x4(y[0], y[1], 0xdd);
    const V f0 = _mm512_shuffle_i32x4(y[2], y[3], 0x88);
    const V f1 = _mm512_shuffle_i32x4(y[2], y[3], 0xdd);
    r[t] = _mm512_shuffle_i32x4(e0, f0, 0x88);
    r[4 + t] = _mm512_shuffle_i32x4(e1, f1, 0x88);
    r[8 + t] = _mm512_shuffle_i32x4(e0, f0, 0xdd);
    r[12 + t] = _mm512_shuffle_i32x4(e1, f1, 0xdd);
  }
}

// Sixteen inputs of `blocks` blocks each, laid end to end; same contract as hash1.
TVR_AVX512 void hash16(const std::uint8_t* in, std::size_t blocks, std::uint64_t counter,
                       bool counter_per_input, BlockFlags flags, std::uint8_t* out) {
  const std::size_t stride = blocks * kBlockLen;
  std::uint32_t lo[16];
  std::uint32_t hi[16];
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint64_t c = counter + (counter_per_input ? i : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const V counter_lo = _mm512_loadu_si512(lo);
  const V counter_hi = _mm512_loadu_si512(hi);

  V h[16];
  for (std::size_t j = 0; j < 8; ++j) h[j] = splat(kIv[j]);
  std::uint32_t block_flags = flags.all | flags.start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags.end;
    V m[16];
    for (std::size_t i = 0; i < 16; ++i) {
      const std::uint8_t* at = in + i * stride + b * kBlockLen;
      prefetch_ahead(at);
      m[i] = load(at);
    }
    transpose(m);
    V v[16] = {h[0],
               h[1],
               h[2],
               h[3],
               h[4],
               h[5],
               h[6],
               h[7],
               splat(kIv[0]),
               splat(kIv[1]),
               splat(kIv[2]),
               splat(kIv[3]),
               counter_lo,
               counter_hi,
               splat(kBlockLen),
               splat(block_flags)};
    rounds(v, m, std::make_index_sequence<7>{});
    for (std::size_t j = 0; j < 8; ++j) h[j] = eor(v[j], v[j + 8]);
    block_flags = flags.all;
  }
  // Rows 8-15 are padding: only the first eight words of each column are stored.
  for (std::size_t j = 8; j < 16; ++j) h[j] = _mm512_setzero_si512();
  transpose(h);
  for (std::size_t i = 0; i < 16; ++i) {
    _mm256_storeu_si256(static_cast<__m256i*>(static_cast<void*>(out + i * kCvLen)),
                        _mm512_castsi512_si256(h[i]));
  }
}

}  // namespace avx512

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// --- AVX2: eight inputs side by side ------------------------------------------------------

namespace avx2 {

using V = __m256i;

TVR_AVX2_INLINE V load(const std::uint8_t* p) {
  return _mm256_loadu_si256(static_cast<const V*>(static_cast<const void*>(p)));
}
TVR_AVX2_INLINE void store(std::uint8_t* p, V x) {
  _mm256_storeu_si256(static_cast<V*>(static_cast<void*>(p)), x);
}
TVR_AVX2_INLINE V splat(std::uint32_t w) {
  return _mm256_set1_epi32(static_cast<int>(w));
}
TVR_AVX2_INLINE V add(V a, V b) {
  return _mm256_add_epi32(a, b);
}
TVR_AVX2_INLINE V eor(V a, V b) {
  return _mm256_xor_si256(a, b);
}
// Byte-aligned rotations are one shuffle; the others two shifts. The shuffles' masks are read
// from memory at each use: held in registers they would take two of the sixteen that the state
// needs, and push state words out to the stack in every round.
alignas(32) constexpr std::uint8_t kRot16[32] = {2, 3,  0,  1,  6,  7, 4,  5,  10, 11, 8,
                                                 9, 14, 15, 12, 13, 2, 3,  0,  1,  6,  7,
                                                 4, 5,  10, 11, 8,  9, 14, 15, 12, 13};
alignas(32) constexpr std::uint8_t kRot8[32] = {1, 2,  3,  0,  5,  6, 7,  4,  9,  10, 11,
                                                8, 13, 14, 15, 12, 1, 2,  3,  0,  5,  6,
                                                7, 4,  9,  10, 11, 8, 13, 14, 15, 12};
// Volatile, or the compiler hoists the load out of the loop and holds the mask after all.
TVR_AVX2_INLINE V mask(const std::uint8_t* p) {
  return *static_cast<const volatile V*>(static_cast<const volatile void*>(p));
}
TVR_AVX2_INLINE V rot16(V x) {
  return _mm256_shuffle_epi8(x, mask(kRot16));
}
TVR_AVX2_INLINE V rot8(V x) {
  return _mm256_shuffle_epi8(x, mask(kRot8));
}
TVR_AVX2_INLINE V rot12(V x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
TVR_AVX2_INLINE V rot7(V x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

TVR_AVX2 inline void g(V* v, int a, int b, int c, int d, V x, V y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = rot16(eor(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(eor(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), y);
  v[d] = rot8(eor(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(eor(v[b], v[c]));
}

template <std::size_t R>
TVR_AVX2_INLINE void round(V* v, const V* m) {
  const std::uint8_t* s = kSchedule.word[R];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

template <std::size_t... R>
TVR_AVX2_INLINE void rounds(V* v, const V* m, std::index_sequence<R...>) {
  (round<R>(v, m), ...);
}

// Rows r[0..7] of eight 32-bit words become columns.
TVR_AVX2_INLINE void transpose(V* r) {
  const V a0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const V a1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const V a2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const V a3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const V a4 = _mm256_unpacklo_epi32(r[4], r[5]);
  const V a5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const V a6 = _mm256_unpacklo_epi32(r[6], r[7]);
  const V a7 = _mm256_unpackhi_epi32(r[6], r[7]);
  // Words 0 and 4 of rows 0-3, then 1 and 5, 2 and 6, 3 and 7; likewise for rows 4-7.
  const V b0 = _mm256_unpacklo_epi64(a0, a2);
  const V b1 = _mm256_unpackhi_epi64(a0, a2);
  const V b2 = _mm256_unpacklo_epi64(a1, a3);
  const V b3 = _mm256_unpackhi_epi64(a1, a3);
  const V b4 = _mm256_unpacklo_epi64(a4, a6);
  const V b5 = _mm256_unpackhi_epi64(a4, a6);
  const V b6 = _mm256_unpacklo_epi64(a5, a7);
  const V b7 = _mm256_unpackhi_epi64(a5, a7);
  r[0] = _mm256_permute2x128_si256(b0, b4, 0x20);
  r[1] = _mm256_permute2x128_si256(b1, b5, 0x20);
  r[2] = _mm256_permute2x128_si256(b2, b6, 0x20);
  r[3] = _mm256_permute2x128_si256(b3, b7, 0x20);
  r[4] = _mm256_permute2x128_si256(b0, b4, 0x31);
  r[5] = _mm256_permute2x128_si256(b1, b5, 0x31);
  r[6] = _mm256_permute2x128_si256(b2, b6, 0x31);
  r[7] = _mm256_permute2x128_si256(b3, b7, 0x31);
}

// Eight inputs of `blocks` blocks each, laid end to end; same contract as hash1.
TVR_AVX2 void hash8(const std::uint8_t* in, std::size_t blocks, std::uint64_t counter,
                    bool counter_per_input, BlockFlags flags, std::uint8_t* out) {
  const std::size_t stride = blocks * kBlockLen;
  std::uint32_t lo[8];
  std::uint32_t hi[8];
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint64_t c = counter + (counter_per_input ? i : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const V counter_lo = _mm256_loadu_si256(static_cast<const V*>(static_cast<const void*>(lo)));
  const V counter_hi = _mm256_loadu_si256(static_cast<const V*>(static_cast<const void*>(hi)));

  V h[8];
  for (std::size_t j = 0; j < 8; ++j) h[j] = splat(kIv[j]);
  std::uint32_t block_flags = flags.all | flags.start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags.end;
    // Each half of the block transposed as soon as it is loaded, so that eight rows are live.
    V m[16];
    for (std::size_t half = 0; half < 2; ++half) {
      const std::uint8_t* p = in + b * kBlockLen + 32 * half;
      for (std::size_t i = 0; i < 8; ++i) {
        if (half == 0) prefetch_ahead(p + i * stride);
        m[8 * half + i] = load(p + i * stride);
      }
      transpose(m + 8 * half);
    }
    V v[16] = {h[0],
               h[1],
               h[2],
               h[3],
               h[4],
               h[5],
               h[6],
               h[7],
               splat(kIv[0]),
               splat(kIv[1]),
               splat(kIv[2]),
               splat(kIv[3]),
               counter_lo,
               counter_hi,
               splat(kBlockLen),
               splat(block_flags)};
    rounds(v, m, std::make_index_sequence<7>{});
    for (std::size_t j = 0; j < 8; ++j) h[j] = eor(v[j], v[j + 8]);
    block_flags = flags.all;
  }
  transpose(h);
  for (std::size_t i = 0; i < 8; ++i) store(out + i * kCvLen, h[i]);
}

}  // namespace avx2

// --- SSE4.1: four inputs side by side -----------------------------------------------------

namespace sse41 {

using V = __m128i;

TVR_SSE41_INLINE V load(const std::uint8_t* p) {
  return _mm_loadu_si128(static_cast<const V*>(static_cast<const void*>(p)));
}
TVR_SSE41_INLINE void store(std::uint8_t* p, V x) {
  _mm_storeu_si128(static_cast<V*>(static_cast<void*>(p)), x);
}
TVR_SSE41_INLINE V splat(std::uint32_t w) {
  return _mm_set1_epi32(static_cast<int>(w));
}
TVR_SSE41_INLINE V add(V a, V b) {
  return _mm_add_epi32(a, b);
}
TVR_SSE41_INLINE V eor(V a, V b) {
  return _mm_xor_si128(a, b);
}
TVR_SSE41_INLINE V rot16(V x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
TVR_SSE41_INLINE V rot8(V x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
TVR_SSE41_INLINE V rot12(V x) {
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
TVR_SSE41_INLINE V rot7(V x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

TVR_SSE41 inline void g(V* v, int a, int b, int c, int d, V x, V y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = rot16(eor(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(eor(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), y);
  v[d] = rot8(eor(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(eor(v[b], v[c]));
}

template <std::size_t R>
TVR_SSE41_INLINE void round(V* v, const V* m) {
  const std::uint8_t* s = kSchedule.word[R];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

template <std::size_t... R>
TVR_SSE41_INLINE void rounds(V* v, const V* m, std::index_sequence<R...>) {
  (round<R>(v, m), ...);
}

// Rows r[0..3] of four 32-bit words become columns.
TVR_SSE41_INLINE void transpose(V* r) {
  const V a0 = _mm_unpacklo_epi32(r[0], r[1]);
  const V a1 = _mm_unpackhi_epi32(r[0], r[1]);
  const V a2 = _mm_unpacklo_epi32(r[2], r[3]);
  const V a3 = _mm_unpackhi_epi32(r[2], r[3]);
  r[0] = _mm_unpacklo_epi64(a0, a2);
  r[1] = _mm_unpackhi_epi64(a0, a2);
  r[2] = _mm_unpacklo_epi64(a1, a3);
  r[3] = _mm_unpackhi_epi64(a1, a3);
}

TVR_SSE41 void hash4(const std::uint8_t* in, std::size_t blocks, std::uint64_t counter,
                     bool counter_per_input, BlockFlags flags, std::uint8_t* out) {
  const std::size_t stride = blocks * kBlockLen;
  std::uint32_t lo[4];
  std::uint32_t hi[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint64_t c = counter + (counter_per_input ? i : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const V counter_lo = _mm_loadu_si128(static_cast<const V*>(static_cast<const void*>(lo)));
  const V counter_hi = _mm_loadu_si128(static_cast<const V*>(static_cast<const void*>(hi)));

  V h[8];
  for (std::size_t j = 0; j < 8; ++j) h[j] = splat(kIv[j]);
  std::uint32_t block_flags = flags.all | flags.start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags.end;
    V m[16];
    for (std::size_t i = 0; i < 4; ++i) prefetch_ahead(in + i * stride + b * kBlockLen);
    for (std::size_t q = 0; q < 4; ++q) {
      for (std::size_t i = 0; i < 4; ++i)
        m[4 * q + i] = load(in + i * stride + b * kBlockLen + 16 * q);
      transpose(m + 4 * q);
    }
    V v[16] = {h[0],
               h[1],
               h[2],
               h[3],
               h[4],
               h[5],
               h[6],
               h[7],
               splat(kIv[0]),
               splat(kIv[1]),
               splat(kIv[2]),
               splat(kIv[3]),
               counter_lo,
               counter_hi,
               splat(kBlockLen),
               splat(block_flags)};
    rounds(v, m, std::make_index_sequence<7>{});
    for (std::size_t j = 0; j < 8; ++j) h[j] = eor(v[j], v[j + 8]);
    block_flags = flags.all;
  }
  transpose(h);
  transpose(h + 4);
  for (std::size_t i = 0; i < 4; ++i) {
    store(out + i * kCvLen, h[i]);
    store(out + i * kCvLen + 16, h[i + 4]);
  }
}

}  // namespace sse41

#endif  // TVR_BLAKE3_X86

int rank(Blake3Path path) {
  return static_cast<int>(path);
}

Blake3Path detect_best_path() {
#if TVR_BLAKE3_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Blake3Path::kAvx512;
  if (__builtin_cpu_supports("avx2")) return Blake3Path::kAvx2;
  if (__builtin_cpu_supports("sse4.1")) return Blake3Path::kSse41;
#endif
  return Blake3Path::kPortable;
}

Blake3Path best_path() {
  static const Blake3Path best = detect_best_path();
  return best;
}

std::atomic<Blake3Path>& active_path() {
  static std::atomic<Blake3Path> active{best_path()};
  return active;
}

// Hashes `count` inputs of `blocks` whole blocks each, laid end to end in `in`, into one
// chaining value each at `out`. Input i has counter `counter + i` when `counter_per_input`
// (chunks), else `counter` (parents). `out` may be `in`: parents reduce a level in place, since
// every pass loads all its inputs before it stores and writes no further than it has read.
void hash_many([[maybe_unused]] Blake3Path path, const std::uint8_t* in, std::size_t count,
               std::size_t blocks, std::uint64_t counter, bool counter_per_input, BlockFlags flags,
               std::uint8_t* out) {
  const std::size_t stride = blocks * kBlockLen;
#if TVR_BLAKE3_X86
  if (path == Blake3Path::kAvx512) {
    for (; count >= 16; count -= 16) {
      avx512::hash16(in, blocks, counter, counter_per_input, flags, out);
      in += 16 * stride;
      out += 16 * kCvLen;
      if (counter_per_input) counter += 16;
    }
  }
  if (path == Blake3Path::kAvx512 || path == Blake3Path::kAvx2) {
    for (; count >= 8; count -= 8) {
      avx2::hash8(in, blocks, counter, counter_per_input, flags, out);
      in += 8 * stride;
      out += 8 * kCvLen;
      if (counter_per_input) counter += 8;
    }
  }
  if (path != Blake3Path::kPortable) {
    for (; count >= 4; count -= 4) {
      sse41::hash4(in, blocks, counter, counter_per_input, flags, out);
      in += 4 * stride;
      out += 4 * kCvLen;
      if (counter_per_input) counter += 4;
    }
  }
#endif
  for (; count > 0; --count) {
    hash1(in, blocks, counter, flags, out);
    in += stride;
    out += kCvLen;
    if (counter_per_input) ++counter;
  }
}

}  // namespace

struct Blake3Hasher::Node {
  Words8 cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  static Node parent(const Words8& left, const Words8& right) {
    return {kIv, parent_block(left, right), 0, kBlockLen, kParent};
  }
  Words8 chaining_value() const { return compress_cv(cv, block, counter, block_len, flags); }
};

Blake3Hasher::Blake3Hasher() {
  reset();
}

void Blake3Hasher::reset() {
  stack_len_ = 0;
  chunk_cv_ = kIv;
  chunk_counter_ = 0;
  block_.fill(0);
  block_len_ = 0;
  blocks_compressed_ = 0;
}

void Blake3Hasher::merge_down_to(std::uint64_t chunks_before) {
  // The chunks left of a point split into one complete subtree per set bit of their count.
  const auto complete = static_cast<std::size_t>(std::popcount(chunks_before));
  while (stack_len_ > complete) {
    stack_[stack_len_ - 2] = parent_cv(stack_[stack_len_ - 2], stack_[stack_len_ - 1]);
    --stack_len_;
  }
}

void Blake3Hasher::push_subtree(const Words8& cv, std::uint64_t first_chunk) {
  merge_down_to(first_chunk);
  stack_[stack_len_++] = cv;
}

void Blake3Hasher::hash_whole_chunks(const std::uint8_t* bytes, std::size_t count,
                                     bool input_ends) {
  const Blake3Path path = active_path().load(std::memory_order_relaxed);
  alignas(32) std::array<std::uint8_t, kMaxBatch * kCvLen> cvs;
  hash_many(path, bytes, count, kBlocksPerChunk, chunk_counter_, true, kChunkFlags, cvs.data());
  // Reduce each complete subtree the run covers to one chaining value, level by level.
  for (std::size_t done = 0; done < count;) {
    const std::uint64_t first = chunk_counter_ + done;
    std::size_t size = std::bit_floor(count - done);
    if (first != 0) {
      size = std::min<std::size_t>(size, static_cast<std::size_t>(first & (~first + 1)));
    } else if (input_ends && size == count) {
      // All the input so far: its top node would be the root, which only finalizing may make.
      size /= 2;
    }
    std::uint8_t* level = cvs.data() + done * kCvLen;
    for (std::size_t n = size; n > 1; n /= 2)
      hash_many(path, level, n / 2, 1, 0, false, kParentFlags, level);
    push_subtree(load_words<8>(level), first);
    done += size;
  }
  chunk_counter_ += count;
}

std::size_t Blake3Hasher::fill_chunk(const std::uint8_t* bytes, std::size_t len) {
  const auto compress_block = [this](const std::uint8_t* block) {
    const std::uint32_t flags = blocks_compressed_ == 0 ? kChunkStart : 0;
    chunk_cv_ = compress_cv(chunk_cv_, load_words<16>(block), chunk_counter_, kBlockLen, flags);
    ++blocks_compressed_;
  };
  std::size_t taken = 0;
  while (taken < len) {
    if (block_len_ == kBlockLen) {
      if (blocks_compressed_ + 1u == kBlocksPerChunk) break;  // the chunk is full
      compress_block(block_.data());
      block_len_ = 0;
    } else if (block_len_ == 0 && len - taken > kBlockLen &&
               blocks_compressed_ + 1u < kBlocksPerChunk) {
      compress_block(bytes + taken);
      taken += kBlockLen;
    } else {
      const std::size_t n = std::min(kBlockLen - block_len_, len - taken);
      std::memcpy(block_.data() + block_len_, bytes + taken, n);
      block_len_ = static_cast<std::uint8_t>(block_len_ + n);
      taken += n;
    }
  }
  return taken;
}

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    if (blocks_compressed_ == 0 && block_len_ == 0) {
      std::size_t whole = std::min(n / kChunkLen, kMaxBatch);
      const bool input_ends = whole * kChunkLen == n;
      // A lone first chunk may be all there is, and then it is the root: it waits below.
      if (chunk_counter_ == 0 && input_ends && whole == 1) whole = 0;
      if (whole > 0) {
        hash_whole_chunks(p, whole, input_ends);
        p += whole * kChunkLen;
        n -= whole * kChunkLen;
        continue;
      }
      // Input now lies right of every subtree on the stack, so none of them is the root.
      merge_down_to(chunk_counter_);
    } else if (blocks_compressed_ + 1u == kBlocksPerChunk && block_len_ == kBlockLen) {
      // A full chunk with input after it.
      push_subtree(chunk_node().chaining_value(), chunk_counter_);
      ++chunk_counter_;
      chunk_cv_ = kIv;
      block_len_ = 0;
      blocks_compressed_ = 0;
      continue;
    }
    const std::size_t taken = fill_chunk(p, n);
    p += taken;
    n -= taken;
  }
}

Blake3Hasher::Node Blake3Hasher::chunk_node() const {
  std::array<std::uint8_t, kBlockLen> padded{};
  std::copy_n(block_.begin(), block_len_, padded.begin());
  const std::uint32_t flags = kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
  return {chunk_cv_, load_words<16>(padded.data()), chunk_counter_, block_len_, flags};
}

Blake3Hasher::Node Blake3Hasher::root_node() const {
  std::size_t i = stack_len_;
  const bool chunk_empty = blocks_compressed_ == 0 && block_len_ == 0;
  // When input ended on a chunk boundary the top two entries are the root's children, or the
  // right spine below it: update never leaves a lone subtree on the stack then.
  Node node = !chunk_empty || i == 0 ? chunk_node() : Node::parent(stack_[i - 2], stack_[i - 1]);
  if (chunk_empty && i != 0) i -= 2;
  while (i > 0) {
    --i;
    node = Node::parent(stack_[i], node.chaining_value());
  }
  return node;
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest digest;
  finalize_xof(digest);
  return digest;
}

void Blake3Hasher::finalize_xof(std::span<std::uint8_t> out) const {
  const Node root = root_node();
  std::array<std::uint8_t, kBlockLen> bytes;
  for (std::uint64_t t = 0; !out.empty(); ++t) {
    const Words16 words = compress(root.cv, root.block, t, root.block_len, root.flags | kRoot);
    for (std::size_t i = 0; i < 16; ++i) store_le32(bytes.data() + 4 * i, words[i]);
    const std::size_t n = std::min(out.size(), bytes.size());
    std::copy_n(bytes.begin(), n, out.begin());
    out = out.subspan(n);
  }
}

Blake3Digest blake3(std::span<const std::uint8_t> bytes) {
  Blake3Hasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

std::string_view blake3_implementation() {
  return internal::blake3_path_name(active_path().load(std::memory_order_relaxed));
}

namespace internal {

std::vector<Blake3Path> blake3_paths() {
  std::vector<Blake3Path> paths;
  for (Blake3Path p :
       {Blake3Path::kPortable, Blake3Path::kSse41, Blake3Path::kAvx2, Blake3Path::kAvx512}) {
    if (rank(p) <= rank(best_path())) paths.push_back(p);
  }
  return paths;
}

bool blake3_use_path(Blake3Path path) {
  if (rank(path) > rank(best_path())) return false;
  active_path().store(path, std::memory_order_relaxed);
  return true;
}

std::string_view blake3_path_name(Blake3Path path) {
  switch (path) {
    case Blake3Path::kAvx512:
      return "avx512";
    case Blake3Path::kAvx2:
      return "avx2";
    case Blake3Path::kSse41:
      return "sse4.1";
    case Blake3Path::kPortable:
      break;
  }
  return "portable";
}

}  // namespace internal

}  // namespace tolvarine_core::base
