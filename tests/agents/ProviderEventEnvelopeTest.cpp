/*
 * Checks the JSON form of provider events, the raw names of event kinds, and what a provider does
 * when asked for something it does not implement. The JSON test starts from one full approval
 * event, encodes it once and then alters copies of the result, so each case differs from a good
 * event in a known way. The last test runs the contract's own answer and approve through a minimal
 * provider and then looks at the authorization to see that nothing was used up.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agents/model/ProviderEventEnvelope.hpp"
#include "agents/model/SessionProviderError.hpp"
#include "agents/provider/SessionProvider.hpp"
#include "base/Json.hpp"
#include "support/RunTask.hpp"

namespace roridud {
namespace {

// Two optional fields are left empty on purpose, so that the encoder has something to leave out.
// The negative sequence shows that the number is signed.
ProviderEventEnvelope approvalEvent() {
  return {.eventID = "evt-1",
          .bindingID = SessionBindingID("codex", "thread", "device"),
          .runID = AgentRunID("run"),
          .operationID = AgentOperationID("op"),
          .sourceSequence = -3,
          .sourceCursor = std::nullopt,
          .kind = AgentEventKind::approval,
          .safeDetail = "Run once",
          .requestID = "req/1",
          .actionClass = "commandExecution",
          .interactionSchema = ProviderApprovalInteractionSchema{.action = ProviderApprovalAction::commandExecution,
                                                                 .prompt = "Run once: ls /var/log",
                                                                 .oneShotDecision =
                                                                     ProviderApprovalOneShotDecision::accept},
          .resolvedInteractionEventID = std::nullopt,
          .transportRetirementConfirmed = false,
          .occurredAt = Date{42.5}};
}

TEST(ProviderEventEnvelopeTest, JsonLeavesOutAbsentFieldsAndReadsThemAbsentOrNull) {
  const auto event = approvalEvent();
  const json::Value encoded = event.toJson();
  EXPECT_FALSE(encoded.contains("sourceCursor") || encoded.contains("resolvedInteractionEventID"));
  EXPECT_EQ(encoded.at("kind"), "approval");
  // The schema is stored under the name of its case, with the payload one level down under "_0".
  EXPECT_EQ(encoded.at("interactionSchema").at("approval").at("_0").at("prompt"), "Run once: ls /var/log");
  EXPECT_EQ(ProviderEventEnvelope::fromJson(encoded), event);

  // Null in an optional field reads as absent, even for the nested schema, and an unknown key is
  // ignored.
  auto withNulls = encoded;
  withNulls["sourceCursor"] = nullptr;
  withNulls["interactionSchema"] = nullptr;
  withNulls["extra"] = "ignored";
  auto expected = event;
  expected.interactionSchema.reset();
  EXPECT_EQ(ProviderEventEnvelope::fromJson(withNulls), expected);

  // Each key is erased from a fresh copy, so a failure points to that key alone.
  for (const char* key : {"eventID", "bindingID", "sourceSequence", "kind", "safeDetail", "occurredAt"}) {
    auto missing = encoded;
    missing.erase(key);
    EXPECT_THROW((void)ProviderEventEnvelope::fromJson(missing), json::JsonException) << key;
  }
  auto unknownKind = encoded;
  // Kind names are matched with their case: "approval" is a kind, "Approval" is not.
  unknownKind["kind"] = "Approval";
  EXPECT_THROW((void)ProviderEventEnvelope::fromJson(unknownKind), json::JsonException);
  auto fractional = encoded;
  // A fraction is refused, not rounded to 1 or 2.
  fractional["sourceSequence"] = 1.5;
  EXPECT_THROW((void)ProviderEventEnvelope::fromJson(fractional), json::JsonException);

  // Equality covers every field, the time included.
  auto later = event;
  later.occurredAt = Date{43};
  EXPECT_FALSE(later == event);
}

TEST(ProviderEventEnvelopeTest, EveryKindIsItsRawValueAndNothingElseIsAKind) {
  // The count is fixed here, so adding or removing a kind means changing this number too.
  EXPECT_EQ(std::size(RawValues<AgentEventKind>::entries), 11u);
  // Reading each raw text back also shows that no two kinds share one, since a shared text could
  // give back only one of them.
  for (const auto& [kind, raw] : RawValues<AgentEventKind>::entries) EXPECT_EQ(fromRawValue<AgentEventKind>(raw), kind);
  EXPECT_FALSE(fromRawValue<AgentEventKind>("Started").has_value());
  EXPECT_FALSE(fromRawValue<AgentEventKind>("").has_value());
}

// A provider without answers or approvals, as the Claude and script providers are.
class DispatchOnlyProvider : public SessionProvider {
 public:
  std::string providerID() const override { return "claude"; }
  // This mask holds neither the answer nor the approve flag, which agrees with the two methods
  // left to the base class.
  SessionProviderCapabilities capabilities() const override { return {0x28F}; }
  Task<ProviderSessionDescriptor> create(SessionProjectReference, SessionProfile,
                                         std::shared_ptr<ProviderEffectAuthorization>) override {
    // The overrides finish at once with default values; they are here to make the class complete,
    // and the test does not call them.
    co_return ProviderSessionDescriptor{};
  }
  Task<ProviderDispatchAcknowledgement> dispatch(ProviderDispatchRequest, EventSink) override {
    co_return ProviderDispatchAcknowledgement{};
  }
  Task<void> interrupt(AgentRunID, std::string, AgentOperationID) override { co_return; }
  Task<SessionProviderHealth> health() override { co_return SessionProviderHealth{}; }
};

TEST(ProviderEventEnvelopeTest, TheContractsDefaultAnswerAndApprovalAreUnsupportedWithoutEffect) {
  DispatchOnlyProvider provider;
  const auto authorization = std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1);
  // The scope permits an answer, so the refusal below has to come from the default method and not
  // from the authorization.
  authorization->bind(ProviderEffectScope::answer);
  const ProviderApprovalRequest request{.binding = {},
                                        .taskID = AgentTaskID("task"),
                                        .runID = AgentRunID("run"),
                                        .operationID = AgentOperationID("op"),
                                        .requestID = "req",
                                        .actionClass = "question",
                                        .generation = 1,
                                        .interactionSchema = std::nullopt,
                                        .authorization = authorization};
  const auto answered = testing::failureOf<SessionProviderError>(testing::runTask(provider.answer(request, "Yes")));
  const auto approved = testing::failureOf<SessionProviderError>(testing::runTask(provider.approve(request)));
  // Both results are read through -> below, so the test has to stop here if either call did not
  // fail as expected.
  ASSERT_TRUE(answered && approved);
  EXPECT_EQ(answered->kind(), SessionProviderError::Case::unsupported);
  EXPECT_EQ(std::string(answered->what()), "Provider does not support answer.");
  EXPECT_EQ(std::string(approved->what()), "Provider does not support approve.");
  // An unsupported call must leave the authorization unspent: the effect has not been entered, and
  // asking for it as the next effect still succeeds. If the default method entered the effect
  // before failing, a later valid answer could no longer rely on this authorization.
  EXPECT_FALSE(authorization->hasEntered(ProviderEffectKind::answer));
  EXPECT_NO_THROW(authorization->requireNextEffect(ProviderEffectKind::answer));
}

}  // namespace
}  // namespace roridud
