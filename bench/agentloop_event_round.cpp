// One primary round of 256 events (a plan, 254 text pieces, a final of about 1 MiB on the wire) through the wire
// decoder and the event accumulator. Baselines in the same run: a strict parse of the same bytes by simdjson (the
// fastest general JSON reader Debian packages; its DOM parser validates UTF-8 and the whole grammar), nlohmann's
// parser, and our strict reader alone. The final's canonical text is 262,144 bytes in which controls (six bytes
// each on the wire), quotes, line feeds and CJK letters alternate, so the frame nears the 1 MiB bound.
// Goals: decoding within 1.5x simdjson's parse of the same bytes; under 2 us per text piece in the accumulator.
#include <benchmark/benchmark.h>

#include <simdjson.h>

#include <string>
#include <vector>

#include "agentloop/model/AgentLoopEventAccumulator.hpp"
#include "agentloop/model/AgentLoopEvents.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"

namespace {

using namespace roridud;

// With the plan and the final this makes 256 frames. The final's sequence number, the split of the
// text and the per-piece counter all derive from it.
constexpr std::size_t deltaCount = 254;
// Seven controls at six bytes each, the quote and the line feed at two, the CJK letter at three
// and the "a" at one make the 50 wire bytes. The literal is split before "a" because a hex escape
// takes every hex digit that follows it, so "\x97a" would be read as one escape.
const std::string unit = "\x01\x02\x03\x04\x05\x06\x1f\"\n\xE5\xAD\x97" "a";  // 13 bytes, 50 on the wire

// The order of the frames is relied on: finalFrame() takes the last as the final, and
// BM_AccumulateDeltas drops the first and the last to keep the text pieces.
struct Round {
  AgentLoopRequest request;
  std::vector<std::string> frames;  // plan, deltas, final
};

std::string compact(const json::Value& value) { return json::write(value, json::WriteOptions{.escapeSlashes = false}); }

// The fields common to the three event types, laid over the identity's own JSON. Callers add the
// rest with update(), which would replace a common field given again under the same key.
json::Value header(const AgentLoopIdentity& identity, std::string_view type, std::int64_t sequence) {
  json::Value event = identity.toJSON();
  event["type"] = type;
  event["protocol"] = 2;
  event["agent_protocol"] = 2;
  event["sequence"] = sequence;
  return event;
}

// Builds the events in the order their digests depend on each other: the input receipt and the
// hash of the controller arguments go into the plan's receipt digest, and that digest goes into
// the response's. Every frame carries the one identity the request was made with.
Round makeRound() {
  const AgentLoopIdentity identity("6f1c2b7e-3d4a-4e5f-8a9b-0c1d2e3f4a5b", "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d", 7,
                                   0, "11111111-2222-4333-8444-555555555555");
  std::vector<AgentLoopCapability> capabilities{AgentLoopCapability::make(
      "context.search.v1", "search_allowed_context", "Search allowed context", AgentLoopActionClass::read)};
  const std::string capabilityDigest = *AgentLoopValidation::capabilityDigest(capabilities);
  AgentLoopRequest request(identity, 60'000,
                           AgentLoopAuthoritativeTranscript("read me the whole plan", "en",
                                                            AgentLoopTranscriptSource::streaming),
                           AgentLoopContext(9, {}, {}, std::nullopt, AgentLoopResponseMode::automatic, std::nullopt, {},
                                            capabilityDigest, capabilities),
                           {});
  const auto receipt = AgentLoopPriorInputReceipt::make(identity, request.authoritativeTranscript().sha256(), 9,
                                                        capabilityDigest, std::nullopt);
  // The plan asks for no tools and expects no calls, which agrees with the empty "tool_calls"
  // array beside it in the controller arguments.
  const json::Value plan = json::parse(R"({"outcome":"answer","next":"direct_response","requested_surface":"voice",
    "language":"en","tool_requirement":"none","expected_tool_call_count":0,"risk":{"level":"low","reasons":[]},
    "confidence":0.9,"session_transition":null,"host_control_proposal":null})");
  const std::string modelCall = "call-0";
  // Kept as one string because its exact bytes are hashed for the plan event and sent again in the
  // final as "controller_arguments_json"; writing it a second time in another form would break the
  // match with the hash.
  const std::string arguments = compact(json::Value{{"decision", {{"plan", plan}, {"tool_calls", json::Value::array()}}}});
  const std::string planDigest = *AgentLoopValidation::planReceiptDigest(receipt, modelCall,
                                                                         crypto::sha256Hex(arguments));
  // `request` is moved from here on, so the transcript's hash is read through `round.request`
  // below.
  Round round{std::move(request), {}};

  json::Value planEvent = header(identity, "turn.plan", 0);
  planEvent.update(json::Value{{"model_call_id", modelCall},
                              {"transcript_sha256", round.request.authoritativeTranscript().sha256()},
                              {"capability_digest", capabilityDigest},
                              {"input_receipt", receipt.toJSON()},
                              {"controller_arguments_sha256", crypto::sha256Hex(arguments)},
                              {"receipt_digest", planDigest},
                              {"source_availability", json::Value::array()},
                              {"plan", plan}});
  round.frames.push_back(compact(planEvent));

  // 20,164 units split 80 or 79 to a piece, and 12 bytes of padding on the last: 262,144 bytes in all.
  const std::size_t units = AgentLoopResponseFinalEvent::maximumCanonicalTextBytes / unit.size();
  std::string text;
  for (std::size_t i = 0, used = 0; i < deltaCount; ++i) {
    // 20,164 / 254 is 79 with 98 left over, so the first 98 pieces take 80 units and the other 156
    // take 79. Pieces end on whole units, so no CJK letter is cut between two events.
    const std::size_t take = units / deltaCount + (i < units % deltaCount ? 1 : 0);
    std::string piece;
    for (std::size_t u = 0; u < take; ++u) piece += unit;
    used += take;
    // `used` already counts this piece, so on the last one it is 20,164 units, or 262,132 bytes,
    // which leaves the 12 to pad.
    if (i + 1 == deltaCount) piece.append(AgentLoopResponseFinalEvent::maximumCanonicalTextBytes - used * unit.size(), 'a');
    // The plan has sequence 0, so piece i has sequence i + 1 while its own "index" starts from 0.
    // The final follows at 255.
    json::Value delta = header(identity, "response.delta", static_cast<std::int64_t>(i + 1));
    delta.update(json::Value{{"model_call_id", modelCall}, {"channel", "canonical_text"},
                             {"index", static_cast<std::int64_t>(i)}, {"delta", piece}});
    round.frames.push_back(compact(delta));
    // The final's text is gathered from the very pieces sent, so joining the deltas gives exactly
    // the text that is hashed below.
    text += piece;
  }
  std::string summary;
  // 315 units are 4,095 bytes of summary, or 15,750 on the wire. With the text's 1,008,212 that
  // comes to 1,023,962 bytes, which leaves some 24 KB below 1 MiB for the remaining fields.
  for (std::size_t u = 0; u < 315; ++u) summary += unit;
  const std::string textSHA256 = crypto::sha256Hex(text);
  const std::string summarySHA256 = crypto::sha256Hex(summary);
  const std::string responseDigest = *AgentLoopValidation::responseReceiptDigest(
      identity, planDigest, modelCall, "resp-0", AgentLoopFinalStatus::completed, textSHA256, summarySHA256, {}, {});
  json::Value final = header(identity, "response.final", deltaCount + 1);
  final.update(json::Value{{"model_call_id", modelCall},
                           {"model_response_id", "resp-0"},
                           {"status", "completed"},
                           {"canonical_text", text},
                           {"canonical_text_sha256", textSHA256},
                           {"spoken_summary", summary},
                           {"spoken_summary_sha256", summarySHA256},
                           {"usage", {{"input_tokens", 900}, {"output_tokens", 70000}, {"total_tokens", 70900}}},
                           {"controller_arguments_json", arguments},
                           {"receipt_digest", planDigest},
                           {"response_receipt_digest", responseDigest},
                           {"evidence_refs", json::Value::array()},
                           {"source_availability", json::Value::array()}});
  round.frames.push_back(compact(final));
  return round;
}

// Built on the first call and shared by all the benchmarks, so references into it stay valid for
// the whole run. If the initialiser throws, the static stays unset and the next call builds the
// round again.
const Round& theRound() {
  static const Round round = [] {
    Round made = makeRound();
    // The round must be one the system accepts, or the figures measure refusals.
    AgentLoopEventAccumulator accumulator(made.request);
    for (const auto& frame : made.frames) accumulator.accept(AgentLoopWireDecoder::decode(frame));
    (void)accumulator.finish();
    return made;
  }();
  return round;
}

const std::string& finalFrame() { return theRound().frames.back(); }

// Wire bytes of all 256 frames, the common basis for the throughput of the whole-round benchmarks.
std::int64_t roundBytes() {
  std::int64_t bytes = 0;
  for (const auto& frame : theRound().frames) bytes += static_cast<std::int64_t>(frame.size());
  return bytes;
}

// The decoded event is a temporary, so releasing it is part of each iteration's time, as releasing
// the tree is in the nlohmann and strict reader benchmarks below.
void BM_DecodeFinal(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(AgentLoopWireDecoder::decode(finalFrame()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * finalFrame().size()));
  // A plain counter, neither a rate nor divided by the iterations: it shows how near the frame
  // comes to the bound.
  state.counters["frame_bytes"] = static_cast<double>(finalFrame().size());
}

void BM_SimdjsonParseFinal(benchmark::State& state) {
  simdjson::dom::parser parser;
  // simdjson reads in blocks that may run past the end of the input, so it needs padding after the
  // text. The copy that provides it is made once, before the loop.
  const simdjson::padded_string padded(finalFrame());
  for (auto _ : state) {
    auto document = parser.parse(padded);
    // The parser returns its error as a value, so without this check a refusal would be reported
    // as a very fast parse.
    if (document.error()) state.SkipWithError("simdjson refused the frame");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * finalFrame().size()));
}

// Value::parse is nlohmann's own parser, while json::parse in the next benchmark is the strict
// reader. Both start from the same string and yield a json::Value, so the two figures differ by
// the reader alone.
void BM_NlohmannParseFinal(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::Value::parse(finalFrame()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * finalFrame().size()));
}

void BM_StrictReaderParseFinal(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(finalFrame()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * finalFrame().size()));
}

void BM_DecodeRound(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& frame : theRound().frames) benchmark::DoNotOptimize(AgentLoopWireDecoder::decode(frame));
  }
  state.SetBytesProcessed(state.iterations() * roundBytes());
}

// One parser serves all the frames and reuses its buffers; each parse invalidates the document
// before it, which is why none is kept.
void BM_SimdjsonParseRound(benchmark::State& state) {
  simdjson::dom::parser parser;
  std::vector<simdjson::padded_string> padded;
  for (const auto& frame : theRound().frames) padded.emplace_back(frame);
  for (auto _ : state) {
    for (const auto& frame : padded) {
      auto document = parser.parse(frame);
      if (document.error()) state.SkipWithError("simdjson refused a frame");
      benchmark::DoNotOptimize(document);
    }
  }
  state.SetBytesProcessed(state.iterations() * roundBytes());
}

// The accumulator alone, on decoded events; the copy of the events it consumes is made outside the timing.
void BM_AccumulateRound(benchmark::State& state) {
  std::vector<AgentLoopEvent> decoded;
  for (const auto& frame : theRound().frames) decoded.push_back(AgentLoopWireDecoder::decode(frame));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<AgentLoopEvent> events = decoded;
    // A new accumulator for each iteration, since the events start again at sequence 0.
    AgentLoopEventAccumulator accumulator(theRound().request);
    state.ResumeTiming();
    for (auto& event : events) accumulator.accept(std::move(event));
    // The events and the accumulator go out of scope with the clock running, so their release is
    // counted. finish() is not called here; BM_DecodeAndAccumulateRound includes it.
    benchmark::DoNotOptimize(accumulator);
  }
}

// The 254 text pieces alone, after the plan: the per-piece cost the goal is about.
void BM_AccumulateDeltas(benchmark::State& state) {
  std::vector<AgentLoopEvent> decoded;
  for (const auto& frame : theRound().frames) decoded.push_back(AgentLoopWireDecoder::decode(frame));
  AgentLoopEventAccumulator planned(theRound().request);
  // The plan is accepted once, outside the loop. Each iteration then copies this accumulator, and
  // so starts in the state that expects the first text piece.
  planned.accept(decoded.front());
  const std::vector<AgentLoopEvent> deltas(decoded.begin() + 1, decoded.end() - 1);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<AgentLoopEvent> events = deltas;
    AgentLoopEventAccumulator accumulator = planned;
    state.ResumeTiming();
    for (auto& event : events) accumulator.accept(std::move(event));
    benchmark::DoNotOptimize(accumulator);
  }
  // An inverted rate is the elapsed time divided by the count, in seconds per piece: 10 iterations
  // in 1 ms are 2,540 pieces, or about 0.39 us each. The goal of 2 us per piece allows 508 us for
  // an iteration.
  state.counters["per_delta"] = benchmark::Counter(static_cast<double>(state.iterations() * deltaCount),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The whole path with no pause in the timing: making the accumulator from the request, decoding
// and accepting each frame in order, and finish().
void BM_DecodeAndAccumulateRound(benchmark::State& state) {
  for (auto _ : state) {
    AgentLoopEventAccumulator accumulator(theRound().request);
    for (const auto& frame : theRound().frames) accumulator.accept(AgentLoopWireDecoder::decode(frame));
    benchmark::DoNotOptimize(accumulator.finish());
  }
  state.SetBytesProcessed(state.iterations() * roundBytes());
}

BENCHMARK(BM_DecodeFinal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimdjsonParseFinal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannParseFinal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrictReaderParseFinal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeRound)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimdjsonParseRound)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AccumulateRound)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AccumulateDeltas)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeAndAccumulateRound)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
