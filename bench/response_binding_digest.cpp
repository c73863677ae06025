// The projection binding digest of an envelope whose canonical text is the largest allowed (262,144 bytes) and
// made of characters the JSON writer must escape (controls written as six bytes, quotes, backslashes, tabs and
// line feeds), recomputed as every port and lease check does. Against it: SHA-256 alone over the same encoded
// bytes, and nlohmann's dump() of the same value plus SHA-256.
#include <benchmark/benchmark.h>

#include <string>

#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"

namespace {

using namespace roridud;

ResponseEnvelope largestEscapedEnvelope() {
  static const std::string pieces[] = {std::string(8, '\x01'), "\"\\", "\t\n", "/", "\x1f\x7f", "é"};
  std::string text;
  for (std::size_t i = 0; text.size() < ResponseEnvelope::maximumCanonicalTextBytes; ++i) {
    text += pieces[i % std::size(pieces)];
  }
  text.resize(ResponseEnvelope::maximumCanonicalTextBytes);
  while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0xC0) text.pop_back();
  ResponseCompiler compiler(ResponseEnvelopeOpen("answer-T1-7", "T1", 7, "en", ResponseSensitivity::publicData,
                                                 ResponseOutcome::answer, {"ctxev_00000000000000a1"}, std::nullopt,
                                                 {{"mail", true, ResponseSourceState::available}}, false,
                                                 ResponseDeliveryHint::automatic, ResponseTextMutationSource::none,
                                                 std::nullopt));
  return compiler.seal(std::move(text), std::nullopt, Date{787'000'000.25});
}

void projectionBindingDigest(benchmark::State& state) {
  const auto envelope = largestEscapedEnvelope();
  for (auto _ : state) benchmark::DoNotOptimize(envelope.projectionBindingDigest());
  state.counters["json_bytes"] = static_cast<double>(json::write(envelope.toJSON(), {.escapeSlashes = false}).size());
}

void sha256OfTheEncodedBytesOnly(benchmark::State& state) {
  const std::string encoded = json::write(largestEscapedEnvelope().toJSON(), {.escapeSlashes = false});
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256Hex(encoded));
}

void nlohmannDumpAndDigest(benchmark::State& state) {
  const auto envelope = largestEscapedEnvelope();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256Hex(envelope.toJSON().dump()));
}

BENCHMARK(projectionBindingDigest)->Unit(benchmark::kMicrosecond);
BENCHMARK(sha256OfTheEncodedBytesOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(nlohmannDumpAndDigest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
