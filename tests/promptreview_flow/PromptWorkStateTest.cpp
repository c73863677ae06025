/*
 * Drives one prompt review coordinator through the state it holds between calls: the pending
 * provider effect, the enrichment token, the visible turn, the pending interactions, and the
 * context that leaves with a prompt. The test bodies call the coordinator inside onMain and read
 * the outcome from its accessors, the fake host's ledger, settlements and preview calls, or
 * authorization and cancellation objects obtained earlier. The turn tests rest on a slot belonging
 * to one exact turn, mode included, so a call naming another turn must leave it as it was. The
 * last two tests fill the fake runtime or the host environment first, because the coordinator
 * looks up records and screen hits there.
 */
#include <gtest/gtest.h>

#include <limits>

#include "context/PersonalContextOutboundPolicy.hpp"
#include "promptreview_flow/PromptFlowHarness.hpp"

namespace roridud::promptflow_test {
namespace {

// A reference to a stored screen capture, as the repository would make it.
ScreenContextRef workStateScreenRef(std::string id, Date validUntil, Date capturedAt) {
  // Both dates come from the caller, so a test can put the reference on either side of its own
  // present; the context test uses 4900 and 6000 around a present of 5000.
  ScreenContextRef reference;
  reference.sourceID = "screen-ephemeral";
  reference.recordID = StableRuntimeID<ContextRecordIDScope>(std::move(id));
  reference.capturedAt = capturedAt;
  reference.validUntil = validUntil;
  return reference;
}


using Coordinator = PromptReviewCoordinator;

// One effect per turn: a second install supersedes the first, and only the current effect can be finished or
// cancelled; the authorization's generation is the turn's, widened without sign.
TEST_F(PromptFlowTest, OnlyTheCurrentManualEffectCanBeFinishedOrCancelled) {
  onMain([&] {
    // The largest 32-bit generation shows a signed step in the widening: passing through a signed
    // 32-bit integer would turn it into -1 instead of 4294967295.
    const TurnReference first = agentTurn(std::numeric_limits<std::uint32_t>::max());
    const TurnReference second = agentTurn(2);
    auto a = coordinator->installManualPromptProviderAuthorization(first);
    EXPECT_EQ(a->logicalGeneration(), 4'294'967'295u);
    // The first effect is neither finished nor cancelled here, so the install itself has to cancel
    // it.
    auto b = coordinator->installManualPromptProviderAuthorization(second);
    EXPECT_EQ(a->state(), ProviderEffectAuthorizationState::cancelled);
    // This pairs the current turn with the superseded authorization. The turn alone must not be
    // enough to finish an effect, or a late completion of the first one would clear the slot of
    // the second.
    coordinator->finishManualPromptProviderEffect(second, a);
    TurnReference otherMode = second;
    // Everything but the mode stays equal, and the authorization passed with it is the current
    // one, so the mode alone has to make the cancel miss.
    otherMode.mode = TurnMode::dictate;
    coordinator->cancelManualPromptProviderEffect(otherMode, b);
    EXPECT_EQ(coordinator->pendingPromptProviderTurn(), second);
    EXPECT_EQ(b->state(), ProviderEffectAuthorizationState::active);
    // With turn and authorization both matching, finishing empties the slot but does not touch the
    // authorization's state; the cancel further down changes both.
    coordinator->finishManualPromptProviderEffect(second, b);
    EXPECT_FALSE(coordinator->pendingPromptProviderTurn());
    EXPECT_EQ(b->state(), ProviderEffectAuthorizationState::active) << "the runtime commits it, not the application";
    // The slot is free again, so a turn whose earlier effect was superseded can still get a new
    // authorization.
    auto c = coordinator->installManualPromptProviderAuthorization(first);
    coordinator->cancelManualPromptProviderEffect(first, c);
    EXPECT_EQ(c->state(), ProviderEffectAuthorizationState::cancelled);
    EXPECT_FALSE(coordinator->pendingPromptProviderAuthorization());
  });
}

// Closing the transport of a settled turn cancels the ledger's turn only when it is that turn; a still active turn
// is left alone; a failed dictation effect with no active turn settles an invented one.
TEST_F(PromptFlowTest, SettledTransportClosesOnlyItsOwnLedgerTurn) {
  onMain([&] {
    const TurnReference turn = agentTurn();
    // Beginning the turn makes it the active one and also the ledger's current one. The two are
    // separate, which lets the next steps clear one and keep the other.
    host.begin(turn);
    coordinator->closeSettledPromptTransport(turn);
    EXPECT_EQ(host.ledger.current()->insertion, TurnLedger::InsertionState::ready) << "still active";
    // Only the active turn is cleared. The ledger still holds the same turn, so the identical
    // close call now takes effect and moves its insertion from ready to cancelled.
    host.active.reset();
    coordinator->closeSettledPromptTransport(turn);
    EXPECT_EQ(host.ledger.current()->insertion, TurnLedger::InsertionState::cancelled);

    ::testing::internal::CaptureStderr();
    // Generation 9 was never begun on this host, so the close counts as late. The capture has to
    // start before the call because the check reads the line it writes to stderr.
    coordinator->closeSettledPromptTransport(agentTurn(9));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("忽略迟到的 Prompt transport 收口 "), std::string::npos);

    // The counter starts again from zero so that the checks below count only resets made by the
    // two failed effects.
    host.active = std::nullopt;
    host.fnResets = 0;
    coordinator->abortFailedSessionEffect(TurnMode::agent);
    EXPECT_EQ(host.fnResets, 0) << "an agent effect leaves the fn gesture alone";
    ASSERT_EQ(host.settlements.size(), 1u);
    // No turn is active, so there is no real reference to settle. The invented one has generation
    // 1 and takes its mode from the effect that failed.
    EXPECT_EQ(host.settlements[0].first.generation, 1u);
    EXPECT_EQ(host.settlements[0].first.mode, TurnMode::agent);
    EXPECT_EQ(host.settlements[0].second, PromptTurnSettlement::aborted);
    // The same call for dictation adds a second settlement and, unlike the agent effect, resets
    // the fn gesture once.
    coordinator->abortFailedSessionEffect(TurnMode::dictate);
    EXPECT_EQ(host.fnResets, 1);
    EXPECT_EQ(host.settlements.size(), 2u);
  });
}

// Revoking every turn empties every slot, whatever turn owns it, and calls exactly one preview operation; a
// turn that differs only in mode revokes nothing; keeping the handoff wins over dismissing.
TEST_F(PromptFlowTest, RevocationEmptiesExactlyTheSlotsOfItsTurn) {
  onMain([&] {
    // Turn a will own the provider effect and turn b the enrichment and the visible prompt, so a
    // revocation that ignored ownership would be noticed.
    const TurnReference a = agentTurn(1);
    const TurnReference b = agentTurn(2);
    (void)coordinator->installManualPromptProviderAuthorization(a);
    // The token is kept because revoking empties the slot, and afterwards the cancellation can be
    // seen only through this copy.
    const CancellationToken enrichment = coordinator->beginEnrichment(b);
    coordinator->setVisiblePromptTurn(b);

    TurnReference bAsDictation = b;
    bAsDictation.mode = TurnMode::dictate;
    coordinator->revokePendingPromptWork(bAsDictation, true, false);
    EXPECT_TRUE(host.previewCalls.empty());
    EXPECT_FALSE(enrichment.isCancelled());

    // Both flags are set. The single recorded call, a settle with a delay of 5, shows that one
    // preview operation was chosen and the dismissal was not run as well.
    coordinator->revokePendingPromptWork(b, true, true);
    EXPECT_TRUE(enrichment.isCancelled());
    EXPECT_EQ(host.previewCalls, std::vector<std::string>{"settle 5.000000"});
    EXPECT_EQ(coordinator->pendingPromptProviderTurn(), a) << "another turn's effect stays";

    // The pointer is taken before the revocation, since the accessor has nothing to return once
    // the slot is empty.
    auto authorization = coordinator->pendingPromptProviderAuthorization();
    // An absent turn matches every owner, so a's effect goes too, although the previous call left
    // it alone. With both flags off the preview operation is the plain "settled", which brings the
    // total to two.
    coordinator->revokePendingPromptWork(std::nullopt, false, false);
    EXPECT_EQ(host.previewCalls.back(), "settled");
    EXPECT_EQ(host.previewCalls.size(), 2u);
    EXPECT_EQ(authorization->state(), ProviderEffectAuthorizationState::cancelled);
    EXPECT_FALSE(coordinator->pendingPromptProviderTurn());
    EXPECT_FALSE(coordinator->visiblePromptTurn());
  });
}

// Pruning keeps only acknowledged, unexpired, readable interactions and drops an emptied binding; the snapshot
// lists what is left in sorted order, marks an unreadable record, and says when there is no runtime.
TEST_F(PromptFlowTest, PendingInteractionsArePrunedAndSnapshottedInOrder) {
  const SessionBindingID binding = Coordinator::bindingID(session("s1"), "laptop");
  // The agent source is part of the binding, so two agents that use the same session ID on the
  // same host keep separate sets of pending interactions.
  EXPECT_NE(binding, Coordinator::bindingID(session("s1", AgentSource::claude), "laptop"));
  onMain([&] {
    // This is asked before a runtime is attached. The marker entry keeps "cannot tell" apart from
    // "nothing pending", which would be an empty list.
    EXPECT_EQ(coordinator->promptInteractionSnapshot(binding).entries, std::vector<std::string>{"runtime-unavailable"});
    host.environment.conversation = runtime;
    const double later = host.now().sinceReference + 3600;
    // Two records satisfy every condition, while each of the next two breaks just one: the wrong
    // state, or an expiry one second in the past.
    const auto live1 = record(binding.rawValue(), "req-b", ProviderInteractionKind::question,
                              ProviderInteractionState::acknowledged, later);
    const auto live2 = record(binding.rawValue(), "req-a", ProviderInteractionKind::approval,
                              ProviderInteractionState::acknowledged, later);
    const auto answered = record(binding.rawValue(), "req-c", ProviderInteractionKind::question,
                                 ProviderInteractionState::answered, later);
    const auto expired = record(binding.rawValue(), "req-d", ProviderInteractionKind::question,
                                ProviderInteractionState::acknowledged, host.now().sinceReference - 1);
    for (const auto& r : {live1, live2, answered, expired}) runtime->records.emplace(r.id.rawValue(), r);
    // The set is seeded directly with five IDs. The last has no record in the runtime, so it has
    // to be pruned along with the answered and the expired one, leaving two.
    coordinator->pendingInteractions()[binding.rawValue()] = {live1.id.rawValue(), live2.id.rawValue(),
                                                              answered.id.rawValue(), expired.id.rawValue(),
                                                              "interaction_missing"};
    const PromptInteractionSnapshot snapshot = coordinator->promptInteractionSnapshot(binding);
    std::vector<std::string> expected = {
        live1.id.rawValue() + "|run-1|3|question|acknowledged|" + live1.exactActionDigest,
        live2.id.rawValue() + "|run-1|3|approval|acknowledged|" + live2.exactActionDigest};
    // The records were created as req-b and then req-a, and the expectation is sorted as whole
    // strings, so the test does not depend on how the record IDs compare.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(snapshot.entries, expected);

    // Without records even the two live IDs become unreadable. The question about pending
    // interactions prunes as it looks, so it answers no and also removes the binding's key.
    runtime->records.clear();
    EXPECT_FALSE(coordinator->sessionsContainPendingInteractions({session("s1")}));
    EXPECT_FALSE(coordinator->pendingInteractions().contains(binding.rawValue())) << "no empty set is kept";
  });
}

// Builds a hit that is fit to send as it stands: it has text, the canonical policy and no expiry
// unless one is given. Tests then spoil a single property.
ContextHit hit(std::string id, std::string dataClass, std::optional<Date> validUntil = std::nullopt) {
  ContextHit h;
  h.sourceID = "personal-context";
  h.recordID = std::move(id);
  h.dataClass = std::move(dataClass);
  h.untrustedText = "The build uses CMake presets";
  h.validUntil = validUntil;
  h.policy = UntrustedContextPolicy::canonical();
  return h;
}

// What travels with a prompt: valid personal hits in order, the fresh screen hit first when it is included (in
// place of an older screen hit), at most eight; a selected screen context that cannot be sent stops the send.
TEST_F(PromptFlowTest, OutboundContextKeepsValidHitsAndNeverDropsASelectedScreenSilently) {
  const Date now = Date{5000};
  std::optional<ContextHit> stored = hit("screen-record", "screen_ocr");
  host.environment.conversation = runtime;
  // The resolver captures the stored hit by reference, so the rows below can replace or remove it
  // after the coordinator already has the callback.
  host.environment.resolveScreenHit = [&](const ScreenContextRef&) { return stored; };
  auto slot = std::make_shared<PromptScreenContextSlot>(agentTurn(), ContextCapsuleSnapshot{});
  slot->reference = workStateScreenRef("screen_1", Date{6000}, Date{4900});

  ContextBundle personal;
  personal.softDeadlineMilliseconds = 150;
  personal.elapsedMilliseconds = 12;
  // This hit expires exactly at the present moment and is missing from both results, so a hit
  // counts as valid only while its end lies strictly later.
  personal.hits.push_back(hit("expired-now", "fact", now));
  personal.hits.push_back(hit("old-screen", "screen_ocr"));
  // With the old screen hit these make nine candidates for eight places, so fact-7 is the first to
  // fall out.
  for (int index = 0; index < 8; ++index) personal.hits.push_back(hit("fact-" + std::to_string(index), "fact"));
  ContextHit granting = hit("grants", "fact");
  granting.policy.mayApprove = true;
  personal.hits.push_back(granting);

  // Screen hits are reduced to one word, which lets the lists be compared without relying on the
  // record ID a screen hit carries on its way out.
  const auto ids = [](const std::optional<ContextBundle>& bundle) {
    std::vector<std::string> result;
    if (bundle) {
      for (const ContextHit& h : bundle->hits) result.push_back(h.dataClass == "screen_ocr" ? "screen" : h.recordID);
    }
    return result;
  };
  onMain([&] {
    const auto off = coordinator->outboundPromptContext({personal, nullptr}, false, now);
    EXPECT_EQ(ids(off), (std::vector<std::string>{"screen", "fact-0", "fact-1", "fact-2", "fact-3", "fact-4",
                                                  "fact-5", "fact-6"}))
        << "the old screen hit stays when screen context is not included";
    EXPECT_EQ(off->softDeadlineMilliseconds, 150);

    // The fresh screen hit takes one place and fact-0 to fact-6 the other seven. If the older
    // screen hit were still there, it would stand second, where fact-0 is expected.
    const auto on = coordinator->outboundPromptContext({personal, slot}, true, now);
    ASSERT_EQ(on->hits.size(), 8u);
    EXPECT_EQ(on->hits.front().sourceID, PersonalContextOutboundPolicy::outboundSourceID);
    EXPECT_EQ(on->hits.front().dataClass, "screen_ocr");
    EXPECT_EQ(ids(on)[1], "fact-0");
    EXPECT_EQ(ids(on)[7], "fact-6");

    // With neither personal context nor a screen the result is no bundle at all, not an empty one.
    EXPECT_FALSE(coordinator->outboundPromptContext({std::nullopt, nullptr}, false, now));

    struct Row {
      const char* name;
      // Breaks one precondition of an otherwise sendable screen context.
      std::function<void()> arrange;
    };
    const std::vector<Row> unsendable = {
        {"no slot", [&] {}},
        {"expired reference", [&] { slot->reference->validUntil = now; }},
        {"no stored hit", [&] { stored.reset(); }},
        {"refused by the outbound policy", [&] { stored->untrustedText = "password=hunter2 token sk-live-abcdef0123456789"; }},
    };
    for (const Row& row : unsendable) {
      // Rows change the shared slot and stored hit, so both are rebuilt before each arrangement;
      // otherwise an expired reference from one row would make the next row fail for the wrong
      // reason.
      slot->reference = workStateScreenRef("screen_1", Date{6000}, Date{4900});
      stored = hit("screen-record", "screen_ocr");
      row.arrange();
      // The first row's arrangement does nothing; its case is made here by passing a null slot
      // while screen context is still requested.
      const PromptTurnContext context{personal, std::string(row.name) == "no slot" ? nullptr : slot};
      try {
        (void)coordinator->outboundPromptContext(context, true, now);
        // Returning normally is the failure: the prompt would go out without the screen the user
        // had selected.
        ADD_FAILURE() << row.name;
      } catch (const PromptDispatchPreparationFailure& failure) {
        EXPECT_EQ(failure.error(), PromptDispatchPreparationError::screenContextUnavailable) << row.name;
      }
    }
  });
}

}  // namespace
}  // namespace roridud::promptflow_test
