/*
 * Exercises the shadow round from request to result against streams recorded by the oracle. A
 * request is built from JSON and compared in its encoded form, then wire lines are decoded and fed
 * to an accumulator made for that request, and finish gives a result, a refusal code or the remote
 * error. Further tests try the bounds of transcript, context and request, and the decoder's rules
 * on frames taken from the same streams with one field changed.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentLoopCodeOf.hpp"
#include "AgentLoopOracleFixtures.hpp"

#include "agentloop/model/AgentLoopShadow.hpp"
#include "agentloop/model/AgentLoopShadowEventAccumulator.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

using agent_loop_test::codeOf;

// Members are read with at, so a fixture that lacks one throws instead of yielding a default. The
// constructors of transcript and request check their own bounds, so this can also throw for a
// value they refuse.
AgentLoopShadowRequest shadowRequestFrom(const json::Value& value) {
  const json::Value& transcript = value.at("speculative_transcript");
  return AgentLoopShadowRequest(agent_loop_test::identityFrom(value.at("identity")), value.at("deadline_ms"),
                                value.at("speculation_attempt"),
                                AgentLoopSpeculativeTranscript(transcript.at("text"), transcript.at("language")),
                                agent_loop_test::contextFrom(value.at("context")));
}

// Changes the letters a to f and leaves digits alone, so "0a9f" becomes "0A9F". The value of the
// hash stays the same, and a refusal is then due to its spelling.
std::string upperHex(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Returns a reference into the oracle's list, which has to outlive the callers' use of it. An
// unknown name throws, so a renamed stream cannot turn a test into one that checks nothing.
const json::Value& shadowStreamNamed(std::string_view name) {
  for (const auto& stream : agent_loop_test::oracleShadowStreams()) {
    if (stream.at("name") == name) return stream;
  }
  throw std::runtime_error("no oracle shadow stream named " + std::string(name));
}

// Every shadow stream the oracle wrote: the request encodes to the oracle's bytes, and each line and the end of
// the stream come out as the table says.
TEST(AgentLoopShadowStreams, EveryOracleShadowStreamEndsAsTheTableSays) {
  // A loop over an empty or shortened list would pass without checking much, so the test stops
  // here when streams are missing.
  ASSERT_GE(agent_loop_test::oracleShadowStreams().size(), 13u);
  for (const auto& stream : agent_loop_test::oracleShadowStreams()) {
    SCOPED_TRACE(stream.at("name").get<std::string>());
    const AgentLoopShadowRequest request = shadowRequestFrom(stream.at("request").at("value"));
    EXPECT_EQ(request.encoded(), stream.at("request").at("canonical").get<std::string>());
    AgentLoopShadowEventAccumulator accumulator(request);
    std::vector<std::string> outcomes;
    for (const auto& line : stream.at("lines")) {
      // Decoding and accepting share one codeOf, so an outcome may come from either. A refused
      // line does not end the loop: the same accumulator gets the next line, and the table gives a
      // code for that one too.
      outcomes.push_back(
          codeOf([&] { accumulator.accept(AgentLoopShadowWireDecoder::decode(line.get<std::string>())); }));
    }
    EXPECT_EQ(outcomes, stream.at("outcomes").get<std::vector<std::string>>());
    const json::Value& finish = stream.at("finish");
    // The expected end has three forms: a string is the code finish refuses with, an object with
    // "error" is an error sent by the gateway, and otherwise the object holds the deltas and the
    // final text.
    if (finish.is_string()) {
      EXPECT_EQ(codeOf([&] { (void)accumulator.finish(); }), finish.get<std::string>());
    } else if (finish.contains("error")) {
      const json::Value& error = finish.at("error");
      try {
        (void)accumulator.finish();
        // Without this, a finish that returned normally would leave the try block and pass
        // unnoticed.
        ADD_FAILURE() << "a round the gateway ended gave a result";
      } catch (const AgentLoopShadowRemoteError& remote) {
        // The whole error is compared, because the code alone would not show a wrong retryable or
        // provider_started flag.
        EXPECT_EQ(remote, AgentLoopShadowRemoteError(error.at("code"), error.at("retryable"),
                                                     error.at("provider_started")));
      }
    } else {
      const AgentLoopShadowResult result = accumulator.finish();
      EXPECT_EQ(result.canonicalDeltas, finish.at("deltas").get<std::vector<std::string>>());
      // The final may be null in the table. The result then has no final, yet the accumulator must
      // still count as terminal.
      EXPECT_EQ(result.final.has_value(), !finish.at("final").is_null());
      if (result.final) {
        EXPECT_EQ(result.final->canonicalText, finish.at("final").get<std::string>());
      }
      EXPECT_TRUE(accumulator.isTerminal());
    }
  }
}

TEST(AgentLoopShadowStreams, AFreshRoundIsIncompleteAndAnAnsweringOneIsNotTerminal) {
  const auto& stream = shadowStreamNamed("a low-risk answer");
  AgentLoopShadowEventAccumulator accumulator(shadowRequestFrom(stream.at("request").at("value")));
  // Asking too early is refused but does not spoil the accumulator, which accepts the plan on the
  // next line.
  EXPECT_EQ(codeOf([&] { (void)accumulator.finish(); }), "agent_shadow_stream_incomplete");
  accumulator.accept(AgentLoopShadowWireDecoder::decode(stream.at("lines")[0].get<std::string>()));
  EXPECT_FALSE(accumulator.isTerminal());
}

// Values at the edge are paired with values just outside it: deadlines of 100 and 5000 ms pass
// while 99 and 5001 do not, and attempt 4 passes while 5 does not.
TEST(AgentLoopShadowRequestTest, TranscriptContextAndRequestBounds) {
  const json::Value value = shadowStreamNamed("a low-risk answer").at("request").at("value");
  const json::Value& context = value.at("context");
  const auto identity = agent_loop_test::identityFrom(value.at("identity"));
  // Varies the parts the cases care about and fixes the language at "auto". Transcript and context
  // are built inside the call, so their refusals surface in the same place as the request's.
  const auto request = [&](const AgentLoopIdentity& id, std::int64_t deadline, std::int64_t attempt,
                           const std::string& text, const json::Value& contextValue) {
    return AgentLoopShadowRequest(id, deadline, attempt, AgentLoopSpeculativeTranscript(text, "auto"),
                                  agent_loop_test::contextFrom(contextValue));
  };
  json::Value nineEntries = context;
  json::Value seventeenSources = context;
  json::Value bigEvidence = context;
  // Seven entries are added to those already there, so the oracle's context must hold two for this
  // to give nine. The sources work the same way, with 2 + 15 = 17.
  for (int i = 0; i < 7; ++i) nineEntries["conversation_history"].push_back({{"role", "user"}, {"text", "x"}});
  for (int i = 0; i < 15; ++i) {
    seventeenSources["source_availability"].push_back(
        {{"source_id", "s" + std::to_string(i)}, {"requirement", "optional"}, {"status", "available"}});
  }
  bigEvidence["evidence"][0]["summary"] = std::string(4097, 'e');
  json::Value eightEntries = nineEntries;
  // Index 8 is the ninth entry; removing it leaves eight, the largest accepted history.
  eightEntries["conversation_history"].erase(8);
  const std::string invalid = "agent_shadow_request_invalid";
  struct Case {
    const char* name;
    // Construction is delayed until codeOf runs it. Building the objects while the table is filled
    // would throw outside codeOf and end the test.
    std::function<void()> build;
    std::string expected;
  };
  const Case cases[] = {
      {"the oracle's request", [&] { (void)request(identity, 5000, 2, "a", context); }, "accepted"},
      {"a blank transcript", [&] { (void)AgentLoopSpeculativeTranscript(" \n\t", "auto"); },
       "agent_shadow_transcript_invalid"},
      {"a transcript of 65,537 bytes", [&] { (void)AgentLoopSpeculativeTranscript(std::string(65537, 'a'), "en"); },
       "agent_shadow_transcript_invalid"},
      {"a language with an underscore", [&] { (void)AgentLoopSpeculativeTranscript("a", "en_US"); },
       "agent_shadow_transcript_invalid"},
      {"round 1", [&] { (void)request(identity.nextRound(identity.attemptID()), 5000, 2, "a", context); }, invalid},
      {"a deadline of 99 ms", [&] { (void)request(identity, 99, 2, "a", context); }, invalid},
      {"a deadline of 5,001 ms", [&] { (void)request(identity, 5001, 2, "a", context); }, invalid},
      {"attempt 0", [&] { (void)request(identity, 100, 0, "a", context); }, invalid},
      {"attempt 5", [&] { (void)request(identity, 100, 5, "a", context); }, invalid},
      {"8 history entries", [&] { (void)request(identity, 100, 4, "a", eightEntries); }, "accepted"},
      {"9 history entries", [&] { (void)request(identity, 100, 4, "a", nineEntries); }, invalid},
      {"17 sources", [&] { (void)request(identity, 100, 4, "a", seventeenSources); }, invalid},
      {"an evidence summary of 4,097 bytes", [&] { (void)request(identity, 100, 4, "a", bigEvidence); }, invalid},
  };
  for (const Case& c : cases) EXPECT_EQ(codeOf(c.build), c.expected) << c.name;

  // Controls are written as six bytes each: the encoding, not the transcript, reaches the bound.
  const std::size_t base = request(identity, 5000, 2, "a", context).encoded().size() - 1;
  // Takes one control fewer than would fit, leaving 6 to 11 bytes for the plain letters below.
  // With 100 bytes of room this gives 100 / 6 - 1 = 15 controls, or 90 bytes, and 10 letters fill
  // the rest exactly.
  const std::size_t controls = (AgentLoopShadowRequest::maximumEncodedBytes - base) / 6 - 1;
  std::string text(controls, '\x01');
  text.append(AgentLoopShadowRequest::maximumEncodedBytes - base - 6 * controls, 'a');
  EXPECT_EQ(request(identity, 5000, 2, text, context).encoded().size(), AgentLoopShadowRequest::maximumEncodedBytes);
  // One more letter is one byte over the limit, and the size has its own code, apart from that for
  // invalid fields.
  EXPECT_EQ(codeOf([&] { (void)request(identity, 5000, 2, text + "a", context); }), "agent_shadow_request_too_large");
}

// The code depends on the kind of fault. A wrong key, type or fixed value is reported under the
// event's own type, a sequence or attempt out of range under the binding, and a generation of 0
// under the identity.
TEST(AgentLoopShadowWireDecoderTest, EachRuleRefusesWithItsCode) {
  const auto& answer = shadowStreamNamed("a low-risk answer").at("lines");
  // The positions are tied to the order of lines in this stream: plan first, then a delta, with
  // the final at index 3. A changed fixture would put the wrong event under these names.
  const std::string plan = answer[0], delta = answer[1], final = answer[3];
  const std::string error = shadowStreamNamed("an error first").at("lines")[0];
  using Case = agent_loop_test::WireFieldCase;
  // A null value fills the column in rows that change nothing or remove a member.
  const json::Value absent;
  const std::vector<Case> cases = {
      {"a valid delta", delta, nullptr, absent},
      {"one key more", delta, "/extra", 1, false, "agent_shadow_delta_invalid"},
      {"no sequence", plan, "/sequence", absent, true, "agent_shadow_plan_invalid"},
      {"round 1", plan, "/round", 1, false, "agent_shadow_plan_invalid"},
      {"shadow protocol 1", final, "/shadow_protocol", 1, false, "agent_shadow_final_invalid"},
      {"generation 0", plan, "/generation", 0, false, "agent_identity_invalid"},
      {"sequence 256", delta, "/sequence", 256, false, "agent_shadow_event_binding_invalid"},
      {"speculation attempt 5", delta, "/speculation_attempt", 5, false, "agent_shadow_event_binding_invalid"},
      {"a privacy epoch of 2^53", delta, "/privacy_epoch", 9007199254740992LL, false,
       "agent_shadow_event_binding_invalid"},
      {"upper-case identifiers", delta, "/conversation_id", "6F1C2B7E-3D4A-4E5F-8A9B-0C1D2E3F4A5B"},
      {"an upper-case transcript hash", delta, "/transcript_sha256", std::string(64, 'A'), false,
       "agent_shadow_delta_invalid"},
      {"an authoritative input", error, "/input_authority", "authoritative", false, "agent_shadow_error_invalid"},
      {"another type", plan, "/type", "shadow.Plan", false, "agent_shadow_event_unknown"},
      {"a defer plan of 0.1 in auto", plan, "/disposition", "defer_authoritative"},
      {"a confidence above 1", plan, "/confidence", 1.5, false, "agent_shadow_plan_invalid"},
      {"a delta of 512 bytes", delta, "/delta", std::string(512, 'd')},
      {"null usage", final, "/usage", nullptr},
      {"a usage with a fourth key", final, "/usage/cached_tokens", 1, false, "agent_shadow_final_invalid"},
      {"a usage whose total is below its input", final, "/usage/input_tokens", 60, false,
       "agent_shadow_final_invalid"},
      {"an upper-case text hash", final, "/canonical_text_sha256",
       upperHex(json::parse(final).at("canonical_text_sha256").get<std::string>()), false,
       "agent_shadow_final_invalid"},
      {"another status", final, "/status", "partial", false, "agent_shadow_final_invalid"},
      {"an error code of quota_", error, "/code", "quota_daily"},
      {"an error code of another kind", error, "/code", "provider_down", false, "agent_shadow_error_invalid"},
      {"provider_started as a string", error, "/provider_started", "false", false, "agent_shadow_error_invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codeOf([&] { (void)AgentLoopShadowWireDecoder::decode(c.frame()); }), c.expected) << c.name;
  }
  // Trailing newlines are whitespace in JSON, so the frame stays valid and its length alone
  // decides. The delta must be shorter than the limit, or the unsigned subtraction would wrap.
  std::string padded = delta + std::string(AgentLoopShadowWireDecoder::maximumFrameBytes - delta.size(), '\n');
  EXPECT_EQ(codeOf([&] { (void)AgentLoopShadowWireDecoder::decode(padded); }), "accepted");
  EXPECT_EQ(codeOf([&] { (void)AgentLoopShadowWireDecoder::decode(padded + "\n"); }), "agent_shadow_event_invalid");
  // Puts a second "type" with the same value in front of the plan's own; substr(1) drops the old
  // opening brace. A parser that kept one of the duplicates would let this through, so the decoder
  // has to notice repeated keys.
  EXPECT_EQ(codeOf([&] { (void)AgentLoopShadowWireDecoder::decode("{\"type\":\"shadow.plan\"," + plan.substr(1)); }),
            "agent_shadow_event_invalid");
  json::Value upper = json::parse(delta);
  upper["turn_id"] = "A0B1C2D3-E4F5-4A6B-8C7D-9E0F1A2B3C4D";
  // std::get throws if the frame was decoded as another event, so this also checks that a delta
  // stays a delta.
  const auto decoded = std::get<AgentLoopShadowDeltaEvent>(AgentLoopShadowWireDecoder::decode(upper.dump()));
  // Identifiers are accepted in upper case and held in lower case, so events compare by one
  // spelling.
  EXPECT_EQ(decoded.binding.identity.turnID(), "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(decoded.binding.sequence, 1);
}

}  // namespace
}  // namespace roridud
