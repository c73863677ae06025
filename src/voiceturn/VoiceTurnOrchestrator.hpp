#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/CancellationToken.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/Task.hpp"
#include "agentloop/model/AgentLoopPriorRound.hpp"
#include "base/JSONValue.hpp"
#include "agentloop/model/AgentLoopEventAccumulator.hpp"
#include "voiceturn/HostControlParser.hpp"
#include "voiceturn/VoiceTurnPreparedFirstRound.hpp"
#include "voiceturn/VoiceTurnAgentBudget.hpp"
#include "voiceturn/VoiceTurnBoundedOperation.hpp"
#include "voiceturn/VoiceTurnOrchestratorInput.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud {

// The interfaces the orchestrator drives, defined by the parts that implement them.
class AgentLoopTransporting;
class AgentLoopShadowTransporting;
class ToolAuthorizationGate;
class AgentToolExecuting;
struct AuthorizedAgentToolCall;
class HostControlApplying;
class SemanticAgentLoopResponseSession;
class MemoryVoiceTurnReviewing;
struct VoiceTurnRunState;

// A round's deadline, or its plan milestone, passed first; `planAccepted` says whether a plan event had arrived.
class VoiceTurnAgentRoundDeadlineError : public std::exception {
 public:
  explicit VoiceTurnAgentRoundDeadlineError(bool planAccepted) : planAccepted_(planAccepted) {}
  [[nodiscard]] bool planAccepted() const noexcept { return planAccepted_; }
  [[nodiscard]] const char* what() const noexcept override { return "voice turn round deadline"; }

 private:
  bool planAccepted_;
};

// A round failed after its plan had arrived.
class VoiceTurnAgentAcceptedPlanError : public std::exception {
 public:
  explicit VoiceTurnAgentAcceptedPlanError(std::string code) : code_(std::move(code)) {}
  [[nodiscard]] const std::string& code() const noexcept { return code_; }
  [[nodiscard]] const char* what() const noexcept override { return code_.c_str(); }

 private:
  std::string code_;
};

// How far one round has come, shared by its consumer, the milestone check and the deadline mapping.
// Threading: any thread; `lock_` guards both flags.
class VoiceTurnAgentRoundProgress {
 public:
  // A plan event arrived (before it is validated).
  void observePlan() {
    std::lock_guard lock(lock_);
    planObserved_ = true;
  }
  void acceptPlan() {
    std::lock_guard lock(lock_);
    planObserved_ = true;
    validatedPlanAccepted_ = true;
  }
  [[nodiscard]] bool planObserved() const {
    std::lock_guard lock(lock_);
    return planObserved_;
  }
  [[nodiscard]] bool validatedPlanAccepted() const {
    std::lock_guard lock(lock_);
    return validatedPlanAccepted_;
  }

 private:
  mutable std::mutex lock_;
  bool planObserved_ = false;
  bool validatedPlanAccepted_ = false;
};

// Every way a round's consumer can end, as a value.
struct VoiceTurnAgentRoundAttempt {
  enum class Kind : std::uint8_t { result, acceptedPlanFailure, protocolFailure, cancelled, transportCancelled, unavailable };
  Kind kind = Kind::unavailable;
  std::optional<AgentLoopRoundResult> result;
  // For the two failures.
  std::string code;
};

// Takes one committed utterance to exactly one terminal outcome. It holds its dependencies and no other state;
// the application builds one per turn.
// Threading: a value; its dependencies say how they may be used. Bounded steps run their work and timers on
// `executor` under `clock`.
struct VoiceTurnOrchestrator {
  std::shared_ptr<AgentLoopTransporting> transport;
  // Carries the speculative first round; the run itself does not use it.
  std::shared_ptr<AgentLoopShadowTransporting> shadowTransport;
  std::shared_ptr<ToolAuthorizationGate> authorizationGate;
  std::shared_ptr<AgentToolExecuting> toolExecutor;
  // Binds a memory proposal to the transcript; without it no memory proposal ends in a review.
  std::shared_ptr<const MemoryVoiceTurnReviewing> memoryReview;
  HostControlParser hostControlParser;
  std::shared_ptr<HostControlApplying> hostControlExecutor;
  // Absent when the turn has no semantic speech.
  std::shared_ptr<SemanticAgentLoopResponseSession> semanticResponseSession;
  VoiceTurnAgentBudgetPolicy agentBudgetPolicy;
  // Where bounded steps run and what times them.
  Clock* clock = nullptr;
  Executor* executor = nullptr;
  // The agent budget's clock, callable from any thread; by default `clock`'s uptime in nanoseconds.
  std::function<std::uint64_t()> monotonicNowNanoseconds;

  // ---- The run ----

  // One committed, authoritative utterance to exactly one outcome; never fails. `cancellation` stands for the
  // task that runs the turn. The orchestrator must outlive the returned task.
  [[nodiscard]] Task<VoiceTurnTerminalOutcome> run(VoiceTurnOrchestratorInput input,
                                                   std::optional<VoiceTurnPreparedFirstRound> preparedFirstRound,
                                                   CancellationToken cancellation) const;

  // Whether a host control may take effect on this transcript: with a confident transcript anything the parser
  // admits; without one only controls that make the system quieter.
  [[nodiscard]] static bool authorizesControl(const HostControlProposal& proposal, const VoiceTurnOrchestratorInput& input);

  // Applies one admitted host control within what is left of the turn's budget.
  [[nodiscard]] Task<VoiceTurnTerminalOutcome> applyHostControlWithinRemainingBudget(
      HostControlProposal proposal, VoiceTurnOrchestratorInput input, std::uint64_t startedAtNanoseconds,
      CancellationToken cancellation) const;

  // One agent-loop round under the request's deadline and, when given, a plan milestone (milliseconds from now).
  // Throws VoiceTurnAgentRoundDeadlineError, VoiceTurnAgentAcceptedPlanError, AgentLoopProtocolError,
  // AgentLoopTransportError ("agent_transport_cancelled" or "agent_plan_unavailable") or the kit's cancellation.
  [[nodiscard]] Task<AgentLoopRoundResult> collectRoundBeforeDeadline(CancellationToken caller, AgentLoopRequest request,
                                                                      std::optional<int> initialPlanDeadlineMilliseconds,
                                                                      bool permitsSemanticProjection) const;

  // The run's steps (VoiceTurnRun.cpp, VoiceTurnToolRound.cpp); `state` is the calling run's.
  [[nodiscard]] Task<VoiceTurnTerminalOutcome> runSteps(const VoiceTurnOrchestratorInput& input,
                                                        std::optional<VoiceTurnPreparedFirstRound> prepared,
                                                        CancellationToken cancellation, VoiceTurnRunState& state) const;
  // The outcome a matching prepared round decides, or nothing to go on to the authoritative loop.
  [[nodiscard]] std::optional<VoiceTurnTerminalOutcome> preparedRoundDecision(const VoiceTurnOrchestratorInput& input,
                                                                             const VoiceTurnPreparedFirstRound& prepared,
                                                                             VoiceTurnRunState& state) const;
  [[nodiscard]] VoiceTurnTerminalOutcome completedRound(const VoiceTurnOrchestratorInput& input,
                                                        const AgentLoopRoundResult& round, VoiceTurnRunState& state) const;
  [[nodiscard]] Task<VoiceTurnTerminalOutcome> hostTerminal(const VoiceTurnOrchestratorInput& input,
                                                            const AgentLoopPlan& plan, CancellationToken cancellation) const;
  // A round that asked for tools: its outcome when the turn ends there, nothing when the next round follows.
  [[nodiscard]] Task<std::optional<VoiceTurnTerminalOutcome>> toolRound(const VoiceTurnOrchestratorInput& input,
                                                                        const AgentLoopRoundResult& round,
                                                                        CancellationToken cancellation,
                                                                        VoiceTurnRunState& state) const;

  // The monotonic reading every budget and milestone of the turn uses.
  [[nodiscard]] std::uint64_t nowNanoseconds() const;

  // ---- The speculative first round ----

  // Sends `request` (round 0, deadline capped by what is left of the budget that started at
  // `budgetStartedAtNanoseconds`, or now) as a shadow round and collects it before its deadline and a plan
  // milestone 6 s after the budget start. Never fails: every problem yields no round, or a round whose plan or
  // response is unavailable. `onValidatedDirectPlan` is called from the round's task, once for each direct-answer
  // plan it receives, and must be safe on any thread.
  [[nodiscard]] Task<std::optional<VoiceTurnPreparedFirstRound>> prepareFirstRound(
      AgentLoopShadowRequest request, std::optional<std::uint64_t> budgetStartedAtNanoseconds,
      std::function<void()> onValidatedDirectPlan, CancellationToken cancellation) const;

  // ---- The turn budget and bounded steps ----

  // What the agent budget has left for the next step, from one reading of `monotonicNowNanoseconds`.
  [[nodiscard]] VoiceTurnAgentBudgetDecision remainingAgentBudget(const VoiceTurnOrchestratorInput& input,
                                                                  std::uint64_t startedAtNanoseconds) const;

  // The bounded operation runner on this orchestrator's clock and executor; `caller` is the turn's cancellation.
  template <class T>
  [[nodiscard]] Task<VoiceTurnBoundedOperationOutcome<T>> runBoundedOperation(
      CancellationToken caller, int deadlineMilliseconds, std::optional<int> milestoneDeadlineMilliseconds,
      std::function<bool()> milestoneSatisfied, UniqueFunction<Task<T>(CancellationToken)> operation) const {
    return runVoiceTurnBoundedOperation<T>(VoiceTurnBoundedOperationEnvironment{*clock, *executor}, std::move(caller),
                                           deadlineMilliseconds, milestoneDeadlineMilliseconds,
                                           std::move(milestoneSatisfied), std::move(operation));
  }

  // ---- Writes (used by the run) ----

  // The user's own words as a write, when the agent did not (or may not) produce one: into the focused target
  // only when the caller permits it and the transcript, the write intent and the authority all hold; else onto
  // the result slip with a logged reason. A turn that asked for generated text fails instead.
  [[nodiscard]] VoiceTurnTerminalOutcome fallbackWrite(const VoiceTurnOrchestratorInput& input,
                                                       bool permitsValidatedTarget, std::string_view reason) const;

  // A failure before the first authoritative plan: still a fallback write when allowed, else `failed`.
  [[nodiscard]] VoiceTurnTerminalOutcome fallbackBeforeAuthoritativePlan(const VoiceTurnOrchestratorInput& input,
                                                                         bool mayFallbackToWrite,
                                                                         std::string_view failureCode) const;

  // Agent-generated text as a write: refused ("agent_write_artifact_invalid") when it is blank, unsafe, too long, a
  // repetition of the transcript, of another kind than required, or (for a generated artifact) not distinct from
  // the command or not bound by a self-consistent proof of exactly this text without a spoken summary. It reaches
  // the focused target only when the plan validated it and the authority is usable.
  [[nodiscard]] VoiceTurnTerminalOutcome writeArtifact(std::string_view text, const VoiceTurnOrchestratorInput& input,
                                                       VoiceTurnWriteIntentKind requiredKind,
                                                       bool mayUseValidatedTarget,
                                                       std::optional<AgentLoopTerminalReceiptProof> terminalReceiptProof) const;

  // ---- Tool execution ----

  // The output that stands for a failed or malformed context search (the production executor's
  // `emptyContextSnapshot` is the same constant).
  [[nodiscard]] static const JSONValue& emptyContextSearchOutput();

  // Runs every call at once as a child task of its own on the calling task's executor and waits for all of them;
  // one (index, result) per call, sorted by index. A failure becomes an `error` result; a cancelled call, or
  // one whose result cannot be built, an absent one. `cancellation` stands for the calling task.
  [[nodiscard]] static Task<std::vector<std::pair<int, std::optional<AgentLoopToolResult>>>> executeInParallel(
      std::vector<std::pair<int, AuthorizedAgentToolCall>> calls, std::shared_ptr<AgentToolExecuting> toolExecutor,
      CancellationToken cancellation);

  // The authority token when it belongs to this turn (lower-case turn identifier, generation, privacy epoch).
  [[nodiscard]] static std::optional<VoiceTurnWriteAuthorityToken> usableWriteAuthority(
      const VoiceTurnOrchestratorInput& input);
};

// A transcript or plan confidence is sufficient when present, finite and at least 0.75.
[[nodiscard]] bool isSufficientVoiceTurnConfidence(std::optional<double> confidence);

}  // namespace roridud
