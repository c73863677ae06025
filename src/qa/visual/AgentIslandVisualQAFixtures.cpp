/*
 * Builds the constant values that the prompt review variants and the review motion feed to the
 * island. Both reviews go through the same two private builders and share one turn, but differ in
 * result ID, session ID and binding. The only inputs from outside are the capsules' time and a
 * runtime output's kind, binding and origin, so repeated runs show the same content. The motion
 * values form a chain: the handoff names a binding, and the delegate passes that same binding to
 * the outputs that follow it.
 */
#include "qa/visual/AgentIslandVisualQAFixtures.hpp"

#include "base/Uuid.hpp"

namespace roridud::AgentIslandVisualQAFixtures {

namespace {

// The one sentence fills both the raw and the suggested text, so it is copied each time. Moving it
// into the first field would leave the second with a moved-from string.
PromptDraft draft(std::string resultID, std::string text, std::string compiled, std::string summary) {
  return PromptDraft{.turn = reviewTurn(),
                     .resultID = std::move(resultID),
                     .rawText = text,
                     .compiledText = std::move(compiled),
                     .suggestedText = text,
                     .authoritative = true,
                     .complete = true,
                     .requiresConfirmation = true,
                     .riskFlags = {},
                     .compilerVersion = "visual-qa",
                     .speechSummary = std::move(summary)};
}

// Only the session ID varies. The last activity is a constant rather than a clock reading, so the
// route is the same on every run.
SessionRoute route(std::string sessionID) {
  return SessionRoute::unique(AgentSession{.source = AgentSource::codex,
                                           .sessionID = std::move(sessionID),
                                           .cwd = "/visual/qa",
                                           .projectTitle = "Roridud",
                                           .status = "active",
                                           .lastActivity = 1.0,
                                           .pendingRequestID = "",
                                           .pendingAction = ""});
}

}  // namespace

// The parse result is dereferenced without a check, so the literal must stay a well-formed UUID.
TurnReference reviewTurn() {
  return TurnReference{.id = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"), .generation = 1, .mode = TurnMode::agent};
}

// The compiled text spans several lines, with a goal and three bullets, while the raw text is one
// sentence, so the two are easy to tell apart in an image.
PromptDraft variantDraft() {
  return draft("visual-review", "Review the Roridud Dynamic Island and run focused QA.",
               "Goal: Match the supplied Dynamic Island reference.\n\nValidate:\n\u2022 one top-attached surface\n"
               "\u2022 exact session authority\n\u2022 no focus theft",
               "Review the Dynamic Island");
}

SessionRoute variantRoute() { return route("visual-review-session"); }

// The capsule is already 8 seconds old and lives 300 seconds in all: with now at 1000 it was
// captured at 992 and expires at 1292. Passing a fixed time keeps both stamps fixed.
ContextCapsuleSnapshot readyCapsule(Date now) {
  return ContextCapsuleSnapshot{
      .source = ContextCapsuleSource{.applicationName = "Codex",
                                     .bundleIdentifier = "com.openai.codex",
                                     .windowTitle = "Roridud",
                                     .domain = std::nullopt},
      .status = ContextCapsuleStatus::ready(),
      .capturedAt = now.adding(-8),
      .expiresAt = now.adding(292),
      .characterCount = 1024,
      .destination = ContextCapsuleDestination::remote("Team gateway \u2192 Codex")};
}

// The counterpart of the ready capsule: it carries a reason, counts no characters and stays local.
// Its 300 seconds start at now itself, so its age is zero.
ContextCapsuleSnapshot blockedCapsule(Date now) {
  return ContextCapsuleSnapshot{
      .source = ContextCapsuleSource{.applicationName = "Password",
                                     .bundleIdentifier = std::nullopt,
                                     .windowTitle = "Sign in",
                                     .domain = std::nullopt},
      .status = ContextCapsuleStatus::blocked("Sensitive screen content was not captured"),
      .capturedAt = now,
      .expiresAt = now.adding(300),
      .characterCount = 0,
      .destination = ContextCapsuleDestination::localOnly()};
}

AgentIslandPromptHandoffAuthority variantHandoff() {
  return AgentIslandPromptHandoffAuthority{AgentIslandPromptHandoffAuthority::NewRun{
      .bindingID = SessionBindingID("visual-review-binding"), .semanticOriginCutoffNanoseconds = 0}};
}

PromptDraft motionDraft() {
  return draft("visual-review-motion", "Run the reviewed Roridud task.",
               "Goal: Match the supplied Dynamic Island reference.\n\nValidate:\n\u2022 one top-attached surface\n"
               "\u2022 continuous handoff\n\u2022 authoritative Working",
               "Review the Dynamic Island handoff");
}

SessionRoute motionRoute() { return route("visual-review-motion-session"); }

// The cutoff of 100 belongs with the origins the delegate passes to motionOutput, 100 for
// confirming and 101 for started. Neither lies below it; change the three numbers together.
AgentIslandPromptHandoffAuthority motionHandoff() {
  return AgentIslandPromptHandoffAuthority{AgentIslandPromptHandoffAuthority::NewRun{
      .bindingID = SessionBindingID(kReviewMotionBinding), .semanticOriginCutoffNanoseconds = 100}};
}

// Both outputs of the motion carry the same owner, turn, task, run and generation, so they
// describe one run. The creation time is constant too, which leaves the origin as the value that
// orders them.
RuntimeOutput motionOutput(RuntimeOutputKind kind, const SessionBindingID& binding, std::uint64_t origin) {
  // Any kind other than started takes the confirming text and no event ID. The output's own ID is
  // built from the kind, so two calls with the same kind give the same ID.
  const bool started = kind == RuntimeOutputKind::started;
  return RuntimeOutput{
      .id = "review-motion-" + std::string(rawValue(kind)),
      .ownerID = OwnerID("visual-review-motion-owner"),
      .conversationID = StableRuntimeID<VoiceConversationIDScope>("visual-review-motion-conversation"),
      .turnID = StableRuntimeID<VoiceTurnIDScope>("visual-review-motion-turn"),
      .taskID = AgentTaskID("visual-review-motion-task"),
      .runID = AgentRunID("visual-review-motion-run"),
      .generation = 1,
      .bindingID = binding,
      .projectTitle = "Roridud",
      .taskSummary = "Reviewed Agent Prompt",
      .provider = ProviderKind::codex,
      .kind = kind,
      .text = started ? "The exact reviewed run started." : "Confirming the exact reviewed destination.",
      .shouldSpeak = false,
      .isRecovery = false,
      .eventID = started ? std::optional(StableRuntimeID<AgentEventIDScope>("review-motion-started")) : std::nullopt,
      .interactionSchema = std::nullopt,
      .interactionAuthority = std::nullopt,
      .speechDeliveryID = std::nullopt,
      .createdAt = Date::fromUnixSeconds(1'800'000'000),
      .semanticOriginNanoseconds = origin};
}

}  // namespace roridud::AgentIslandVisualQAFixtures
