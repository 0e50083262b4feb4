#include "util/siphash.h"

#include <bit>
#include <cstring>

namespace selvex {
namespace {

// Message words are little-endian whatever the processor.
uint64_t load_le64(const void* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // Two compression rounds per message word.
  void absorb(uint64_t word) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
};

}  // namespace

SipHashKey sip_hash_key(const uint8_t (&bytes)[16]) {
  return SipHashKey{load_le64(bytes), load_le64(bytes + 8)};
}

uint64_t siphash24(const SipHashKey& key, std::string_view data) {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
             key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const char* p = data.data();
  const size_t whole_words = data.size() / 8;
  for (size_t i = 0; i < whole_words; ++i, p += 8) s.absorb(load_le64(p));

  // The last word: the remaining bytes, and the length's low byte on top.
  uint64_t last = uint64_t(data.size()) << 56;
  const size_t rest = data.size() % 8;
  for (size_t i = 0; i < rest; ++i) last |= uint64_t(uint8_t(p[i])) << (8 * i);
  s.absorb(last);

  // Four finalization rounds.
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace selvex
