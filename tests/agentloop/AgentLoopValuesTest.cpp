/*
 * Tests pin the limits of the agent loop's value types by building values at a bound and one step
 * past it. Most go through codeOf, which turns an attempt into text: "accepted", or the protocol
 * error code that refused it. Request tests start from a valid ContextParts, change it and then
 * build, so that a refusal can be traced to the change. Sizes are computed in the tests, so a
 * changed limit or a changed JSON encoding shows up here.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentLoopCodeOf.hpp"

#include "agentloop/model/AgentLoopEnumerations.hpp"
#include "agentloop/model/AgentLoopIdentity.hpp"
#include "agentloop/model/AgentLoopPriorRound.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopRequest.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/JSONValue.hpp"
#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"

namespace roridud {
namespace {

namespace V = AgentLoopValidation;

// The conversation ID is in upper case and the turn ID in lower case, so the tests cover both
// spellings. The next attempt ID also has capitals, which the identity test expects back in lower
// case.
constexpr std::string_view kConversation = "6F1C2B7E-3D4A-4E5F-8A9B-0C1D2E3F4A5B";
constexpr std::string_view kTurn = "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kAttempt = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kNextAttempt = "66666666-7777-4888-9999-AAAAAAAAAAAA";

TEST(AgentLoopValidationPredicates, ByteRulesAtTheirBounds) {
  struct Case {
    const char* name;
    bool answer;
    bool expected;
  };
  const std::string sha(64, 'a');
  // The answers are computed while the table is built. Rows come in pairs around a bound: an
  // opaque ID needs 16 characters after its prefix, so 15 fail, and 6 + 91 = 97 bytes are too
  // many. The UUID with the moved hyphen still has 36 characters, so it fails on position and not
  // on length. The composed and decomposed spellings of the same word show that context text must
  // already be composed.
  const Case cases[] = {
      {"uuid upper case", V::isUUID(kConversation), true},
      {"uuid lower case", V::isUUID(kTurn), true},
      {"uuid without hyphens", V::isUUID("6f1c2b7e3d4a4e5f8a9b0c1d2e3f4a5b"), false},
      {"uuid in braces", V::isUUID("{6f1c2b7e-3d4a-4e5f-8a9b-0c1d2e3f4a5}"), false},
      {"uuid hyphen moved", V::isUUID("6f1c2b7e3-d4a-4e5f-8a9b-0c1d2e3f4a5b"), false},
      {"sha lower", V::isSHA256(sha), true},
      {"sha upper", V::isSHA256(std::string(64, 'A')), false},
      {"sha 63", V::isSHA256(std::string(63, 'a')), false},
      {"sha 65", V::isSHA256(std::string(65, 'a')), false},
      {"safe name", V::isSafeName("context.search.v1"), true},
      {"safe name 128", V::isSafeName("a" + std::string(127, '_')), true},
      {"safe name 129", V::isSafeName("a" + std::string(128, '_')), false},
      {"safe name digit first", V::isSafeName("1abc"), false},
      {"safe name empty", V::isSafeName(""), false},
      {"provider id digit first", V::isSafeProviderID("1-abc"), true},
      {"provider id hyphen first", V::isSafeProviderID("-abc"), true},
      {"provider id space", V::isSafeProviderID("a b"), false},
      {"provider id 257", V::isSafeProviderID(std::string(257, 'a')), false},
      {"language auto", V::isLanguage("auto"), true},
      {"language script and region", V::isLanguage("zh-Hans-CN"), true},
      {"language underscore", V::isLanguage("zh_CN"), false},
      {"language 33", V::isLanguage(std::string(33, 'a')), false},
      {"opaque 16", V::isContextOpaqueID("ctxev_" + std::string(16, 'f'), "ctxev_"), true},
      {"opaque 15", V::isContextOpaqueID("ctxev_" + std::string(15, 'f'), "ctxev_"), false},
      {"opaque upper", V::isContextOpaqueID("ctxev_" + std::string(15, 'f') + "F", "ctxev_"), false},
      {"opaque 97 bytes", V::isContextOpaqueID("ctxev_" + std::string(91, 'f'), "ctxev_"), false},
      {"context two lines", V::isBoundedContextText("one\ntwo"), true},
      {"context composed", V::isBoundedContextText("caf\u00e9"), true},
      {"context 8192", V::isBoundedContextText(std::string(8192, 'x')), true},
      {"context 8193", V::isBoundedContextText(std::string(8193, 'x')), false},
      {"context empty", V::isBoundedContextText(""), false},
      {"context leading space", V::isBoundedContextText(" x"), false},
      {"context trailing line feed", V::isBoundedContextText("x\n"), false},
      {"context tab", V::isBoundedContextText("a\tb"), false},
      {"context carriage return", V::isBoundedContextText("a\rb"), false},
      {"context right-to-left override", V::isBoundedContextText("a\u202Eb"), false},
      {"context byte-order mark", V::isBoundedContextText("a\uFEFFb"), false},
      {"context decomposed", V::isBoundedContextText("cafe\u0301"), false},
  };
  // EXPECT_EQ lets the loop go on after a failure, and the row's name tells which rule broke.
  for (const auto& c : cases) EXPECT_EQ(c.answer, c.expected) << c.name;
}

TEST(AgentLoopValidationPredicates, AuthorityKeysAreFoundAtAnyDepthButNeverInValues) {
  // Letter case and separators don't count in the match: "Idempotency-KEY" inside nested arrays
  // and the camel-case "idempotencyKey" are both found, even when the value is null.
  EXPECT_TRUE(V::containsForbiddenAuthorityKey(JSONValue::parse(R"([1, {"a": [{"Idempotency-KEY": 1}]}])")));
  EXPECT_TRUE(V::containsForbiddenAuthorityKey(JSONValue::parse(R"({"idempotencyKey": null})")));
  // The same word as a string value is harmless to the check, and a parent key is not joined with
  // its child, so "idempotency" holding "key" doesn't match.
  EXPECT_FALSE(V::containsForbiddenAuthorityKey(JSONValue::parse(R"({"note": "idempotency_key"})")));
  EXPECT_FALSE(V::containsForbiddenAuthorityKey(JSONValue::parse(R"({"idempotency": {"key": 1}})")));
}

TEST(AgentLoopValidationPredicates, IntegersAreWholeNonNegativeNumbersReadAsDoubles) {
  // The value of "h" is 2^63, one more than a signed 64-bit integer can hold. The numbers "a" and
  // "b" are written differently but both read as the whole number 2.
  const JSONValue object = JSONValue::parse(
      R"({"a": 2.0, "b": 2e0, "c": "2", "d": true, "e": null, "f": 1.5, "g": -1, "h": 9223372036854775808})");
  EXPECT_EQ(AgentLoopJSON::integer(object, "a", "code_a"), 2);
  EXPECT_EQ(AgentLoopJSON::integer(object, "b", "code_b"), 2);
  // Wrong type, fraction, negative, too large and absent all end in the same code, the one the
  // caller passed in, so a decoder can name its own error.
  for (const char* key : {"c", "d", "e", "f", "g", "h", "missing"}) {
    EXPECT_EQ(agent_loop_test::codeOf([&] { (void)AgentLoopJSON::integer(object, key, "given_code"); }), "given_code") << key;
  }
}

TEST(AgentLoopValidationPredicates, JSONValuesCompareNumbersAsDoublesAndObjectsAsMaps) {
  // Key order and number spelling make no difference to equality, at nested levels too: 1 equals
  // 1.0 and 2 equals 2e0. The next lines show that array order does count and that true is not the
  // number 1.
  EXPECT_EQ(JSONValue::parse(R"({"a": 2, "b": [1, {"c": null}]})"), JSONValue::parse(R"({"b": [1.0, {"c": null}], "a": 2e0})"));
  EXPECT_NE(JSONValue::parse("[1, 2]"), JSONValue::parse("[2, 1]"));
  EXPECT_NE(JSONValue::parse("true"), JSONValue::parse("1"));
  EXPECT_EQ(JSONValue::parse("3").kind(), JSONValue::Kind::number);
  // A repeated key is a parse error; neither of the two values wins.
  EXPECT_THROW((void)JSONValue::parse(R"({"a": 1, "a": 2})"), json::JsonException);
}

TEST(AgentLoopIdentityTest, BoundsLetterCaseAndTheNextRound) {
  struct Case {
    std::uint64_t generation;
    std::int64_t round;
    const char* expected;
  };
  // Generations run from 1 to 2^32 - 1 and rounds from 0 to 2. The rows take both ends and the
  // nearest value outside: generation 4,294,967,295 passes and 4,294,967,296 doesn't.
  for (const Case c : {Case{0, 0, "agent_identity_invalid"}, Case{1, 0, "accepted"},
                       Case{4'294'967'295, 2, "accepted"}, Case{4'294'967'296, 0, "agent_identity_invalid"},
                       Case{1, -1, "agent_identity_invalid"}, Case{1, 3, "agent_identity_invalid"}}) {
    EXPECT_EQ(agent_loop_test::codeOf([&] { AgentLoopIdentity(kConversation, kTurn, c.generation, c.round, kAttempt); }), c.expected)
        << c.generation << "/" << c.round;
  }
  EXPECT_EQ(agent_loop_test::codeOf([] { AgentLoopIdentity("6f1c2b7e3d4a4e5f8a9b0c1d2e3f4a5b", kTurn, 1, 0, kAttempt); }),
            "agent_identity_invalid");

  const AgentLoopIdentity upper(kConversation, kTurn, 7, 0, kAttempt);
  // Two spellings of one UUID must compare equal, which works because the identity holds its IDs
  // in lower case.
  EXPECT_EQ(upper, AgentLoopIdentity("6f1c2b7e-3d4a-4e5f-8a9b-0c1d2e3f4a5b", kTurn, 7, 0, kAttempt));
  // nextRound raises the round by one and takes a new attempt ID, while the conversation and
  // generation carry over.
  const AgentLoopIdentity next = upper.nextRound(kNextAttempt);
  EXPECT_EQ(next.round(), 1);
  EXPECT_EQ(next.generation(), 7u);
  EXPECT_EQ(next.conversationID(), upper.conversationID());
  EXPECT_EQ(next.attemptID(), "66666666-7777-4888-9999-aaaaaaaaaaaa");
  // Reusing the current attempt ID is allowed: nextRound doesn't demand a fresh one.
  EXPECT_EQ(agent_loop_test::codeOf([&] { (void)next.nextRound(next.attemptID()); }), "accepted");
  // The value next is at round 1, so the first step reaches round 2, the last one allowed, and the
  // second asks for round 3 and is refused.
  EXPECT_EQ(agent_loop_test::codeOf([&] { (void)next.nextRound(kAttempt).nextRound(kAttempt); }), "agent_identity_invalid");

  // Decoding checks nothing: only a decoded receipt proof holds such an identity.
  json::Value document = upper.toJSON();
  // Round 7 lies outside 0 to 2, so it can tell the unchecked decoder from the checking
  // constructor.
  document["round"] = 7;
  EXPECT_EQ(AgentLoopIdentity::fromJSON(document).round(), 7);
  // The checks come back as soon as a new identity is derived, so a decoded out-of-range round
  // can't be carried forward.
  EXPECT_EQ(agent_loop_test::codeOf([&] { (void)AgentLoopIdentity::fromJSON(document).nextRound(kAttempt); }),
            "agent_identity_invalid");
}

TEST(AgentLoopEnumerationsTest, RawValuesAreExactWireStrings) {
  EXPECT_EQ(fromRawValue<AgentLoopResponseMode>("fully_silent"), AgentLoopResponseMode::fullySilent);
  EXPECT_EQ(fromRawValue<AgentLoopFinalStatus>("requires_tool"), AgentLoopFinalStatus::requiresTool);
  EXPECT_EQ(fromRawValue<AgentLoopFinalStatus>("plan_only"), AgentLoopFinalStatus::planOnly);
  EXPECT_EQ(fromRawValue<AgentLoopNextStep>("generated_write_artifact"), AgentLoopNextStep::generatedWriteArtifact);
  EXPECT_EQ(fromRawValue<AgentLoopNextStep>("host_terminal"), AgentLoopNextStep::hostTerminal);
  // The words "continue" and "auto" are C++ keywords, so these enumerators have other names than
  // their wire strings. Mapping must go through the raw strings and not through enumerator names.
  EXPECT_EQ(fromRawValue<AgentLoopSessionAction>("continue"), AgentLoopSessionAction::continueSession);
  EXPECT_EQ(rawValue(AgentLoopRequestedSurface::automatic), "auto");
  // No trimming, case folding or camel-case spelling is accepted; an unknown string gives an empty
  // optional, not an error.
  for (const char* other : {"fullySilent", "Fully_Silent", "FULLY_SILENT", " fully_silent"}) {
    EXPECT_EQ(fromRawValue<AgentLoopResponseMode>(other), std::nullopt) << other;
  }
  EXPECT_EQ(fromRawValue<AgentLoopFinalStatus>("requiresTool"), std::nullopt);
  // The error's what() text is exactly its code, with nothing added.
  EXPECT_STREQ(AgentLoopProtocolError("agent_request_invalid").what(), "agent_request_invalid");
}

// --- The bounds of a request's values ------------------------------------------------------------------------

std::vector<AgentLoopCapability> twoCapabilities() {
  return {AgentLoopCapability::make("context.search.v1", "search_allowed_context", "", AgentLoopActionClass::read),
          AgentLoopCapability::make("agent.task.v1", "propose_task", "", AgentLoopActionClass::proposal)};
}

// The defaults form a context that is accepted as it stands, which the "nothing" row checks. A
// test overwrites the fields it is about and calls build.
struct ContextParts {
  std::uint64_t privacyEpoch = 1;
  std::vector<AgentLoopHistoryEntry> history;
  std::vector<AgentLoopEvidence> evidence;
  std::optional<std::string> targetSummary;
  std::vector<AgentLoopSourceAvailability> sources;
  std::vector<AgentLoopCapability> capabilities = twoCapabilities();
  // When empty, build computes the digest from the current capabilities, so changing the
  // capabilities doesn't also cause a digest mismatch. Set it to test a wrong digest.
  std::optional<std::string> digest;

  // The argument of value_or is evaluated even when digest is set, so capabilityDigest must return
  // a digest for these capabilities; an empty result would throw std::bad_optional_access before
  // the context is constructed.
  AgentLoopContext build() const {
    return AgentLoopContext(privacyEpoch, history, evidence, targetSummary, AgentLoopResponseMode::automatic,
                            std::nullopt, sources, digest.value_or(V::capabilityDigest(capabilities).value()),
                            capabilities);
  }
};

// One entry is made and then copied, so its text must be within the limit of a single entry,
// 16,384 bytes. The total is left for the context to judge.
std::vector<AgentLoopHistoryEntry> history(std::size_t entries, std::size_t bytes) {
  return std::vector<AgentLoopHistoryEntry>(entries,
                                            AgentLoopHistoryEntry::make(AgentLoopHistoryEntry::Role::user, std::string(bytes, 'h')));
}

// The index makes the IDs distinct ("source-0", "source-1"), since a context refuses a repeated
// source ID.
std::vector<AgentLoopSourceAvailability> sources(std::size_t count) {
  std::vector<AgentLoopSourceAvailability> entries;
  for (std::size_t i = 0; i < count; ++i) {
    entries.push_back(AgentLoopSourceAvailability::make("source-" + std::to_string(i),
                                                        AgentLoopSourceRequirement::optional,
                                                        AgentLoopSourceStatus::available));
  }
  return entries;
}

TEST(AgentLoopRequestBounds, ContextValuesAtAndPastTheirBounds) {
  // Same digest value, other letter case, so a refusal can come only from the spelling. The cast
  // to unsigned char is needed because toupper is undefined for negative values other than EOF.
  const std::string digestUpper = [] {
    std::string digest = V::capabilityDigest(twoCapabilities()).value();
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digest;
  }();
  // These rows sit on their limits: 16 entries of 4,096 bytes make exactly 65,536. The evidence
  // row reaches the same total with summaries alone, so the one-byte citation IDs are not counted
  // in it.
  const std::vector<std::pair<std::string, std::function<void(ContextParts&)>>> accepted = {
      {"nothing", [](ContextParts&) {}},
      {"16 entries of 4096", [](ContextParts& p) { p.history = history(16, 4096); }},
      {"one entry of 16384", [](ContextParts& p) { p.history = history(1, 16384); }},
      {"empty history text", [](ContextParts& p) { p.history = history(1, 0); }},
      {"target 4096", [](ContextParts& p) { p.targetSummary = std::string(4096, 't'); }},
      {"32 sources", [](ContextParts& p) { p.sources = sources(32); }},
      {"epoch 2^53-1", [](ContextParts& p) { p.privacyEpoch = 9'007'199'254'740'991; }},
      {"16 evidence of 4096", [](ContextParts& p) { p.evidence.assign(16, {"c", std::string(4096, 'e')}); }},
  };
  // Each list or text here goes just past a limit or breaks one rule of the context. In "history
  // over 65536" the text is lengthened after make: that entry has 4,097 bytes, well within its own
  // limit, but the sum is 65,537, so it is the context that refuses it.
  const std::vector<std::pair<std::string, std::function<void(ContextParts&)>>> refused = {
      {"17 entries", [](ContextParts& p) { p.history = history(17, 1); }},
      {"history over 65536", [](ContextParts& p) { p.history = history(16, 4096); p.history[3].text += "h"; }},
      {"17 evidence", [](ContextParts& p) { p.evidence.assign(17, {"c", "e"}); }},
      {"evidence over 65536", [](ContextParts& p) { p.evidence.assign(16, {"c", std::string(4096, 'e')}); p.evidence[0].summary += "e"; }},
      {"target 4097", [](ContextParts& p) { p.targetSummary = std::string(4097, 't'); }},
      {"33 sources", [](ContextParts& p) { p.sources = sources(33); }},
      {"repeated source", [](ContextParts& p) {
         p.sources = sources(2);
         p.sources[1].sourceID = p.sources[0].sourceID;
         // With a different status the two entries are not equal as a whole, so the refusal shows
         // that uniqueness goes by source ID.
         p.sources[1].status = AgentLoopSourceStatus::degraded;
       }},
      {"epoch 2^53", [](ContextParts& p) { p.privacyEpoch = 9'007'199'254'740'992; }},
      {"upper-case digest", [&](ContextParts& p) { p.digest = digestUpper; }},
      {"digest of other capabilities", [](ContextParts& p) { p.digest = V::capabilityDigest({twoCapabilities()[0]}); }},
      {"repeated name", [](ContextParts& p) {
         p.capabilities = twoCapabilities();
         // The IDs still differ and the digest is recomputed in build, which leaves the shared
         // name as the reason for refusal.
         p.capabilities[1].name = p.capabilities[0].name;
       }},
      {"17 capabilities", [](ContextParts& p) {
         p.capabilities.clear();
         for (int i = 0; i < 17; ++i) {
           // IDs and names are all distinct, so 17 entries break the count and no uniqueness rule.
           p.capabilities.push_back(AgentLoopCapability::make("c" + std::to_string(i), "n" + std::to_string(i), "",
                                                              AgentLoopActionClass::read));
         }
       }},
  };
  for (const auto& [name, change] : accepted) {
    // A fresh set of parts for every row keeps one change from leaking into the next.
    ContextParts parts;
    change(parts);
    EXPECT_EQ(agent_loop_test::codeOf([&] { (void)parts.build(); }), "accepted") << name;
  }
  for (const auto& [name, change] : refused) {
    ContextParts parts;
    change(parts);
    EXPECT_EQ(agent_loop_test::codeOf([&] { (void)parts.build(); }), "agent_context_invalid") << name;
  }
  // An entry of 16,385 bytes is already refused by make, with the same code as the context uses,
  // so it doesn't get as far as a context.
  EXPECT_EQ(agent_loop_test::codeOf([] { (void)AgentLoopHistoryEntry::make(AgentLoopHistoryEntry::Role::user, std::string(16385, 'h')); }),
            "agent_context_invalid");
  EXPECT_EQ(agent_loop_test::codeOf([] { (void)AgentLoopSourceAvailability::make(std::string(256, 's'), AgentLoopSourceRequirement::required, AgentLoopSourceStatus::available); }),
            "accepted");
  // A source ID has 1 to 256 bytes; these are the nearest lengths outside that range.
  for (const std::string& id : {std::string(), std::string(257, 's')}) {
    EXPECT_EQ(agent_loop_test::codeOf([&] { (void)AgentLoopSourceAvailability::make(id, AgentLoopSourceRequirement::required, AgentLoopSourceStatus::available); }),
              "agent_context_invalid");
  }
}

TEST(AgentLoopRequestBounds, TranscriptsAreCountedInBytesAndKeptUntrimmed) {
  const std::string threeByteCharacter = "\u4e2d";
  const std::string atBound = std::string(65'534, 'a') + "\u00e9";  // 65,536 bytes
  EXPECT_EQ(agent_loop_test::codeOf([&] { AgentLoopAuthoritativeTranscript(atBound, "fr", AgentLoopTranscriptSource::streaming); }),
            "accepted");
  // This text has 65,536 characters but 65,535 + 2 = 65,537 bytes, so a limit counted in
  // characters would let it through.
  EXPECT_EQ(agent_loop_test::codeOf([&] { AgentLoopAuthoritativeTranscript(std::string(65'535, 'a') + "\u00e9", "fr", AgentLoopTranscriptSource::streaming); }),
            "agent_transcript_invalid");
  // A transcript of nothing but whitespace is refused, although surrounding whitespace is
  // otherwise kept, as the padded case below shows.
  EXPECT_EQ(agent_loop_test::codeOf([] { AgentLoopAuthoritativeTranscript(" \n \r\n ", "en", AgentLoopTranscriptSource::streaming); }),
            "agent_transcript_invalid");
  EXPECT_EQ(agent_loop_test::codeOf([] { AgentLoopAuthoritativeTranscript("hi", "en_US", AgentLoopTranscriptSource::streaming); }),
            "agent_transcript_invalid");
  const AgentLoopAuthoritativeTranscript padded("  hi \n", "en", AgentLoopTranscriptSource::streaming);
  EXPECT_EQ(padded.text(), "  hi \n");
  // The hash covers the text with its padding. Trimming before hashing would give a digest that no
  // longer fits the stored text.
  EXPECT_EQ(padded.sha256(), crypto::sha256Hex(std::string_view("  hi \n")));
}

// Control characters take six bytes each on the wire, so a request reaches the bound without breaking any other.
TEST(AgentLoopRequestBounds, TheEncodedRequestMayTakeExactly524288Bytes) {
  ContextParts parts;
  // The history alone encodes to 16 * 4,096 * 6 = 393,216 bytes while its raw size stays at the
  // 65,536-byte total.
  parts.history.assign(16, AgentLoopHistoryEntry::make(AgentLoopHistoryEntry::Role::user, std::string(4096, '\x01')));
  const AgentLoopContext context = parts.build();
  const auto requestWithTranscriptOf = [&](std::size_t controls, std::size_t letters) {
    // The leading "x" keeps the transcript from being blank whatever the two counts are. It is
    // also the one letter already included in the base size.
    return AgentLoopRequest(AgentLoopIdentity(kConversation, kTurn, 1, 0, kAttempt), 100,
                            AgentLoopAuthoritativeTranscript("x" + std::string(controls, '\x01') + std::string(letters, 'x'),
                                                             "en", AgentLoopTranscriptSource::streaming),
                            context, {});
  };
  // Find the size of a request with a one-letter transcript, then grow the transcript to land on the bound.
  const std::size_t base = requestWithTranscriptOf(0, 0).encoded().size();
  const std::size_t missing = AgentLoopRequest::maximumEncodedBytes - base;
  // Six-byte characters fill most of the gap and plain letters the rest. If 100 bytes were
  // missing, 16 controls would take 96 and 4 letters the other 4. The cap keeps the transcript
  // under its own byte limit.
  const std::size_t controls = std::min<std::size_t>(missing / 6, 65'535 - 16);
  const std::size_t letters = missing - controls * 6;
  // An assertion that stops the test, because past the transcript limit the next lines would fail
  // with the transcript's error and say nothing about the request size.
  ASSERT_LE(1 + controls + letters, AgentLoopAuthoritativeTranscript::maximumBytes);
  EXPECT_EQ(requestWithTranscriptOf(controls, letters).encoded().size(), AgentLoopRequest::maximumEncodedBytes);
  // One more letter adds one encoded byte, the smallest step past the bound.
  EXPECT_EQ(agent_loop_test::codeOf([&] { (void)requestWithTranscriptOf(controls, letters + 1); }), "agent_request_too_large");
}

TEST(AgentLoopPriorValues, ToolResultsAndInputReceiptsAtTheirBounds) {
  // A request ID is "tool_" followed by 64 lower-case hex digits; the capital and 63-digit
  // versions below are refused.
  const std::string requestID = "tool_" + std::string(64, 'c');
  const auto result = [&](std::string_view id, const JSONValue& output) {
    return agent_loop_test::codeOf([&] { (void)AgentLoopToolResult::make(id, AgentLoopToolResultStatus::ok, output, std::nullopt); });
  };
  EXPECT_EQ(result(requestID, JSONValue::parse("{}")), "accepted");
  EXPECT_EQ(result("tool_" + std::string(64, 'C'), JSONValue::parse("{}")), "agent_prior_round_invalid");
  EXPECT_EQ(result("tool_" + std::string(63, 'c'), JSONValue::parse("{}")), "agent_prior_round_invalid");
  // The authority key check also covers tool outputs, at nested levels and with other letter case.
  EXPECT_EQ(result(requestID, JSONValue::parse(R"({"a": [{"Idempotency_Key": 1}]})")), "agent_prior_round_invalid");
  // {"k":"…"} is 8 bytes around the text.
  const auto outputOf = [](std::size_t bytes) { return JSONValue::from(json::Value{{"k", std::string(bytes - 8, 'v')}}); };
  EXPECT_EQ(result(requestID, outputOf(65'536)), "accepted");
  EXPECT_EQ(result(requestID, outputOf(65'537)), "agent_prior_round_invalid");

  const auto sorted = AgentLoopToolResult::make(requestID, AgentLoopToolResultStatus::ok,
                                                JSONValue::parse(R"({"z": {"b": "a/b", "a": 1}, "y": []})"), std::nullopt);
  // The output is stored in one fixed form: keys sorted at both levels, no spaces, and the slash
  // left unescaped. Digests and byte comparisons depend on these exact bytes.
  EXPECT_EQ(sorted.outputJSON, R"({"y":[],"z":{"a":1,"b":"a/b"}})");
  // An absent receipt digest is written as an explicit null, not left out, and the same holds for
  // the previous receipt digest further down.
  EXPECT_TRUE(sorted.toJSON().at("receipt_digest").is_null());

  const AgentLoopIdentity identity(kConversation, kTurn, 1, 0, kAttempt);
  const std::string sha(64, 'd');
  // The capability digest stays valid here, so the epoch and the transcript digest are what decide
  // the outcome.
  const auto receipt = [&](std::uint64_t epoch, std::string_view transcript) {
    return agent_loop_test::codeOf([&] { (void)AgentLoopPriorInputReceipt::make(identity, transcript, epoch, sha, std::nullopt); });
  };
  EXPECT_EQ(receipt(9'007'199'254'740'991, sha), "accepted");
  EXPECT_EQ(receipt(9'007'199'254'740'992, sha), "agent_prior_round_invalid");
  EXPECT_EQ(receipt(1, std::string(64, 'D')), "agent_prior_round_invalid");
  const auto made = AgentLoopPriorInputReceipt::make(identity, sha, 1, sha, std::nullopt);
  // The receipt takes its conversation ID from the identity, so it is in lower case even though
  // the constant is not.
  EXPECT_EQ(made.conversationID, "6f1c2b7e-3d4a-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_TRUE(made.toJSON().at("previous_receipt_digest").is_null());
}

TEST(AgentLoopPriorValues, AResponseReceiptOutsideItsGuardIsNoDigest) {
  const AgentLoopIdentity identity(kConversation, kTurn, 1, 0, kAttempt);
  const std::string sha(64, 'e');
  // The identity, first digest and both call IDs stay fixed, so the cases vary just the status,
  // the optional digests, the evidence references and the number of sources.
  const auto digest = [&](AgentLoopFinalStatus status, std::optional<std::string> text, std::optional<std::string> summary,
                          std::vector<std::string> refs, std::size_t sourceCount) {
    return V::responseReceiptDigest(identity, sha, "call", "resp", status, text, summary, refs, sources(sourceCount));
  };
  // A receipt may list up to 64 sources, twice what a context may hold; 65 are refused below.
  EXPECT_TRUE(digest(AgentLoopFinalStatus::completed, sha, sha, {"a"}, 64).has_value());
  // Values that break the guard give an empty optional instead of throwing, so callers must check
  // for a result. Here a completed response has neither a text nor a summary digest.
  EXPECT_FALSE(digest(AgentLoopFinalStatus::completed, std::nullopt, std::nullopt, {}, 0).has_value());
  EXPECT_FALSE(digest(AgentLoopFinalStatus::requiresTool, std::nullopt, sha, {}, 0).has_value());
  EXPECT_FALSE(digest(AgentLoopFinalStatus::requiresTool, std::nullopt, std::nullopt, std::vector<std::string>(65, "x"), 0).has_value());
  EXPECT_FALSE(digest(AgentLoopFinalStatus::requiresTool, std::nullopt, std::nullopt, {"a", "a"}, 0).has_value());
  EXPECT_FALSE(digest(AgentLoopFinalStatus::requiresTool, std::nullopt, std::nullopt, {""}, 0).has_value());
  EXPECT_FALSE(digest(AgentLoopFinalStatus::requiresTool, std::nullopt, std::nullopt, {std::string(257, 'r')}, 0).has_value());
  EXPECT_FALSE(digest(AgentLoopFinalStatus::requiresTool, std::nullopt, std::nullopt, {}, 65).has_value());
  // Evidence references are hashed in the order given, so sorting them on one side would change
  // the digest. The comparison would also fail if both results were empty.
  EXPECT_NE(digest(AgentLoopFinalStatus::planOnly, std::nullopt, std::nullopt, {"a", "b"}, 0),
            digest(AgentLoopFinalStatus::planOnly, std::nullopt, std::nullopt, {"b", "a"}, 0));
  // A missing computed digest doesn't match, so a receipt outside the guard can't pass by having
  // nothing to compare.
  EXPECT_FALSE(V::digestMatches(sha, std::nullopt));
}

}  // namespace
}  // namespace roridud
