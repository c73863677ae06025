/*
 * Drives PromptDraftPresentation through a full set of fake ports and checks what it decides to
 * show. A draft enters through presentPromptDraftReady, the ports answer for the current turn,
 * sessions and pending interactions, and the outcome lands in the coordinator's recorded review,
 * log and enrichment count. The recorded callback then plays the user's decision back into the
 * presentation, which forwards it to handlePromptDecision if the turn is still current. Since the
 * ports read the coordinator's fields at call time, a test changes the world by assigning to those
 * fields between steps.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "promptreview/view/PromptDraftPresentation.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {
namespace {

using Presentation = PromptDraftPresentation;
using PresentedDisposition = VoiceSessionCreationReviewDisposition;

// The id and mode are fixed, so two turns from this helper are equal exactly when their
// generations are. That is how the tests build a stale turn.
TurnReference presentedTurn(std::uint32_t generation) {
  return TurnReference{Uuid(Uuid::ByteArray{5}), generation, TurnMode::agent};
}

// A non-empty pending id puts the session in the waiting-for-input status; an empty one leaves it
// idle.
AgentSession presentedSession(AgentSource source, std::string id, std::string pending = "") {
  AgentSession s;
  s.source = source;
  s.sessionID = std::move(id);
  s.cwd = "/work/voice-app";
  s.projectTitle = "voice-app";
  // Has to come before pending is moved into the session below, as a moved-from string can no
  // longer be relied on to tell whether an id was given.
  s.status = pending.empty() ? "idle" : std::string(AgentSession::waitingInputStatus);
  s.pendingRequestID = std::move(pending);
  return s;
}

// Holds copies, because showReview receives references that need not outlive the call. The
// callback is kept so that a test can decide later, after changing the coordinator.
struct ShownReview {
  SessionRoute route;
  PresentedDisposition disposition;
  std::optional<ContextCapsuleSnapshot> capsule;
  Presentation::DecisionCallback callback;
};

// The ports capture this, so a coordinator has to outlive the presentation made from it and stay
// at the same address.
struct PresentingCoordinator {
  std::optional<TurnReference> active = presentedTurn(1);
  std::vector<AgentSession> sessions = {presentedSession(AgentSource::claude, "claude-1"),
                                        presentedSession(AgentSource::codex, "codex-1")};
  PromptInteractionSnapshot snapshot{{"approval-1"}};
  std::optional<ShownReview> shown;
  int enrichments = 0;
  std::vector<std::string> log;
  // One entry per decision that got through, so its size counts the forwarded decisions and its
  // elements show which snapshot went with each.
  std::vector<std::optional<PromptInteractionSnapshot>> expected;

  Presentation presentation() {
    Presentation::Ports ports;
    ports.activeSessionTurn = [this] { return active; };
    ports.captureBlocked = [] { return false; };
    // Compares against the optional itself, so with no active turn no draft counts as current.
    ports.ledgerIsCurrent = [this](const TurnReference& turn) { return active == turn; };
    ports.loadValidatedSessions = [this] { return std::optional(sessions); };
    ports.directoryValidator = [](const std::string&) { return true; };
    ports.speechLanguage = [](const std::string&) { return std::string("en"); };
    ports.setProcessing = [](const std::string&) {};
    ports.setVisiblePromptTurn = [](const TurnReference&) {};
    ports.sessionsContainPendingInteractions = [](const std::vector<AgentSession>& list) {
      // One session waiting on a request is enough to answer true for the whole list.
      for (const auto& s : list) {
        if (!s.pendingRequestID.empty()) return true;
      }
      return false;
    };
    ports.runtimeDeviceID = [] { return std::optional<std::string>("device-1"); };
    ports.prunePendingInteractions = [](const SessionBindingID&) {};
    // Returns the snapshot as it stands at the moment of the call. A test that changes it after
    // presentation can therefore tell a recorded value from one read again at Send.
    ports.promptInteractionSnapshot = [this](const SessionBindingID&) { return snapshot; };
    ports.log = [this](const std::string& line) { log.push_back(line); };
    ports.showReview = [this](const PromptDraft&, const SessionRoute& route, const PresentedDisposition& disposition,
                              const std::optional<ContextCapsuleSnapshot>& capsule, Presentation::DecisionCallback cb) {
      shown = ShownReview{route, disposition, capsule, std::move(cb)};
    };
    ports.enrichVisiblePromptDraft = [this](const PromptDraft&, const PromptTurnContext&) { ++enrichments; };
    ports.handlePromptDecision = [this](const PromptPreviewDecision&, const PromptTurnContext&, const TurnReference&,
                                        const std::optional<PromptInteractionSnapshot>& snapshot,
                                        const std::optional<PromptDraft>&, const VoiceTaskProviderAuthority&) {
      expected.push_back(snapshot);
    };
    return Presentation(std::move(ports));
  }
};

// Raw, compiled and suggested text are the same, so routing and creation detection see the same
// words whichever they read. The default generation matches the coordinator's active turn.
PromptDraft presentedDraft(std::string raw, std::uint32_t generation = 1) {
  PromptDraft d;
  d.turn = presentedTurn(generation);
  d.rawText = raw;
  d.compiledText = raw;
  d.suggestedText = raw;
  d.authoritative = true;
  d.complete = true;
  d.speechSummary = "Fix the flaky build";
  return d;
}

TEST(PromptDraftPresentationTest, CreationRequestsAreRecognisedByTheThreePatterns) {
  // Case and surrounding whitespace do not matter, and the next line shows that a leading verb is
  // not required. The last case names a session but asks for no new one, so the word alone must
  // not trigger a creation.
  EXPECT_TRUE(Presentation::requestsSessionCreation("  Please OPEN a new codex session for voice-app\n"));
  EXPECT_TRUE(Presentation::requestsSessionCreation("new claude session"));
  EXPECT_TRUE(Presentation::requestsSessionCreation("帮我新建一个 codex 会话"));
  EXPECT_FALSE(Presentation::requestsSessionCreation("tell the codex session to fix the build"));
}

TEST(PromptDraftPresentationTest, ShowsRoutedSessionsOrOneCreationAndNeverEnrichesACreation) {
  PresentingCoordinator coordinator;
  auto presentation = coordinator.presentation();
  PromptTurnContext context;
  // The slot is shared through a pointer, so what the presentation changes in it can be seen from
  // the test's context as well.
  context.screenSlot = std::make_shared<PromptScreenContextSlot>(presentedTurn(1), ContextCapsuleSnapshot{});
  presentation.presentPromptDraftReady(presentedDraft("open a new codex session for voice-app"), context, true,
                                       std::nullopt);
  ASSERT_TRUE(coordinator.shown);
  // A creation has no existing session to go to: the route is unavailable, and the request travels
  // in the disposition instead.
  EXPECT_EQ(coordinator.shown->route, SessionRoute::unavailable());
  EXPECT_NE(coordinator.shown->disposition.kind, PresentedDisposition::Kind::notRequested);
  EXPECT_EQ(coordinator.enrichments, 0);

  // Cleared so that the next ASSERT proves a second showReview call and cannot pass on the first
  // review.
  coordinator.shown.reset();
  presentation.presentPromptDraftReady(presentedDraft("fix the flaky build"), context, true, std::nullopt);
  ASSERT_TRUE(coordinator.shown);
  EXPECT_EQ(coordinator.shown->disposition, PresentedDisposition::notRequested());
  EXPECT_NE(coordinator.shown->route.kind, SessionRoute::Kind::unavailable);
  EXPECT_TRUE(coordinator.shown->capsule);
  // The count was 0 after the creation, so this single enrichment belongs to the ordinary prompt.
  EXPECT_EQ(coordinator.enrichments, 1);
  EXPECT_EQ(presentation.pendingSpeechSummary(), "Fix the flaky build");

  // The Send carries the snapshot recorded at presentation for the chosen session's binding.
  coordinator.snapshot.entries = {"changed"};
  coordinator.shown->callback(PromptPreviewDecision::send(
      "fix it", std::nullopt, PromptReviewDestination::existingSession(coordinator.sessions[1]), false));
  ASSERT_EQ(coordinator.expected.size(), 1u);
  // The port would answer "changed" by now, so finding "approval-1" proves that the value was
  // taken when the review was shown. Reading it at Send would hide that the interactions had moved
  // on meanwhile.
  EXPECT_EQ(coordinator.expected[0], (PromptInteractionSnapshot{{"approval-1"}}));

  // A decision that arrives after a newer utterance bumped the turn is dropped.
  coordinator.active = presentedTurn(2);
  coordinator.shown->callback(PromptPreviewDecision::cancel());
  EXPECT_EQ(coordinator.expected.size(), 1u);
}

TEST(PromptDraftPresentationTest, PendingInteractionsHideTheCapsuleAndAStaleDraftIsNotShown) {
  PresentingCoordinator coordinator;
  // The only session waits on a request, which makes sessionsContainPendingInteractions answer
  // true.
  coordinator.sessions = {presentedSession(AgentSource::codex, "codex-1", "approval-7")};
  auto presentation = coordinator.presentation();
  PromptTurnContext context;
  context.screenSlot = std::make_shared<PromptScreenContextSlot>(presentedTurn(1), ContextCapsuleSnapshot{});
  presentation.presentPromptDraftReady(presentedDraft("fix the flaky build"), context, false, std::nullopt);
  ASSERT_TRUE(coordinator.shown);
  // The refusal is written into the shared slot as well as applied to this review, so other
  // holders of the slot see it too.
  EXPECT_FALSE(context.screenSlot->presentationAllowed);
  EXPECT_FALSE(coordinator.shown->capsule);

  coordinator.shown.reset();
  // Generation 0 against the active generation 1: the turn is no longer current, so the draft ends
  // in a log line and showReview is not called.
  presentation.presentPromptDraftReady(presentedDraft("fix the flaky build", 0), context, false, std::nullopt);
  EXPECT_FALSE(coordinator.shown);
  // The match is on the exact text, which says that the identity expired after the context was
  // completed and that nothing is shown or dispatched.
  EXPECT_EQ(coordinator.log.back(), "Prompt 上下文完成后身份已失效；不展示、不派发");
}

TEST(PromptDraftPresentationTest, TheSpokenSummaryIsCutAt200CharactersOrReplacedWhenUnsafe) {
  // A plain cut: 250 characters become the first 200, with no ellipsis added.
  EXPECT_EQ(Presentation::spokenSummary(std::string(250, 'a'), "en"), std::string(200, 'a'));
  // At 21 characters this is far below the limit, so it is replaced for its content. The expected
  // value comes from the policy itself, which lets its wording change without touching this test.
  EXPECT_EQ(Presentation::spokenSummary("run rm -rf /tmp/build", "en"),
            SafeSpeechPolicy::safeMeaning("run rm -rf /tmp/build", "en"));
}

}  // namespace
}  // namespace roridud
