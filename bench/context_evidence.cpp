// The evidence path of one retrieval: fusing four sources of twenty hits each and sealing what they give (with its
// gateway projection), against hashing the sealed document alone; and compiling an agent prompt's untrusted-context
// block of 16 KiB, against writing the same texts as JSON strings alone.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "context/ContextEvidenceBroker.hpp"
#include "context/ContextEvidenceSnapshot.hpp"
#include "context/PromptContextCompiler.hpp"

namespace {

using namespace roridud;

// A fixed instant rather than the wall clock, so the hits' dates and the time handed to `fuse` are
// the same in every run.
const Date kNow{800'000'000};

// The 1.0 numerator keeps the division in floating point: n = 0 gives 1.0, n = 1 gives 0.5 and n =
// 19 gives 0.05. The date moves back by n as well, so a later hit is both lower in value and
// older. Record names repeat across sources, so only source and record together tell two hits
// apart.
ContextHit hitOf(const std::string& source, int n) {
  const std::string record = "record-" + std::to_string(n);
  return ContextHit{source, record, "fact",
                    "A remembered fact number " + std::to_string(n) + " about the owner's week, kept locally.",
                    1.0 / (n + 1), ContextCitation{source, record, "note/" + source + "/" + record, "Note " + record},
                    "user", kNow.adding(-n), std::nullopt, UntrustedContextPolicy::canonical()};
}

// The input of one retrieval, built before the timed loops. The hits and the zones are keyed by
// the same source names, and each source also has one availability row.
struct Retrieval {
  std::map<std::string, std::vector<ContextHit>> hitsBySource;
  std::map<std::string, ContextTrustZone> zones;
  std::vector<ContextSourceAvailability> rows;
  Retrieval() {
    // Indexed by `s` below, so it needs at least as many entries as the loop has sources.
    const ContextTrustZone trust[] = {ContextTrustZone::localPersonal, ContextTrustZone::ephemeral,
                                      ContextTrustZone::organization, ContextTrustZone::externalPersonal};
    for (int s = 0; s < 4; ++s) {
      const std::string source = "source-" + std::to_string(s);
      for (int n = 0; n < 20; ++n) hitsBySource[source].push_back(hitOf(source, n));
      zones[source] = trust[s];
      // The 20 repeats the number of hits pushed for this source above; change both together.
      rows.push_back({source, ContextSourceAvailabilityState::available, 20, ""});
    }
  }
};

void BM_FuseAndSeal(benchmark::State& state) {
  const Retrieval retrieval;
  const ContextEvidenceOpaqueIDSource ids = ContextEvidenceOpaqueIDSource::hostRandom();
  for (auto _ : state) {
    // Not const, because `seal` takes it by move; `retrieval` itself stays unchanged, so each pass
    // fuses the same 80 hits.
    std::vector<ContextHit> fused = ContextEvidenceBroker::fuse(retrieval.hitsBySource, retrieval.zones, 16, kNow);
    const ContextEvidenceSnapshot snapshot =
        ContextEvidenceSnapshot::seal("owner-1", 7, std::move(fused), retrieval.rows, ids);
    // Asks with the same owner and generation-like pair, "owner-1" and 7, that the snapshot was
    // sealed with.
    benchmark::DoNotOptimize(snapshot.gatewayProjection("owner-1", 7));
  }
}
BENCHMARK(BM_FuseAndSeal)->Unit(benchmark::kMicrosecond);

// Same input and arguments as the fusing step of `BM_FuseAndSeal`, so the difference between the
// two times is the sealing and the projection.
void BM_FuseAlone(benchmark::State& state) {
  const Retrieval retrieval;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ContextEvidenceBroker::fuse(retrieval.hitsBySource, retrieval.zones, 16, kNow));
  }
}
BENCHMARK(BM_FuseAlone)->Unit(benchmark::kMicrosecond);

void BM_HashTheSealedDocumentAlone(benchmark::State& state) {
  const Retrieval retrieval;
  const ContextEvidenceSnapshot snapshot = ContextEvidenceSnapshot::seal(
      "owner-1", 7, ContextEvidenceBroker::fuse(retrieval.hitsBySource, retrieval.zones, 16, kNow), retrieval.rows,
      ContextEvidenceOpaqueIDSource::hostRandom());
  const std::vector<ContextEvidenceLocalItem> items = snapshot.localItems("owner-1", 7);
  // Built once before the loop, so only the hashing is timed.
  const std::string document = ContextEvidenceSnapshot::canonicalDocument(snapshot.snapshotID(), "owner-1", 7, items, {});
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256Hex(document));
  state.counters["document_bytes"] = static_cast<double>(document.size());
}
BENCHMARK(BM_HashTheSealedDocumentAlone)->Unit(benchmark::kMicrosecond);

// The repeated line is 48 bytes in UTF-8 (each Chinese character takes three), so the loop stops
// after 105 copies, at 5,040 bytes. Five hits give 25,200 bytes of text, more than 16 KiB.
ContextBundle fullBlock() {
  ContextBundle bundle;
  for (int i = 0; i < 5; ++i) {
    ContextHit hit = hitOf("personal-context", i);
    hit.untrustedText.clear();
    while (hit.untrustedText.size() < 5000) hit.untrustedText += "Screen line with words and 汉字 of the owner.\n";
    hit.dataClass = i % 2 == 0 ? "screen_ocr" : "fact";
    bundle.hits.push_back(std::move(hit));
  }
  return bundle;
}

void BM_CompileBlock(benchmark::State& state) {
  const ContextBundle bundle = fullBlock();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string prompt = PromptContextCompiler::compile("Fix the failing build.", bundle);
    // Kept outside the loop's scope so that the counter can report the last prompt's size.
    bytes = prompt.size();
    benchmark::DoNotOptimize(prompt);
  }
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CompileBlock)->Unit(benchmark::kMicrosecond);

// Writes all five texts in full, 25,200 bytes before escaping; compare that with `prompt_bytes`
// when setting the two times side by side.
void BM_WriteTheTextsAsJsonAlone(benchmark::State& state) {
  const ContextBundle bundle = fullBlock();
  for (auto _ : state) {
    for (const ContextHit& hit : bundle.hits) {
      benchmark::DoNotOptimize(json::write(json::Value(hit.untrustedText), {.escapeSlashes = false}));
    }
  }
}
BENCHMARK(BM_WriteTheTextsAsJsonAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
