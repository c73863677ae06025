// The digest of a 524,288-byte agent request: our canonical encoding plus SHA-256, against nlohmann's dump() of
// the same value plus SHA-256, in the same run. The request carries the largest transcript, history and evidence
// of text with slashes, quotes, non-ASCII letters and control characters (six bytes each on the wire), so that
// it reaches the wire bound.
#include <benchmark/benchmark.h>

#include <string>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopRequest.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"

namespace {

using namespace roridud;

std::string textOf(std::size_t bytes, std::size_t seed) {
  static const std::string pieces[] = {"open https://example.com/a/b say \"hello\" ", "résumé 中文\n",
                                       std::string(32, '\x01')};
  std::string text;
  for (std::size_t i = seed; text.size() < bytes; ++i) text += pieces[i % std::size(pieces)];
  text.resize(bytes);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

AgentLoopRequest largestRequest() {
  std::vector<AgentLoopHistoryEntry> history;
  for (std::size_t i = 0; i < 16; ++i) {
    history.push_back(AgentLoopHistoryEntry::make(i % 2 ? AgentLoopHistoryEntry::Role::assistant
                                                        : AgentLoopHistoryEntry::Role::user,
                                                  textOf(4096, i)));
  }
  std::vector<AgentLoopEvidence> evidence;
  for (std::size_t i = 0; i < 16; ++i) evidence.push_back({"c" + std::to_string(i), textOf(4096, i + 3)});
  std::vector<AgentLoopCapability> capabilities{
      AgentLoopCapability::make("context.search.v1", "search_allowed_context", textOf(2048, 1),
                                AgentLoopActionClass::read)};
  const auto build = [&](std::size_t transcriptBytes) {
    return AgentLoopRequest(
        AgentLoopIdentity("6f1c2b7e-3d4a-4e5f-8a9b-0c1d2e3f4a5b", "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d", 1, 0,
                          "11111111-2222-4333-8444-555555555555"),
        60'000, AgentLoopAuthoritativeTranscript(textOf(transcriptBytes, 5), "en", AgentLoopTranscriptSource::streaming),
        AgentLoopContext(1, history, evidence, std::nullopt, AgentLoopResponseMode::automatic, std::nullopt, {},
                         AgentLoopValidation::capabilityDigest(capabilities).value(), capabilities),
        {});
  };
  // Escapes make the encoded size grow faster than the text: grow the transcript until the next step would not fit.
  std::size_t low = 1, high = AgentLoopAuthoritativeTranscript::maximumBytes;
  while (low < high) {
    const std::size_t middle = (low + high + 1) / 2;
    try {
      (void)build(middle);
      low = middle;
    } catch (const AgentLoopProtocolError&) {
      high = middle - 1;
    }
  }
  return build(low);
}

void canonicalEncodingAndDigest(benchmark::State& state) {
  const AgentLoopRequest request = largestRequest();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string encoded = request.encoded();
    benchmark::DoNotOptimize(crypto::sha256Hex(encoded));
    bytes = encoded.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void nlohmannDumpAndDigest(benchmark::State& state) {
  const AgentLoopRequest request = largestRequest();
  for (auto _ : state) {
    // The same work: the value is built from the request, then written and hashed.
    const std::string dumped = request.toJSON().dump();
    benchmark::DoNotOptimize(crypto::sha256Hex(dumped));
  }
}

BENCHMARK(canonicalEncodingAndDigest)->Unit(benchmark::kMicrosecond);
BENCHMARK(nlohmannDumpAndDigest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
