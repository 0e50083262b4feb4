#include "util/sha1.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define SELVEX_SHA1_X86 1
#endif

namespace selvex {

namespace {

constexpr uint32_t kInitialState[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                       0xC3D2E1F0u};

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool detect_hardware() {
#if SELVEX_SHA1_X86
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = c & (1u << 9);
  const bool sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = b & (1u << 29);
  return ssse3 && sse41 && sha;
#else
  return false;
#endif
}

// Decided once per process: CPUID does not change under a running process.
const bool kHardware = detect_hardware();
std::atomic<bool> force_portable{false};

inline void compress(uint32_t state[5], const uint8_t* data, size_t blocks) {
#if SELVEX_SHA1_X86
  if (kHardware && !force_portable.load(std::memory_order_relaxed)) {
    sha1_compress_hardware(state, data, blocks);
    return;
  }
#endif
  sha1_compress_portable(state, data, blocks);
}

}  // namespace

void sha1_compress_portable(uint32_t state[5], const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    auto step = [&](uint32_t f, uint32_t k, uint32_t wi) {
      const uint32_t t = rotl(a, 5) + f + e + k + wi;
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    };
    // Four loops of twenty rounds, so that no round tests its index.
    for (int i = 0; i < 20; ++i) step((b & c) | (~b & d), 0x5A827999u, w[i]);
    for (int i = 20; i < 40; ++i) step(b ^ c ^ d, 0x6ED9EBA1u, w[i]);
    for (int i = 40; i < 60; ++i) step((b & c) | (b & d) | (c & d), 0x8F1BBCDCu, w[i]);
    for (int i = 60; i < 80; ++i) step(b ^ c ^ d, 0xCA62C1D6u, w[i]);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

#if SELVEX_SHA1_X86
// Four rounds per SHA1RNDS4. W[g % 4] holds the message words of group g;
// from group 4 on, each is derived from the four before it (MSG1, XOR, MSG2).
// `prev` is ABCD before the previous group, from which SHA1NEXTE derives E.
#define SELVEX_SHA1_GROUP(g)                                                                 \
  do {                                                                                       \
    if ((g) >= 4)                                                                            \
      W[(g) % 4] = _mm_sha1msg2_epu32(                                                       \
          _mm_xor_si128(_mm_sha1msg1_epu32(W[(g) % 4], W[((g) + 1) % 4]), W[((g) + 2) % 4]), \
          W[((g) + 3) % 4]);                                                                 \
    const __m128i e_in =                                                                     \
        (g) == 0 ? _mm_add_epi32(e0, W[0]) : _mm_sha1nexte_epu32(prev, W[(g) % 4]);          \
    prev = abcd;                                                                             \
    abcd = _mm_sha1rnds4_epu32(abcd, e_in, (g) / 5);                                         \
  } while (0)

__attribute__((target("sha,sse4.1,ssse3"))) void sha1_compress_hardware(uint32_t state[5],
                                                                        const uint8_t* data,
                                                                        size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abcd_save = abcd;
    const __m128i e_save = e0;
    __m128i W[4];
    for (int i = 0; i < 4; ++i)
      W[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                              byte_swap);
    __m128i prev = abcd;
    // clang-format off
    SELVEX_SHA1_GROUP(0);  SELVEX_SHA1_GROUP(1);  SELVEX_SHA1_GROUP(2);  SELVEX_SHA1_GROUP(3);
    SELVEX_SHA1_GROUP(4);  SELVEX_SHA1_GROUP(5);  SELVEX_SHA1_GROUP(6);  SELVEX_SHA1_GROUP(7);
    SELVEX_SHA1_GROUP(8);  SELVEX_SHA1_GROUP(9);  SELVEX_SHA1_GROUP(10); SELVEX_SHA1_GROUP(11);
    SELVEX_SHA1_GROUP(12); SELVEX_SHA1_GROUP(13); SELVEX_SHA1_GROUP(14); SELVEX_SHA1_GROUP(15);
    SELVEX_SHA1_GROUP(16); SELVEX_SHA1_GROUP(17); SELVEX_SHA1_GROUP(18); SELVEX_SHA1_GROUP(19);
    // clang-format on
    // E after the last group comes from ABCD before it, plus the saved E.
    e0 = _mm_sha1nexte_epu32(prev, e_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}
#undef SELVEX_SHA1_GROUP
#else
void sha1_compress_hardware(uint32_t state[5], const uint8_t* data, size_t blocks) {
  sha1_compress_portable(state, data, blocks);
}
#endif

bool sha1_hardware_available() { return kHardware; }

void sha1_force_portable(bool portable) {
  force_portable.store(portable, std::memory_order_relaxed);
}

Sha1::Sha1() { std::memcpy(state_, kInitialState, sizeof state_); }

void Sha1::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void Sha1::update(const void* data, size_t size) {
  if (size == 0) return;  // data may be null then
  const uint8_t* p = static_cast<const uint8_t*>(data);
  length_ += size;
  if (filled_ > 0) {
    const size_t take = size < 64 - filled_ ? size : 64 - filled_;
    std::memcpy(block_ + filled_, p, take);
    filled_ += take;
    p += take;
    size -= take;
    if (filled_ < 64) return;
    compress(state_, block_, 1);
    filled_ = 0;
  }
  if (size >= 64) {
    compress(state_, p, size / 64);
    p += size / 64 * 64;
    size %= 64;
  }
  if (size > 0) {
    std::memcpy(block_, p, size);
    filled_ = size;
  }
}

namespace {

Sha1Digest digest_of(const uint32_t state[5]) {
  Sha1Digest digest;
  for (int i = 0; i < 5; ++i) {
    digest[4 * i] = uint8_t(state[i] >> 24);
    digest[4 * i + 1] = uint8_t(state[i] >> 16);
    digest[4 * i + 2] = uint8_t(state[i] >> 8);
    digest[4 * i + 3] = uint8_t(state[i]);
  }
  return digest;
}

// Padding: 0x80, zeros up to 56 mod 64, then the bit length big-endian.
// `tail` holds `filled` message bytes and has room for 128.
void pad_and_compress(uint32_t state[5], uint8_t* tail, size_t filled, uint64_t length) {
  const size_t total = filled < 56 ? 64 : 128;
  tail[filled] = 0x80;
  std::memset(tail + filled + 1, 0, total - 8 - filled - 1);
  const uint64_t bit_length = length * 8;
  for (int i = 0; i < 8; ++i) tail[total - 1 - i] = uint8_t(bit_length >> (8 * i));
  compress(state, tail, total / 64);
}

}  // namespace

Sha1Digest Sha1::finish() {
  uint8_t tail[128];
  std::memcpy(tail, block_, filled_);
  pad_and_compress(state_, tail, filled_, length_);
  return digest_of(state_);
}

Sha1Digest sha1(std::string_view bytes) {
  // Bucketing inputs are short: one padded block, no streaming state.
  if (bytes.size() < 56) {
    uint32_t state[5];
    std::memcpy(state, kInitialState, sizeof state);
    uint8_t block[128];
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    pad_and_compress(state, block, bytes.size(), bytes.size());
    return digest_of(state);
  }
  Sha1 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

namespace {

// The digest is sum(w[i] * 2^(32 * (4 - i))) over its five big-endian 32-bit
// words, which are the final state words; with each power of two reduced mod
// 1000 the terms are independent (no chain of divisions) and their sum stays
// below 2^45.
uint32_t bucket_of_words(const uint32_t words[5]) {
  constexpr uint64_t kWeights[5] = {456, 336, 616, 296, 1};  // 2^128, 2^96, 2^64, 2^32, 1 mod 1000
  uint64_t sum = 0;
  for (int i = 0; i < 5; ++i) sum += kWeights[i] * words[i];
  return uint32_t(sum % 1000);
}

}  // namespace

uint32_t bucket_of_digest(const Sha1Digest& digest) {
  uint32_t words[5];
  for (int i = 0; i < 5; ++i) words[i] = load_be32(digest.data() + 4 * i);
  return bucket_of_words(words);
}

uint32_t bucket_of_short(uint8_t block[64], size_t size) {
  // The padding lands in the zeros already there: the 0x80 marker after the
  // text, and the bit length (below 448, so two bytes) at the end.
  block[size] = 0x80;
  const uint32_t bit_length = uint32_t(size) * 8;
  block[62] = uint8_t(bit_length >> 8);
  block[63] = uint8_t(bit_length);
  uint32_t state[5];
  std::memcpy(state, kInitialState, sizeof state);
  compress(state, block, 1);
  return bucket_of_words(state);
}

uint32_t bucket_of(std::string_view hashed_text) {
  if (hashed_text.size() < kShortTextLimit) {
    alignas(16) uint8_t block[64] = {};
    if (!hashed_text.empty()) std::memcpy(block, hashed_text.data(), hashed_text.size());
    return bucket_of_short(block, hashed_text.size());
  }
  return bucket_of_digest(sha1(hashed_text));
}

}  // namespace selvex
