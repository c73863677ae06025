// Reading JSON text into values: our strict parser (duplicate keys refused, integers read from their text) and
// the decoders that follow it, against nlohmann's own parser on the same text, in the same run. The texts are a
// gateway final-result message and a sealed store row of about 1 KiB.
#include <benchmark/benchmark.h>

#include <string>

#include "base/Json.hpp"
#include "gateway/GatewayInboundMessages.hpp"

namespace {

using namespace roridud;

const std::string finalMessageText =
    R"({"type":"transcript.final","turn_id":"5f1c2b7e-3a4d-4e8f-9b0a-1c2d3e4f5a6b","generation":3,)"
    R"("mode":"dictate","result_id":"result-8f2c1d3e","raw_text":"open the quarterly report and read me the )"
    R"(summary of section two","final_text":"Open the quarterly report and read me the summary of section two.",)"
    R"("authoritative":true,"complete":true,"degraded":false,"requires_confirmation":false,"retryable":false,)"
    R"("reason":"","risk_flags":["numbers","named_entity"],"transcript_source":"streaming",)"
    R"("transcript_confidence":0.93,"transcript_review":{"schema":"roridud.transcript-review.v1",)"
    R"("reason":"dangerous_atom_conflict","selected_source":null,"candidates":[{"source":"streaming",)"
    R"("text":"pay 15 dollars","confidence":0.4},{"source":"challenger","text":"pay 50 dollars","confidence":null}]}})";

const std::string storeRowText =
    R"({"createdAt":700000123,"id":"record-123","ownerID":{"rawValue":"bench-owner"},"text":")" +
    std::string(900, 'r') + R"(","updatedAt":700000123.25})";

void BM_ParseFinalMessage(benchmark::State& state) {
  for (auto _ : state) {
    const json::Value message = json::parse(finalMessageText);
    benchmark::DoNotOptimize(GatewayInboundMessages::parseFinal(message));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * finalMessageText.size()));
}

void BM_NlohmannParseFinalMessage(benchmark::State& state) {
  for (auto _ : state) {
    const json::Value message = json::Value::parse(finalMessageText);
    benchmark::DoNotOptimize(GatewayInboundMessages::parseFinal(message));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * finalMessageText.size()));
}

void BM_ParseStoreRow(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(json::parse(storeRowText, {json::ParseMode::lenient}));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * storeRowText.size()));
}

void BM_NlohmannParseStoreRow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::Value::parse(storeRowText));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * storeRowText.size()));
}

BENCHMARK(BM_ParseFinalMessage);
BENCHMARK(BM_NlohmannParseFinalMessage);
BENCHMARK(BM_ParseStoreRow);
BENCHMARK(BM_NlohmannParseStoreRow);

}  // namespace

BENCHMARK_MAIN();
