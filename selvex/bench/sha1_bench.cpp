// SHA-1 of one bucketing input (one compression block): our hasher on the
// processor's SHA extensions and on the portable code, against libcrypto's
// low-level and EVP calls over the same bytes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

#include "util/sha1.h"

namespace {

// The input is 46 bytes; with SHA-1's padding of one 0x80 byte and an 8-byte length, that makes 55
// bytes, which still fits one 64-byte block.
const std::string kInput = "1234567.checkout_button_color.3user-0123456789";

void BM_LibcryptoSha1(benchmark::State& state) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA_CTX ctx;
    SHA1_Init(&ctx);
    SHA1_Update(&ctx, kInput.data(), kInput.size());
    SHA1_Final(digest, &ctx);
    // Without DoNotOptimize, the unused digest would let the compiler drop the hashing.
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_LibcryptoSha1);

void BM_LibcryptoEvpDigest(benchmark::State& state) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  for (auto _ : state) {
    // Each call includes the EVP context setup on top of the hash; the null engine argument
    // selects the default implementation.
    EVP_Digest(kInput.data(), kInput.size(), digest, &size, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_LibcryptoEvpDigest);

void BM_SelvexSha1(benchmark::State& state) {
  // Argument 1 forces the portable code, and argument 0 leaves the choice to the hasher.
  selvex::sha1_force_portable(state.range(0) == 1);
  for (auto _ : state) {
    auto digest = selvex::sha1(kInput);
    benchmark::DoNotOptimize(digest);
  }
  // The setting outlasts this benchmark, so it is reset before later benchmarks in the process
  // run.
  selvex::sha1_force_portable(false);
  // With argument 0, the label records which path actually ran on this processor.
  state.SetLabel(state.range(0) == 1                 ? "portable"
                 : selvex::sha1_hardware_available() ? "sha extensions"
                                                     : "portable (no sha extensions)");
}
BENCHMARK(BM_SelvexSha1)->Arg(0)->Arg(1);

void BM_SelvexBucket(benchmark::State& state) {
  // Times the hash together with what bucket_of derives from it, so its excess over BM_SelvexSha1
  // is that derivation's cost.
  for (auto _ : state) benchmark::DoNotOptimize(selvex::bucket_of(kInput));
}
BENCHMARK(BM_SelvexBucket);

}  // namespace

BENCHMARK_MAIN();
