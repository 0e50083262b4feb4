// SipHash-2-4 (Aumasson and Bernstein, 2012): a keyed 64-bit hash of a byte
// string. Without the 128-bit key, nobody can choose texts that collide, so
// it is the hash for maps whose keys come from requests (context.h). A pure
// function: no state, no allocation, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace selvex {

struct SipHashKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// The key of 16 bytes, each half read little-endian, as the reference
// implementation and its published test vectors lay it out.
SipHashKey sip_hash_key(const uint8_t (&bytes)[16]);

uint64_t siphash24(const SipHashKey& key, std::string_view data);

}  // namespace selvex
