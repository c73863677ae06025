/*
 * Pins down the value semantics and JSON form of a runtime output. Two builders supply the
 * extremes, one output with its optional fields absent and one with them filled, and the tests
 * compare, encode and decode these. Decoding is strict: a missing required key, a wrong type or an
 * unknown kind throws and gets no default.
 */
#include "runtime/output/RuntimeOutput.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/Json.hpp"

namespace roridud {
namespace {

// Leaves the five optional fields empty, so 16 of the 21 are encoded. The date has a half second,
// which a round trip that cut fractions would lose.
RuntimeOutput plainOutput() {
  return RuntimeOutput{.id = "event:event_1",
                       .ownerID = OwnerID("owner-1"),
                       .conversationID = StableRuntimeID<VoiceConversationIDScope>("conversation_1"),
                       .turnID = StableRuntimeID<VoiceTurnIDScope>("turn_1"),
                       .taskID = AgentTaskID("task_1"),
                       .runID = AgentRunID("run_1"),
                       .generation = 3,
                       .bindingID = SessionBindingID("binding_1"),
                       .projectTitle = "voice-app",
                       .taskSummary = std::nullopt,
                       .provider = ProviderKind::claude,
                       .kind = RuntimeOutputKind::progress,
                       .text = "Tests pass",
                       .shouldSpeak = true,
                       .isRecovery = false,
                       .eventID = std::nullopt,
                       .interactionSchema = std::nullopt,
                       .interactionAuthority = std::nullopt,
                       .speechDeliveryID = std::nullopt,
                       .createdAt = Date::fromSinceReference(800000000.5),
                       .semanticOriginNanoseconds = 42};
}

// Fills the five fields the plain output leaves empty. The authority repeats the output's run,
// binding and generation, so the two describe the same run.
RuntimeOutput questionOutput() {
  RuntimeOutput output = plainOutput();
  output.kind = RuntimeOutputKind::question;
  output.taskSummary = "Fix the build";
  output.eventID = StableRuntimeID<AgentEventIDScope>("event_1");
  output.interactionSchema = ProviderInteractionSchema(ProviderQuestionInteractionSchema{
      .questionID = "q1", .header = "Pick", .prompt = "Which branch?", .options = {{.label = "main", .description = ""}}});
  output.interactionAuthority = PendingInteractionAuthority{.runID = AgentRunID("run_1"),
                                                            .bindingID = SessionBindingID("binding_1"),
                                                            .generation = 3,
                                                            .interactionID = StableRuntimeID<ProviderInteractionIDScope>("i_1"),
                                                            .operationID = AgentOperationID("op_1"),
                                                            .providerRequestID = "r1",
                                                            .providerEventID = "e1",
                                                            .kind = ProviderInteractionKind::question,
                                                            .schemaCanonicalDigest = "schema_x",
                                                            .exactActionDigest = "action_x"};
  output.speechDeliveryID = StableRuntimeID<SpeechDeliveryIDScope>("delivery_1");
  return output;
}

TEST(RuntimeOutputTest, EqualityCountsTheClockFields) {
  RuntimeOutput later = plainOutput();
  later.semanticOriginNanoseconds += 1;
  EXPECT_NE(later, plainOutput());
  RuntimeOutput otherDate = plainOutput();
  // A step of 0.001 is well above the precision of a double at this size, about 0.0000001, so the
  // two dates really differ.
  otherDate.createdAt = otherDate.createdAt.adding(0.001);
  EXPECT_NE(otherDate, plainOutput());
  // The two sides are built separately, so this shows comparison by value.
  EXPECT_EQ(plainOutput(), plainOutput());
}

TEST(RuntimeOutputTest, EncodingOmitsAbsentOptionalsAndRoundTrips) {
  const json::Value plain = plainOutput().toJson();
  // An absent optional leaves out its key altogether; a key holding null would fail here.
  for (const char* key : {"taskSummary", "eventID", "interactionSchema", "interactionAuthority", "speechDeliveryID"}) {
    EXPECT_FALSE(plain.contains(key)) << key;
  }
  EXPECT_EQ(plain.at("ownerID"), "owner-1");
  EXPECT_EQ(plain.at("provider"), "claude");
  EXPECT_EQ(plain.at("kind"), "progress");
  // Passes through written text and not just the value tree, so the number and string formatting
  // is covered too.
  EXPECT_EQ(RuntimeOutput::fromJson(json::parse(json::write(plain))), plainOutput());

  const RuntimeOutput full = questionOutput();
  const json::Value encoded = full.toJson();
  // The 16 fields of the plain output plus the five optional ones. A field added to the type
  // changes this count when it is encoded.
  EXPECT_EQ(encoded.size(), 21U);
  EXPECT_EQ(RuntimeOutput::fromJson(json::parse(json::write(encoded))), full);
}

TEST(RuntimeOutputTest, DecodingRefusesMissingRequiredKeysAndUnknownKinds) {
  json::Value withoutRecovery = plainOutput().toJson();
  // A missing flag must not be read as false, or a recovery output could pass for an ordinary one.
  withoutRecovery.erase("isRecovery");
  EXPECT_THROW((void)RuntimeOutput::fromJson(withoutRecovery), json::JsonException);

  json::Value illTyped = plainOutput().toJson();
  // A number in quotes is refused, not converted.
  illTyped["generation"] = "3";
  EXPECT_THROW((void)RuntimeOutput::fromJson(illTyped), json::JsonException);

  json::Value kind = plainOutput().toJson();
  kind["kind"] = "deliveryUncertain";
  EXPECT_EQ(RuntimeOutput::fromJson(kind).kind, RuntimeOutputKind::deliveryUncertain);
  // The same object decoded a moment ago with a known kind, so the unknown word is the sole reason
  // for the exception.
  kind["kind"] = "finished";
  EXPECT_THROW((void)RuntimeOutput::fromJson(kind), json::JsonException);
  EXPECT_EQ(fromRawValue<RuntimeOutputKind>("interactionUncertain"), RuntimeOutputKind::interactionUncertain);
  // The lookup itself returns nothing for an unknown word and leaves throwing to the decoder.
  // Matching is exact, so a capital letter is enough to miss.
  EXPECT_EQ(fromRawValue<RuntimeOutputKind>("Started"), std::nullopt);
}

}  // namespace
}  // namespace roridud
