// libFuzzer target: bytes as newline-delimited frames through the agent loop's wire decoders and into one primary
// and one shadow accumulator, each bound to the oracle's request, so that seeds from the oracle reach deep states.
// Protocol refusals are expected; a crash, a sanitizer report, any other exception, a broken invariant or growth
// beyond a round's bounds is not.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "agentloop/AgentLoopValuesFromJSON.hpp"
#include "agentloop/model/AgentLoopEventAccumulator.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopShadow.hpp"
#include "agentloop/model/AgentLoopShadowEventAccumulator.hpp"
#include "agentloop/model/AgentLoopTerminalReceiptProof.hpp"
#include "base/Json.hpp"

namespace {

using namespace roridud;

json::Value readJSON(const char* name) {
  const char* directory = std::getenv("RORIDUD_FUZZ_ORACLE_DIR");
  std::ifstream file(std::string(directory ? directory : RORIDUD_FUZZ_ORACLE_DIR) + "/" + name);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (text.empty()) {
    std::fprintf(stderr, "no %s: run tools/agent-loop-oracle/oracle.py seeds DIR first\n", name);
    std::abort();
  }
  return json::parse(text);
}

const AgentLoopRequest& primaryRequest() {
  static const AgentLoopRequest request = agent_loop_test::requestFrom(readJSON("request.json"));
  return request;
}

const AgentLoopShadowRequest& shadowRequest() {
  static const AgentLoopShadowRequest request = [] {
    const json::Value value = readJSON("shadow-request.json").at("value");
    const json::Value& transcript = value.at("speculative_transcript");
    return AgentLoopShadowRequest(agent_loop_test::identityFrom(value.at("identity")), value.at("deadline_ms"),
                                  value.at("speculation_attempt"),
                                  AgentLoopSpeculativeTranscript(transcript.at("text"), transcript.at("language")),
                                  agent_loop_test::contextFrom(value.at("context")));
  }();
  return request;
}

void check(bool invariant) {
  if (!invariant) std::abort();
}

void finishPrimary(const AgentLoopEventAccumulator& accumulator) {
  try {
    const AgentLoopRoundResult result = accumulator.finish();
    std::size_t bytes = 0;
    for (const auto& piece : result.canonicalDeltas) bytes += piece.size();
    // A round holds at most 256 events, and tool calls stay within the turn's budget of four.
    check(result.canonicalDeltas.size() <= 254 && result.toolCalls.size() <= 4);
    check(bytes <= 254 * AgentLoopResponseDeltaEvent::maximumDeltaBytes);
    if (result.final.status == AgentLoopFinalStatus::completed) {
      check(result.final.canonicalText && result.final.canonicalText->size() == bytes);
      check(AgentLoopTerminalReceiptProof::make(result.final).isSelfConsistent());
    }
  } catch (const AgentLoopProtocolError&) {
  }
}

void finishShadow(const AgentLoopShadowEventAccumulator& accumulator) {
  try {
    const AgentLoopShadowResult result = accumulator.finish();
    std::size_t bytes = 0;
    for (const auto& piece : result.canonicalDeltas) bytes += piece.size();
    check(bytes <= AgentLoopShadowEventAccumulator::maximumAnswerBytes);
    check(!result.final || result.final->canonicalText.size() == bytes);
  } catch (const AgentLoopProtocolError&) {
  } catch (const AgentLoopShadowRemoteError&) {
  }
}

}  // namespace

namespace {

void run(std::string_view input) {
  AgentLoopEventAccumulator primary(primaryRequest());
  AgentLoopShadowEventAccumulator shadow(shadowRequest());
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view frame = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    try {
      primary.accept(AgentLoopWireDecoder::decode(frame));
    } catch (const AgentLoopProtocolError&) {
    }
    // Whatever the frames, the accumulator never expects more than one sequence past its bound.
    check(primary.nextSequence() <= AgentLoopEventAccumulator::maximumEvents + 1);
    try {
      shadow.accept(AgentLoopShadowWireDecoder::decode(frame));
    } catch (const AgentLoopProtocolError&) {
    }
  }
  finishPrimary(primary);
  finishShadow(shadow);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Only the protocol's own refusals are expected: any other exception escaping a decoder or an accumulator is a
  // finding, named here before the run stops on it.
  try {
    run(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "not a protocol error: %s\n", error.what());
    std::abort();
  }
  return 0;
}
