// SHA-1 (FIPS 180-4) for bucketing, and the bucket of a hashed text.
//
// Sha1 is a streaming hasher on the stack: feed pieces with update(), take the
// 20-byte digest with finish(). It never allocates. The compression uses the
// processor's SHA extensions when CPUID reports them (checked once per
// process) and a portable implementation otherwise; both give the same
// digest. Not thread-safe per object; separate objects are independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace selvex {

using Sha1Digest = std::array<uint8_t, 20>;

class Sha1 {
 public:
  Sha1();
  void update(std::string_view bytes);
  void update(const void* data, size_t size);
  // Pads and returns the digest. The object must not be used afterwards.
  Sha1Digest finish();

 private:
  uint32_t state_[5];
  uint64_t length_ = 0;  // bytes fed so far
  uint8_t block_[64];
  size_t filled_ = 0;  // bytes waiting in block_
};

Sha1Digest sha1(std::string_view bytes);

// The digest read as one big-endian unsigned integer, modulo 1000.
uint32_t bucket_of_digest(const Sha1Digest& digest);
// The bucket (0 to 999) of a hashed text: bucket_of_digest(sha1(text)).
uint32_t bucket_of(std::string_view hashed_text);

// Texts shorter than this fit one block together with their padding.
inline constexpr size_t kShortTextLimit = 56;
// bucket_of for a text already in place: `block` holds `size` bytes of text
// (size < kShortTextLimit) followed by zeros up to 64. Pads the block in
// place and hashes it without copying it, and folds the state words straight
// into the bucket, without the digest bytes in between.
uint32_t bucket_of_short(uint8_t block[64], size_t size);

// ---- For tests and benchmarks: the two compression implementations ----
// Each compresses `blocks` 64-byte blocks into state.
void sha1_compress_portable(uint32_t state[5], const uint8_t* data, size_t blocks);
// Only callable when sha1_hardware_available() is true.
void sha1_compress_hardware(uint32_t state[5], const uint8_t* data, size_t blocks);
bool sha1_hardware_available();
// Forces the portable path for the rest of the process (tests of the fallback).
void sha1_force_portable(bool portable);

}  // namespace selvex
