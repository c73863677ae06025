#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/CancellationToken.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/Task.hpp"
#include "agentloop/model/AgentLoopPriorRound.hpp"
#include "agentloop/model/JSONValue.hpp"
#include "voiceturn/HostControlParser.hpp"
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
