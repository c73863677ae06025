/*
 * Pins the stored JSON of checkpoint transcripts, segments, slots and delivery intents to exact
 * text. Builder functions make the values and the golden strings hold their documents, and the
 * tests compare the two in both directions. The reading tests parse a golden document, change it
 * through a small edit and check either the value read or the exception thrown. A change to a
 * golden value therefore has to be made in its string too, and reaches the edited variants as
 * well.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/Json.hpp"
#include "durability/DictationCheckpointRecoveryError.hpp"
#include "durability/DictationCheckpointSegment.hpp"
#include "durability/DictationCheckpointTranscript.hpp"
#include "durability/DictationExternalDeliveryIntent.hpp"

namespace roridud {
namespace {

// Written in upper case because the golden strings compare the UUID text exactly.
const Uuid segmentUUID = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const Uuid sessionUUID = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

// rawText and finalText differ only in case, so a writer or reader that swaps them is noticed. The
// confidence 0.5 has an exact binary form and prints without rounding digits.
DictationCheckpointTranscript goldenTranscript() {
  return DictationCheckpointTranscript{.rawText = "hello",
                                       .finalText = "Hello",
                                       .degraded = false,
                                       .requiresConfirmation = false,
                                       .reason = "",
                                       .riskFlags = {"asr_x"},
                                       .transcriptSource = AgentLoopTranscriptSource::streaming,
                                       .transcriptConfidence = 0.5,
                                       .transcriptReview = std::nullopt};
}

// Keys stand in alphabetical order without spaces, and the absent transcriptReview has no key at
// all instead of a null.
constexpr const char* goldenTranscriptJSON =
    R"({"degraded":false,"finalText":"Hello","rawText":"hello","reason":"","requiresConfirmation":false,)"
    R"("riskFlags":["asr_x"],"transcriptConfidence":0.5,"transcriptSource":"streaming"})";

DictationCheckpointSegment goldenSegment() {
  DictationCheckpointSegment segment;
  segment.id = segmentUUID;
  segment.sessionID = sessionUUID;
  segment.sequence = 2;
  segment.kind = DictationCheckpointSegmentKind::finalTail;
  // These four bytes encode to AQL//g== in Base64, which brings both a slash and padding into the
  // golden text.
  segment.pcm16 = Bytes{0x01, 0x02, 0xFF, 0xFE};
  segment.appName = "Notes";
  segment.createdAt = Date{700000000.5};
  segment.state = DictationCheckpointSegmentState::complete;
  segment.attemptCount = 1;
  // The far-future date marks a segment that has nothing left to schedule. It is written as the
  // whole number 63113904000, while createdAt keeps its fraction .5.
  segment.nextAttemptAt = checkpoint_limits::farFuture;
  segment.transcript = goldenTranscript();
  segment.stagedExactDeliveryText = "a/b";
  return segment;
}

// Slashes are written as \/ in the Base64 text as well as in the staged text, so a/b becomes a\/b.
// The first piece is wrapped in std::string because two plain literal pointers can't be joined
// with +.
const std::string goldenSegmentJSON =
    std::string(R"({"appName":"Notes","attemptCount":1,"createdAt":700000000.5,)") +
    R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"finalTail","nextAttemptAt":63113904000,)" +
    R"("pcm16":"AQL\/\/g==","schemaVersion":1,"sequence":2,"sessionID":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",)" +
    R"("stagedExactDeliveryText":"a\/b","state":"complete","transcript":)" + goldenTranscriptJSON + "}";

// Only the payload that belongs to the kind is set. The two dates cover both number forms:
// 700000000.25 keeps its fraction and 700000001.0 is written as 700000001.
DictationExternalDeliveryIntent goldenIntent() {
  return DictationExternalDeliveryIntent{
      .schemaVersion = 2,
      .id = segmentUUID,
      .sessionID = sessionUUID,
      .kind = DictationExternalDeliveryKind::pasteOrClipboardRescue,
      .dictationTextPayload = DictationTextDeliveryPayload{2, "Hi", ResponseTextMutationSource::fidelityArtifact},
      .questionAnswerPayload = std::nullopt,
      .state = DictationExternalDeliveryIntentState::prepared,
      .createdAt = Date{700000000.25},
      .updatedAt = Date{700000001.0},
  };
}

// The mutation source is stored as fidelity_artifact, which is not the spelling of its enumerator.
// The intent and its payload carry schema version 2, while the slot around them carries version 1.
constexpr const char* goldenIntentSlotJSON =
    R"({"intent":{"createdAt":700000000.25,"dictationTextPayload":{"exactText":"Hi",)"
    R"("mutationSource":"fidelity_artifact","schemaVersion":2},"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
    R"("kind":"pasteOrClipboardRescue","schemaVersion":2,"sessionID":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",)"
    R"("state":"prepared","updatedAt":700000001},"schemaVersion":1})";

// Writing is compared as text and reading as a value, so a mistake made the same way in both
// directions still shows against the golden string.
TEST(DictationCheckpointRecords, GoldenDocumentsWriteExactlyAndReadBack) {
  // An empty slot is a document of its own that holds just the schema version, with no segment
  // key.
  EXPECT_EQ(json::write(DictationCheckpointSlot{}.toJson()), R"({"schemaVersion":1})");
  EXPECT_EQ(DictationCheckpointSlot::fromJson(json::parse(R"({"schemaVersion":1})")), DictationCheckpointSlot{});

  EXPECT_EQ(json::write(goldenTranscript().toJson()), goldenTranscriptJSON);
  EXPECT_EQ(DictationCheckpointTranscript::fromJson(json::parse(goldenTranscriptJSON)), goldenTranscript());

  EXPECT_EQ(json::write(goldenSegment().toJson()), goldenSegmentJSON);
  EXPECT_EQ(DictationCheckpointSegment::fromJson(json::parse(goldenSegmentJSON)), goldenSegment());

  // The slot has to embed the segment's text unchanged, so its expected document is built around
  // the segment's golden string.
  const DictationCheckpointSlot held{1, goldenSegment()};
  EXPECT_EQ(json::write(held.toJson()), R"({"schemaVersion":1,"segment":)" + goldenSegmentJSON + "}");
  EXPECT_EQ(DictationCheckpointSlot::fromJson(held.toJson()), held);

  const DictationExternalDeliveryIntentSlot intentSlot{1, goldenIntent()};
  EXPECT_EQ(json::write(intentSlot.toJson()), goldenIntentSlotJSON);
  EXPECT_EQ(DictationExternalDeliveryIntentSlot::fromJson(json::parse(goldenIntentSlotJSON)), intentSlot);
  EXPECT_EQ(json::write(DictationExternalDeliveryIntentSlot{}.toJson()), R"({"schemaVersion":1})");

  // Switches the intent to the other payload. The unused payload must leave no key behind, which
  // is why the search for its name has to find nothing.
  auto answer = goldenIntent();
  answer.kind = DictationExternalDeliveryKind::questionAnswerText;
  answer.dictationTextPayload.reset();
  answer.questionAnswerPayload = QuestionAnswerDeliveryPayload{1, "42"};
  const auto answerJSON = json::write(answer.toJson());
  EXPECT_NE(answerJSON.find(R"("questionAnswerPayload":{"exactAnswer":"42","schemaVersion":1})"), std::string::npos);
  EXPECT_EQ(answerJSON.find("dictationTextPayload"), std::string::npos);
  EXPECT_EQ(DictationExternalDeliveryIntent::fromJson(answer.toJson()), answer);
}

// canonicalJSON produces the slot's text by a separate method, and it must match the general
// writer byte for byte in every case tried here.
TEST(DictationCheckpointRecords, CanonicalSlotTextEqualsTheGeneralWriter) {
  EXPECT_EQ(DictationCheckpointSlot{}.canonicalJSON(), R"({"schemaVersion":1})");
  auto segment = goldenSegment();
  // Base64 works on groups of three bytes. Lengths 0 to 4 cover no data, one and two left-over
  // bytes, one full group, and a full group with one byte left over; 3000 covers a long run.
  for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 3000u}) {
    Bytes pcm;
    // The cast keeps the low eight bits, so the values start 255, 36, 73. As 37 is odd, the
    // sequence passes through all 256 byte values before it repeats.
    for (std::size_t index = 0; index < length; ++index) pcm.push_back(static_cast<std::uint8_t>(index * 37 + 255));
    segment.pcm16 = std::move(pcm);
    // The name contains what looks like the start of a pcm16 field, so code that looks for that
    // field in the text without regard to escaping would pick the wrong place. It also brings in
    // quotes, a backslash, a slash and a non-ASCII letter.
    segment.appName = R"(a","pcm16":"" \ / é)";
    const DictationCheckpointSlot slot{1, segment};
    EXPECT_EQ(slot.canonicalJSON(), json::write(slot.toJson())) << length;
  }
}

// Parses the document anew for each call, so one edit can't leak into the next case.
json::Value edited(const std::string& document, const std::function<void(json::Value&)>& edit) {
  json::Value value = json::parse(document);
  edit(value);
  return value;
}

// A transcript reads as not needing confirmation just when the stored flag is false, a source and
// a confidence are present and there is no review. A missing or null flag counts as true, so
// incomplete data leads to a question to the user and not to silent acceptance.
TEST(DictationCheckpointRecords, TranscriptReadingRules) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    bool requiresConfirmation;
  };
  // One candidate has a confidence and the other has none, so the comparison after reading also
  // shows that the missing one is not filled in.
  const json::Value review = json::Value{
      {"reason", "dangerous_atom_conflict"},
      {"candidates", json::Value::array({json::Value{{"source", "streaming"}, {"text", "a"}},
                                         json::Value{{"source", "challenger"}, {"text", "b"}, {"confidence", 0.9}}})}};
  // Each edit starts from the golden transcript, whose flag is false. The values 0 and 1 are the
  // inclusive ends of the confidence range, and 0 is given as an integer to show that it is
  // accepted for a floating-point field.
  const Case cases[] = {
      {"false with source and confidence", [](json::Value&) {}, false},
      {"key missing", [](json::Value& v) { v.erase("requiresConfirmation"); }, true},
      {"key null", [](json::Value& v) { v["requiresConfirmation"] = nullptr; }, true},
      {"no confidence", [](json::Value& v) { v.erase("transcriptConfidence"); }, true},
      {"no source", [](json::Value& v) { v.erase("transcriptSource"); }, true},
      {"review present", [&](json::Value& v) { v["transcriptReview"] = review; }, true},
      {"stored true", [](json::Value& v) { v["requiresConfirmation"] = true; }, true},
      {"confidence 0", [](json::Value& v) { v["transcriptConfidence"] = 0; }, false},
      {"confidence 1", [](json::Value& v) { v["transcriptConfidence"] = 1.0; }, false},
      {"unknown key ignored", [](json::Value& v) { v["extra"] = "x"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto transcript = DictationCheckpointTranscript::fromJson(edited(goldenTranscriptJSON, c.edit));
    EXPECT_EQ(transcript.requiresConfirmation, c.requiresConfirmation);
  }
  const auto withReview = DictationCheckpointTranscript::fromJson(
      edited(goldenTranscriptJSON, [&](json::Value& v) { v["transcriptReview"] = review; }));
  ASSERT_TRUE(withReview.transcriptReview);
  EXPECT_EQ(withReview.transcriptReview->toJson(), review);
  // Zero is a real confidence and must not be taken for a missing one.
  EXPECT_EQ(DictationCheckpointTranscript::fromJson(
                edited(goldenTranscriptJSON, [](json::Value& v) { v["transcriptConfidence"] = 0; }))
                .transcriptConfidence,
            0.0);
}

// Covers documents that differ from what the writer produces but must still be readable.
TEST(DictationCheckpointRecords, ReadingVariants) {
  const auto nullTranscript =
      DictationCheckpointSegment::fromJson(edited(goldenSegmentJSON, [](json::Value& v) { v["transcript"] = nullptr; }));
  EXPECT_FALSE(nullTranscript.transcript.has_value());

  // Version 1 intents have no text payload and use stored names that map to the enumerators with
  // the legacy prefix.
  const auto legacy = DictationExternalDeliveryIntentSlot::fromJson(edited(goldenIntentSlotJSON, [](json::Value& v) {
    v["intent"]["state"] = "readyForExplicitCopy";
    v["intent"]["kind"] = "recoveredClipboardCopy";
    v["intent"]["schemaVersion"] = 1;
    v["intent"].erase("dictationTextPayload");
  }));
  ASSERT_TRUE(legacy.intent);
  EXPECT_EQ(legacy.intent->state, DictationExternalDeliveryIntentState::legacyReadyForExplicitCopy);
  EXPECT_EQ(legacy.intent->kind, DictationExternalDeliveryKind::legacyRecoveredClipboardCopy);
  // The prefix exists in the code alone. Writing such an intent back must give the stored names
  // again, or the next read would refuse it.
  EXPECT_EQ(json::write(legacy.intent->toJson()).find("legacy"), std::string::npos);
}

// Each document has to be refused with a JsonException. An exception of another type is not caught
// here and fails the test.
TEST(DictationCheckpointRecords, InvalidVariantsFailToRead) {
  struct Case {
    const char* name;
    std::function<void()> read;
    const char* message;  // checked when set
  };
  // The inner lambda copies the edit, because the parameter is gone by the time the case is run.
  const auto transcriptWith = [](std::function<void(json::Value&)> edit) {
    return [edit] { (void)DictationCheckpointTranscript::fromJson(edited(goldenTranscriptJSON, edit)); };
  };
  const auto segmentWith = [](std::function<void(json::Value&)> edit) {
    return [edit] { (void)DictationCheckpointSegment::fromJson(edited(goldenSegmentJSON, edit)); };
  };
  // Reads through the whole slot, so these edits reach the intent under its own key, and one of
  // them can remove the slot's version.
  const auto intentWith = [](std::function<void(json::Value&)> edit) {
    return [edit] { (void)DictationExternalDeliveryIntentSlot::fromJson(edited(goldenIntentSlotJSON, edit)); };
  };
  // Many of the values are near misses: completed for complete, tail for finalTail, and AQL, which
  // is three characters where Base64 needs a multiple of four. Enumerator names are refused where
  // the stored spelling differs, so the two can't be mixed up. The message is compared just for
  // the confidence range.
  const Case cases[] = {
      {"confidence 1.5", transcriptWith([](json::Value& v) { v["transcriptConfidence"] = 1.5; }),
       "invalid transcript confidence"},
      {"confidence -0.01", transcriptWith([](json::Value& v) { v["transcriptConfidence"] = -0.01; }),
       "invalid transcript confidence"},
      {"transcript without rawText", transcriptWith([](json::Value& v) { v.erase("rawText"); }), nullptr},
      {"transcript without riskFlags", transcriptWith([](json::Value& v) { v.erase("riskFlags"); }), nullptr},
      {"unknown transcript source", transcriptWith([](json::Value& v) { v["transcriptSource"] = "other"; }), nullptr},
      {"segment state completed", segmentWith([](json::Value& v) { v["state"] = "completed"; }), nullptr},
      {"segment kind unknown", segmentWith([](json::Value& v) { v["kind"] = "tail"; }), nullptr},
      {"segment sequence as text", segmentWith([](json::Value& v) { v["sequence"] = "2"; }), nullptr},
      {"segment without pcm16", segmentWith([](json::Value& v) { v.erase("pcm16"); }), nullptr},
      {"segment pcm16 not Base64", segmentWith([](json::Value& v) { v["pcm16"] = "AQL"; }), nullptr},
      {"segment id not a UUID", segmentWith([](json::Value& v) { v["id"] = "segment-1"; }), nullptr},
      {"segment createdAt as text", segmentWith([](json::Value& v) { v["createdAt"] = "2024"; }), nullptr},
      {"intent state by case name",
       intentWith([](json::Value& v) { v["intent"]["state"] = "legacyReadyForExplicitCopy"; }), nullptr},
      {"intent kind by case name",
       intentWith([](json::Value& v) { v["intent"]["kind"] = "legacyRecoveredClipboardCopy"; }), nullptr},
      {"payload mutation source unknown",
       intentWith([](json::Value& v) { v["intent"]["dictationTextPayload"]["mutationSource"] = "fidelityArtifact"; }),
       nullptr},
      {"intent slot without schemaVersion", intentWith([](json::Value& v) { v.erase("schemaVersion"); }), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read();
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "read succeeded";
    } catch (const json::JsonException& error) {
      if (c.message != nullptr) {
        EXPECT_EQ(error.message(), c.message);
      }
    }
  }
}

// The sentences are compared by content through what(), so a changed wording has to be changed
// here as well.
TEST(DictationCheckpointRecords, ErrorDescriptions) {
  using E = DictationCheckpointRecoveryError;
  const std::pair<E, const char*> expected[] = {
      {E::storageUnavailable, "Encrypted checkpoint storage is unavailable."},
      {E::corruptStorage, "Encrypted checkpoint storage failed validation."},
      {E::queueFull, "The bounded checkpoint recovery queue is full."},
      {E::conflictingSession, "Another dictation is still awaiting recovery."},
      {E::invalidAudio, "The checkpoint audio is invalid."},
      {E::segmentNotFound, "The checkpoint segment no longer exists."},
      {E::deliveryIntentExists, "A checkpoint delivery is already in progress."},
      {E::deliveryIntentMissing, "The checkpoint delivery intent no longer exists."},
      {E::invalidDeliveryIntentState, "The checkpoint delivery intent is in an invalid state."},
      {E::questionAnswerPayloadRequired, "Question/answer delivery requires an encrypted exact-answer payload."},
      {E::invalidQuestionAnswerPayload, "The exact question/answer payload is empty or exceeds the recovery bound."},
      {E::dictationTextPayloadRequired, "Normal dictation delivery requires an encrypted exact-text payload."},
      {E::invalidDictationTextPayload, "The exact dictation payload is empty or exceeds the recovery bound."},
  };
  for (const auto& [error, sentence] : expected) {
    EXPECT_STREQ(DictationCheckpointRecoveryFailure(error).what(), sentence);
  }
}

}  // namespace
}  // namespace roridud
