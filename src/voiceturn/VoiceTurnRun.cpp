/*
 * Drives one voice turn from its transcript to a single terminal outcome. Cheap decisions come
 * first: the safety-stop and dictation lanes end in fallbackWrite, a spoken host command is
 * applied directly, and a matching prepared round may settle the turn. Otherwise runSteps requests
 * agent rounds in a loop that repeats only when toolRound leaves the turn open. VoiceTurnRunState
 * carries the spoken override, round identity and write-fallback permission between those steps.
 * The outer run then revokes the semantic response session unless completedRound has handed its
 * completion over.
 */
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <exception>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/transport/AgentLoopTransport.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "foundation/Log.hpp"
#include "voiceturn/SemanticAgentLoopResponseSession.hpp"
#include "voiceturn/ShadowDirectResponseAdmissionPolicy.hpp"
#include "base/async/AsyncError.hpp"
#include "voiceturn/VoiceTurnOrchestrator.hpp"
#include "voiceturn/VoiceTurnRunState.hpp"

namespace roridud {

namespace {

// Both limits count from the start of the agent loop, not from the turn's budget start. Because a
// first round is refused from 5,901 ms on, the milestone computed in runSteps never drops below
// 100 ms; change the two together to keep that margin.
constexpr std::uint64_t kPlanMilestoneNanoseconds = 6'000'000'000;
constexpr std::uint64_t kLatestPlanStartNanoseconds = 5'901'000'000;
constexpr std::size_t kMaximumShadowAnswerBytes = 512;

// Gates the confidence of plans; transcript confidence has its own test,
// isSufficientVoiceTurnConfidence. The bound is inclusive, so 0.75 passes, and a NaN fails because
// the comparison is false.
bool sufficient(double confidence) { return confidence >= 0.75; }

std::string wholeMilliseconds(std::uint64_t from, std::uint64_t to) {
  // The times are unsigned, so a reversed pair would wrap to a huge number; it is reported as 0
  // instead. Division truncates: 1,999,999 ns gives "1".
  return std::to_string(to >= from ? (to - from) / 1'000'000 : 0);
}

std::string twoDecimals(double value) {
  char buffer[32];
  // Rounds for the log only: 0.749 prints as 0.75 although sufficient() rejects it.
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

VoiceTurnTerminalOutcome budgetFailure(const VoiceTurnAgentBudgetDecision& budget, std::string_view exhaustedCode) {
  // Meant for a budget that is no longer remaining: any kind other than clockRegression is
  // reported with the caller's exhausted code.
  return VoiceTurnTerminalOutcome::failed(budget.kind == VoiceTurnAgentBudgetDecision::Kind::clockRegression
                                              ? std::string("agent_budget_clock_regression")
                                              : std::string(exhaustedCode));
}

// The code a failed round ends with, and whether a first round may still fall back to a write.
struct RoundFailure {
  std::optional<VoiceTurnTerminalOutcome> outcome;  // decided without the fallback rule
  std::string code;
};

}  // namespace

std::uint64_t VoiceTurnOrchestrator::nowNanoseconds() const {
  // An injected time source wins over the clock. The uptime count is taken as nanoseconds without
  // conversion, so both sources have to use that unit.
  return monotonicNowNanoseconds ? monotonicNowNanoseconds() : static_cast<std::uint64_t>(clock->uptime().count());
}

bool VoiceTurnOrchestrator::authorizesControl(const HostControlProposal& proposal,
                                              const VoiceTurnOrchestratorInput& input) {
  // A confident transcript authorizes any proposal. Below that level only the requests listed here
  // pass: stopping speech, or moving to a quieter response mode.
  if (isSufficientVoiceTurnConfidence(input.transcriptConfidence)) return true;
  const std::string_view kind = proposal.kind();
  const std::string_view value = proposal.value() ? std::string_view(*proposal.value()) : std::string_view();
  const bool present = proposal.value().has_value();
  if (kind == "speech.stop") return true;
  // The persistent-looking kind and the turn kind differ in one value: "text" passes for
  // turn.response_mode but not here. A missing value authorizes neither.
  if (kind == "response_mode.set") return present && (value == "silent" || value == "fully_silent");
  if (kind == "turn.response_mode") return present && (value == "silent" || value == "fully_silent" || value == "text");
  return false;
}

Task<VoiceTurnTerminalOutcome> VoiceTurnOrchestrator::run(VoiceTurnOrchestratorInput input,
                                                          std::optional<VoiceTurnPreparedFirstRound> preparedFirstRound,
                                                          CancellationToken cancellation) const {
  // The state keeps a reference to input, which this coroutine owns by value, so input outlives
  // every step that reads it through the state.
  VoiceTurnRunState state{input};
  VoiceTurnTerminalOutcome outcome = co_await runSteps(input, std::move(preparedFirstRound), cancellation, state);
  // Early speech of an answer that will not be delivered stops here.
  if (!state.completionHandedOver && semanticResponseSession) {
    // This also runs after successful outcomes that carry no completion, such as a fallback write;
    // those are revoked as terminalError unless the token was cancelled.
    semanticResponseSession->revokeImmediately(cancellation.isCancelled() ? SemanticResponseStreamRevocation::cancelled
                                                                          : SemanticResponseStreamRevocation::terminalError);
  }
  co_return outcome;
}

Task<VoiceTurnTerminalOutcome> VoiceTurnOrchestrator::runSteps(const VoiceTurnOrchestratorInput& input,
                                                               std::optional<VoiceTurnPreparedFirstRound> prepared,
                                                               CancellationToken cancellation,
                                                               VoiceTurnRunState& state) const {
  if (cancellation.isCancelled()) co_return VoiceTurnTerminalOutcome::cancelled();
  // The transcript's authority is its type: an AgentLoopAuthoritativeTranscript is "authoritative".

  const std::uint64_t budgetStart = input.budgetStartedAtNanoseconds;
  const std::string& spoken = input.authoritativeTranscript.text();
  // Tested before parsing, so words in this lane are never interpreted as a host command.
  if (input.commitLane == VoiceTurnCommitLane::safetyStop) {
    co_return fallbackWrite(input, false, "synthesized_release_unattributed");
  }
  // Parsing precedes the dictation check below, so a terminal host command still takes effect in
  // the dictation lane, while a turn override there is left unapplied.
  const HostControlParseResult parsed = hostControlParser.parse(spoken);
  if (const auto* terminal = std::get_if<HostControlParseResult::Terminal>(&parsed.value)) {
    if (!authorizesControl(terminal->proposal, input)) {
      co_return VoiceTurnTerminalOutcome::failed("host_control_authority_insufficient");
    }
    co_return co_await applyHostControlWithinRemainingBudget(terminal->proposal, input, budgetStart, cancellation);
  }
  // The dictation lane never reaches the agent loop.
  if (input.commitLane == VoiceTurnCommitLane::dictation) co_return fallbackWrite(input, true, "gesture_dictation_lane");
  if (const auto* turnOverride = std::get_if<HostControlParseResult::TurnOverride>(&parsed.value)) {
    // The override is authorized through its own proposal, under the same confidence rule as a
    // terminal command, before any of it reaches the state.
    if (!authorizesControl(turnOverride->override.authorizationProposal, input)) {
      co_return VoiceTurnTerminalOutcome::failed("host_control_authority_insufficient");
    }
    try {
      const AgentLoopContext& context = input.context;
      // The agent sees only the text left after the override phrase. The input keeps the full
      // transcript, which hostTerminal later needs to check a control proposal against.
      state.effectiveTranscript.emplace(turnOverride->remainingText, input.authoritativeTranscript.language(),
                                        input.authoritativeTranscript.source());
      // Everything but the surface is copied from the input's context. A surface named in the
      // override replaces the existing one; without one the earlier surfaceOverride stays.
      state.effectiveContext.emplace(
          context.privacyEpoch(), context.conversationHistory(), context.evidence(), context.targetSummary(),
          context.responseMode(),
          turnOverride->override.requestedSurface ? turnOverride->override.requestedSurface : context.surfaceOverride(),
          context.sourceAvailability(), context.capabilityDigest(), context.capabilities());
    } catch (const std::exception&) {
      co_return VoiceTurnTerminalOutcome::failed("host_control_override_invalid");
    }
    state.turnOverride = turnOverride->override;
  }

  // Matching uses the effective transcript and context, so the override has to be settled first. A
  // prepared round that does not match is ignored and the loop starts normally.
  if (prepared && prepared->matches(input, state.transcript(), state.context())) {
    // An empty decision means the loop should go on; by then mayFallbackToWrite may have been
    // changed for it.
    std::optional<VoiceTurnTerminalOutcome> decided = preparedRoundDecision(input, *prepared, state);
    if (decided) co_return std::move(*decided);
  }

  // Starts the identity at round 0 with a fresh attempt ID. Round 0 is what the loop and
  // completedRound treat as the first round.
  const std::string attempt = Uuid::random().lowercaseString();
  try {
    state.roundIdentity.emplace(input.conversationID, input.turnID, input.generation, 0, attempt);
  } catch (const std::exception&) {
    co_return VoiceTurnTerminalOutcome::failed("agent_identity_invalid");
  }
  // Taken after the prepared round is dealt with, so the plan milestone does not count time spent
  // before the loop.
  state.loopStartedAtNanoseconds = nowNanoseconds();

  while (true) {
    const bool firstRound = state.roundIdentity->round() == 0;
    // Ends a round that yielded no usable plan. In round 0 the failure goes through the fallback
    // rule with mayFallbackToWrite; in later rounds it is returned as a plain failure with the
    // same code.
    const auto beforePlan = [&](std::string_view code) {
      return firstRound ? fallbackBeforeAuthoritativePlan(input, state.mayFallbackToWrite, code)
                        : VoiceTurnTerminalOutcome::failed(std::string(code));
    };
    if (cancellation.isCancelled()) co_return VoiceTurnTerminalOutcome::cancelled();
    // Recomputed for every round from the one original start, so tool rounds share the turn's
    // budget and do not renew it.
    const VoiceTurnAgentBudgetDecision budget = remainingAgentBudget(input, budgetStart);
    if (budget.kind == VoiceTurnAgentBudgetDecision::Kind::clockRegression) {
      co_return VoiceTurnTerminalOutcome::failed("agent_budget_clock_regression");
    }
    if (budget.kind == VoiceTurnAgentBudgetDecision::Kind::exhausted) {
      co_return firstRound ? fallbackBeforeAuthoritativePlan(input, state.mayFallbackToWrite,
                                                             "agent_response_deadline_exceeded")
                           : VoiceTurnTerminalOutcome::failed("agent_deadline_exceeded");
    }
    std::optional<AgentLoopRequest> request;
    std::string requestFailure;
    try {
      // The remaining milliseconds travel with the request, together with the results of the prior
      // rounds. A constructor that throws leaves request empty, and the code saved in the handler
      // is used just below.
      request.emplace(*state.roundIdentity, budget.milliseconds, state.transcript(), state.context(), state.priorRounds);
    } catch (const AgentLoopProtocolError& error) {
      requestFailure = error.code();
    } catch (const std::exception&) {
      requestFailure = "agent_request_invalid";
    }
    if (!request) co_return beforePlan(requestFailure);
    const std::uint64_t requestedAt = nowNanoseconds();

    const bool generatedWrite = input.writeIntentKind == VoiceTurnWriteIntentKind::generatedArtifact;
    std::optional<int> milestone;
    // Only the first round of a turn that is not a generated write gets a milestone; in other
    // rounds it stays empty.
    if (firstRound && !generatedWrite) {
      const std::uint64_t now = nowNanoseconds();
      // Without this test the unsigned subtraction below would wrap and look like a very long
      // wait.
      if (now < state.loopStartedAtNanoseconds) co_return VoiceTurnTerminalOutcome::failed("agent_budget_clock_regression");
      const std::uint64_t elapsed = now - state.loopStartedAtNanoseconds;
      if (elapsed >= kLatestPlanStartNanoseconds) {
        co_return fallbackBeforeAuthoritativePlan(input, state.mayFallbackToWrite, "agent_response_deadline_exceeded");
      }
      // Rounds up to whole milliseconds. With 1,500,000 ns elapsed, 5,998,500,000 ns remain and
      // the result is 5,999; at the last permitted nanosecond it is 100.
      milestone = static_cast<int>((kPlanMilestoneNanoseconds - elapsed + 999'999) / 1'000'000);
    }

    std::optional<AgentLoopRoundResult> round;
    RoundFailure failure;
    std::exception_ptr error;
    try {
      round = co_await collectRoundBeforeDeadline(cancellation, *request, milestone, !generatedWrite);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const VoiceTurnAgentRoundDeadlineError& deadline) {
        // The accepted plan decides the ending. Once one was accepted, the outcome is fixed and no
        // write fallback can replace it; before that, only a code is set and beforePlan chooses.
        failure.code = deadline.planAccepted() ? "agent_response_deadline_exceeded" : "agent_deadline_exceeded";
        Log::write("authoritative plan 未在交互上限内返回：" + wholeMilliseconds(requestedAt, nowNanoseconds()) + "ms · " +
                   failure.code);
        if (deadline.planAccepted()) failure.outcome = VoiceTurnTerminalOutcome::failed(failure.code);
      } catch (const VoiceTurnAgentAcceptedPlanError& accepted) {
        // Here too a plan had been accepted, so its code becomes the outcome directly, past the
        // fallback rule.
        failure.outcome = VoiceTurnTerminalOutcome::failed(accepted.code());
      } catch (const AgentLoopTransportError& transportError) {
        // Cancellation has to stay a cancellation and not turn into a fallback write. Other
        // transport errors are merged into one code.
        if (transportError.code() == agent_transport_error::cancelled) {
          failure.outcome = VoiceTurnTerminalOutcome::cancelled();
        } else {
          failure.code = "agent_plan_unavailable";
        }
      } catch (const AgentLoopProtocolError& protocolError) {
        failure.code = protocolError.code();
      } catch (...) {
        // Catches cancellation that arrives as some other exception type; this test needs the
        // saved exception_ptr.
        if (isAsyncCancellation(error)) {
          failure.outcome = VoiceTurnTerminalOutcome::cancelled();
        } else {
          failure.code = "agent_plan_unavailable";
        }
      }
      if (failure.outcome) co_return std::move(*failure.outcome);
      co_return beforePlan(failure.code);
    }

    const AgentLoopPlan& plan = round->planEvent.plan;
    if (firstRound) {
      Log::write("authoritative plan 就绪：" + wholeMilliseconds(requestedAt, nowNanoseconds()) + "ms" + " conf=" +
                 twoDecimals(plan.confidence));
    }
    // Checked before confidence, so a generated write with the wrong route fails even when a
    // low-confidence plan would otherwise have led to a fallback write.
    if (generatedWrite && plan.next != AgentLoopNextStep::generatedWriteArtifact) {
      co_return VoiceTurnTerminalOutcome::failed("agent_generated_write_route_invalid");
    }
    // In round 0 a doubtful plan leads straight to fallbackWrite, without consulting
    // mayFallbackToWrite. Later rounds fail.
    if (!sufficient(plan.confidence)) {
      co_return firstRound ? fallbackWrite(input, false, "authoritative_plan_low_confidence")
                           : VoiceTurnTerminalOutcome::failed("agent_plan_low_confidence");
    }
    // Opening or changing a session needs a confident transcript, whereas ending one is allowed on
    // a doubtful one. The plan's own confidence does not make up for the transcript's.
    if (plan.sessionTransition &&
        (plan.outcome == AgentLoopOutcome::converse || plan.outcome == AgentLoopOutcome::record) &&
        plan.sessionTransition->action != AgentLoopSessionAction::end &&
        !isSufficientVoiceTurnConfidence(input.transcriptConfidence)) {
      co_return VoiceTurnTerminalOutcome::failed("session_transition_authority_insufficient");
    }

    const AgentLoopResponseFinalEvent& final = round->final;
    switch (final.status) {
      case AgentLoopFinalStatus::completed:
        co_return completedRound(input, *round, state);
      case AgentLoopFinalStatus::planOnly:
        if (plan.next == AgentLoopNextStep::hostTerminal) {
          co_return co_await hostTerminal(input, plan, cancellation);
        }
        if (plan.next == AgentLoopNextStep::writeArtifact) {
          // The agent only chose the write route; no answer text came with the plan. A verbatim or
          // ambiguous intent therefore uses fallbackWrite, and a generated one has nothing to
          // write and fails.
          switch (input.writeIntentKind) {
            case VoiceTurnWriteIntentKind::fidelityArtifact:
              co_return fallbackWrite(input, false, "intent_lane_verbatim_to_slip");
            case VoiceTurnWriteIntentKind::ambiguous:
              co_return fallbackWrite(input, false, "write_intent_ambiguous");
            case VoiceTurnWriteIntentKind::generatedArtifact:
              co_return VoiceTurnTerminalOutcome::failed("agent_write_kind_mismatch");
          }
        }
        co_return VoiceTurnTerminalOutcome::failed("agent_terminal_matrix_invalid");
      case AgentLoopFinalStatus::requiresTool: {
        std::optional<VoiceTurnTerminalOutcome> ended = co_await toolRound(input, *round, cancellation, state);
        // An empty result means the turn is still open. The continue belongs to the while loop,
        // not the switch, so cancellation and budget are checked again before the next request.
        if (ended) co_return std::move(*ended);
        continue;
      }
    }
    co_return VoiceTurnTerminalOutcome::failed("agent_terminal_matrix_invalid");
  }
}

std::optional<VoiceTurnTerminalOutcome> VoiceTurnOrchestrator::preparedRoundDecision(
    const VoiceTurnOrchestratorInput& input, const VoiceTurnPreparedFirstRound& prepared,
    VoiceTurnRunState& state) const {
  // Read once for all branches. Branches that return fallbackWrite ignore it, so an expired budget
  // does not block them.
  const VoiceTurnAgentBudgetDecision budget = remainingAgentBudget(input, input.budgetStartedAtNanoseconds);
  const bool remains = budget.kind == VoiceTurnAgentBudgetDecision::Kind::remaining;
  const bool generated = input.writeIntentKind == VoiceTurnWriteIntentKind::generatedArtifact;
  // Go on to the authoritative loop with `mayFallBack`, when the budget allows; else fail with `exhausted`.
  const auto continueWith = [&](bool mayFallBack, std::string_view exhausted) -> std::optional<VoiceTurnTerminalOutcome> {
    if (!remains) return budgetFailure(budget, exhausted);
    state.mayFallbackToWrite = mayFallBack;
    return std::nullopt;
  };
  if (std::holds_alternative<VoiceTurnPreparedFirstRound::PlanUnavailable>(prepared.resolution)) {
    // Without a plan, words meant to be written down are kept through fallbackWrite. A generated
    // write still needs the agent, so it goes on to the loop.
    if (!generated) return fallbackWrite(input, false, "shadow_plan_unavailable");
    return continueWith(true, "agent_write_generation_deadline_exceeded");
  }
  if (std::holds_alternative<VoiceTurnPreparedFirstRound::ResponseUnavailable>(prepared.resolution)) {
    // The plan exists but its answer does not, so the loop may try again, with the write fallback
    // switched off.
    return continueWith(false, "agent_response_deadline_exceeded");
  }
  const AgentLoopShadowResult& result = std::get<AgentLoopShadowResult>(prepared.resolution);
  if (!sufficient(result.plan.confidence)) {
    if (!generated) return fallbackWrite(input, false, "shadow_plan_low_confidence");
    return continueWith(true, "agent_write_generation_deadline_exceeded");
  }
  switch (result.plan.disposition) {
    case AgentLoopShadowDisposition::writeCandidate:
      // Only a fidelity write can finish here. Ambiguous and generated intents go on to the
      // authoritative plan and may still fall back.
      if (input.writeIntentKind == VoiceTurnWriteIntentKind::fidelityArtifact) {
        return fallbackWrite(input, false, "shadow_write_candidate");
      }
      return continueWith(true, "agent_write_generation_deadline_exceeded");
    case AgentLoopShadowDisposition::lowRiskDirectResponse: {
      // Comes before the admission tests, so even a finished answer is not delivered once the
      // budget is gone.
      if (!remains) return budgetFailure(budget, "agent_response_deadline_exceeded");
      const AgentLoopContext& context = state.context();
      // A prepared answer is used only when it is short, rests on no evidence or sources, and
      // passes the policy. The limit counts bytes: 170 characters of three bytes each make 510 and
      // fit, 171 make 513 and do not.
      if (result.final && result.final->canonicalText.size() <= kMaximumShadowAnswerBytes &&
          context.evidence().empty() && context.sourceAvailability().empty() &&
          ShadowDirectResponseAdmissionPolicy::permits(state.transcript().text(), result.final->canonicalText,
                                                       result.plan.language)) {
        VoiceTurnResponse response;
        response.canonicalText = result.final->canonicalText;
        response.language = result.plan.language;
        const auto& override = state.turnOverride;
        // Precedence is the spoken override, then the context's surface, then automatic.
        response.requestedSurface = override && override->requestedSurface ? *override->requestedSurface
                                    : context.surfaceOverride()             ? *context.surfaceOverride()
                                                                            : AgentLoopRequestedSurface::automatic;
        if (override) {
          response.responseModeOverride = override->responseMode;
          response.semanticAudioIntent = override->semanticAudioIntent;
          response.voiceProfileOverride = override->voiceProfileID;
        }
        response.outcome = AgentLoopOutcome::answer;
        return VoiceTurnTerminalOutcome{std::move(response)};
      }
      // The answer was not admitted, so the loop produces one; a failure there must not write the
      // question out as text. The budget was already checked above.
      state.mayFallbackToWrite = false;
      return std::nullopt;
    }
    case AgentLoopShadowDisposition::deferAuthoritative:
      return continueWith(true, "agent_deadline_exceeded");
  }
  return continueWith(true, "agent_deadline_exceeded");
}

VoiceTurnTerminalOutcome VoiceTurnOrchestrator::completedRound(const VoiceTurnOrchestratorInput& input,
                                                               const AgentLoopRoundResult& round,
                                                               VoiceTurnRunState& state) const {
  const AgentLoopPlan& plan = round.planEvent.plan;
  const AgentLoopResponseFinalEvent& final = round.final;
  // A completed round needs its text on both routes below, so this is settled before the proof is
  // built.
  if (!final.canonicalText) return VoiceTurnTerminalOutcome::failed("agent_terminal_matrix_invalid");
  std::optional<AgentLoopTerminalReceiptProof> proof;
  try {
    // Built once and then moved into whichever outcome is returned. If it cannot be made, neither
    // a response nor a write is produced.
    proof = AgentLoopTerminalReceiptProof::make(final);
  } catch (const std::exception&) {
    return VoiceTurnTerminalOutcome::failed("agent_terminal_receipt_proof_invalid");
  }
  if (plan.next == AgentLoopNextStep::directResponse) {
    VoiceTurnResponse response;
    if (semanticResponseSession) {
      // The completion may be null. Only a non-null one sets completionHandedOver, which keeps run
      // from revoking speech that belongs to this response.
      response.semanticResponseCompletion = semanticResponseSession->completion(final);
      state.completionHandedOver = response.semanticResponseCompletion != nullptr;
    }
    response.canonicalText = *final.canonicalText;
    response.spokenSummary = final.spokenSummary;
    response.language = plan.language;
    const auto& override = state.turnOverride;
    // Unlike the prepared answer, the alternative to a spoken surface is the one in the plan.
    response.requestedSurface =
        override && override->requestedSurface ? *override->requestedSurface : plan.requestedSurface;
    if (override) {
      response.responseModeOverride = override->responseMode;
      response.semanticAudioIntent = override->semanticAudioIntent;
      response.voiceProfileOverride = override->voiceProfileID;
    }
    response.outcome = plan.outcome;
    response.sessionTransition = plan.sessionTransition;
    response.evidenceRefs = final.evidenceRefs;
    response.sourceAvailability = final.sourceAvailability;
    response.contextSnapshotID = state.contextSnapshotID;
    response.terminalReceiptProof = std::move(proof);
    // An absolute end time on the budget's scale. A negative deadline counts as 0, and widening
    // before the multiplication keeps it in 64 bits: 30,000 ms adds 30,000,000,000 ns.
    response.budgetEndsAtNanoseconds =
        input.budgetStartedAtNanoseconds +
        static_cast<std::uint64_t>(std::max(input.deadlineMilliseconds, 0)) * 1'000'000;
    return VoiceTurnTerminalOutcome{std::move(response)};
  }
  if (plan.next == AgentLoopNextStep::generatedWriteArtifact) {
    const AgentLoopContext& context = state.context();
    // A generated write has to stand alone: a conversation whose ID equals the turn's, ignoring
    // case, with no history, tool calls, session change or host control. Any mismatch fails the
    // turn.
    if (plan.outcome != AgentLoopOutcome::write ||
        input.writeIntentKind != VoiceTurnWriteIntentKind::generatedArtifact ||
        text::lowercased(input.conversationID) != text::lowercased(input.turnID) ||
        !context.conversationHistory().empty() || !round.toolCalls.empty() || plan.sessionTransition ||
        plan.hostControlProposal) {
      return VoiceTurnTerminalOutcome::failed("agent_write_kind_mismatch");
    }
    // These stricter conditions do not fail the turn. Their result is passed to writeArtifact, so
    // the text is still written when, for example, the risk is not low.
    const bool validated = isSufficientVoiceTurnConfidence(input.transcriptConfidence) &&
                           plan.risk.level == AgentLoopRiskLevel::low && state.roundIdentity->round() == 0 &&
                           state.proposalCount == 0 && context.evidence().empty() &&
                           context.sourceAvailability().empty();
    return writeArtifact(*final.canonicalText, input, VoiceTurnWriteIntentKind::generatedArtifact, validated,
                         std::move(proof));
  }
  return VoiceTurnTerminalOutcome::failed("agent_terminal_matrix_invalid");
}

Task<VoiceTurnTerminalOutcome> VoiceTurnOrchestrator::hostTerminal(const VoiceTurnOrchestratorInput& input,
                                                                   const AgentLoopPlan& plan,
                                                                   CancellationToken cancellation) const {
  // Two independent tests follow: the user's words must support the proposal, and transcript
  // confidence must permit it. The agent's plan alone cannot trigger a control.
  if (plan.outcome == AgentLoopOutcome::control) {
    if (!plan.hostControlProposal) co_return VoiceTurnTerminalOutcome::failed("agent_host_terminal_invalid");
    // Backed by the user's own words: the transcript before any override.
    if (!hostControlParser.authorizes(*plan.hostControlProposal, input.authoritativeTranscript.text()) ||
        !authorizesControl(*plan.hostControlProposal, input)) {
      co_return VoiceTurnTerminalOutcome::failed("host_control_not_authorized");
    }
    co_return co_await applyHostControlWithinRemainingBudget(*plan.hostControlProposal, input,
                                                             input.budgetStartedAtNanoseconds, cancellation);
  }
  if (plan.outcome == AgentLoopOutcome::converse || plan.outcome == AgentLoopOutcome::record) {
    // The transition is optional here, so a converse or record outcome can end the turn without a
    // session action.
    co_return VoiceTurnTerminalOutcome{VoiceTurnSessionTransition{plan.outcome, plan.sessionTransition}};
  }
  co_return VoiceTurnTerminalOutcome::failed("agent_host_terminal_invalid");
}

}  // namespace roridud
