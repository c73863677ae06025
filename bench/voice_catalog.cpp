// Verification of a full signed voice catalog (envelope parse, digest, Ed25519, payload rules, next state),
// against the least any verifier must do: the SHA-256 and the Ed25519 check of the same payload.

#include <benchmark/benchmark.h>

#include "../tests/speech/SignedCatalogTestSupport.hpp"
#include "speech/catalog/VoiceCatalogVerifier.hpp"

namespace roridud {
namespace {

using namespace catalog_test;

const TestSigningKey benchSigner = TestSigningKey::numbered(1, "catalog-signing-key-1");

void BM_VerifyFullSignedCatalog(benchmark::State& state) {
  const std::string envelope = signedEnvelope(benchSigner, payload(5));
  const VoiceCatalogVerifier verifier(std::make_shared<FixedTrustStore>(std::vector{benchSigner.anchor()}),
                                      VoiceCatalogKeyPurpose::productionVoiceCatalog);
  const auto context = productionContext();
  for (auto _ : state) benchmark::DoNotOptimize(verifier.verify(asBytes(envelope), context).catalogRevision);
  state.counters["envelope_bytes"] = static_cast<double>(envelope.size());
}
BENCHMARK(BM_VerifyFullSignedCatalog)->Unit(benchmark::kMicrosecond);

void BM_DigestAndSignatureOnly(benchmark::State& state) {
  const std::string payloadText = json::write(payload(5));
  const Bytes key = benchSigner.publicKey();
  const Bytes message = VoiceCatalogVerifier::signingMessage(benchSigner.keyID, asBytes(payloadText));
  const Bytes signature = benchSigner.sign(message);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::sha256(asBytes(payloadText)));
    benchmark::DoNotOptimize(crypto::ed25519Verify(key, message, signature));
  }
}
BENCHMARK(BM_DigestAndSignatureOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace roridud

BENCHMARK_MAIN();
