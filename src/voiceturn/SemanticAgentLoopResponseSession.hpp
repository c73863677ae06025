#pragma once

#include <cstdint>
#include <memory>

#include "agentloop/model/AgentLoopEvents.hpp"
#include "agentloop/model/AgentLoopRequest.hpp"
#include "base/async/Task.hpp"
#include "response/envelope/model/SemanticResponseStreamRevocation.hpp"

namespace roridud {

// Finishes or suppresses the early speech of one answer once the application has sealed it. The run only carries
// it into the outcome; the response pipeline's session makes it.
// Threading: implementations say.
class SemanticResponseCompletionHandle {
 public:
  virtual ~SemanticResponseCompletionHandle() = default;
  virtual void revokeImmediately(SemanticResponseStreamRevocation reason) = 0;
};

// What the voice turn feeds a turn's semantic speech: the round's plan and text pieces as they arrive, so that a
// finished clause can be spoken while the round still runs; the completion of an answer that will be delivered;
// and a revocation when it will not. The response pipeline's session implements it.
// Threading: callable from the turn's task; the run awaits each plan and delta before it reads the next event.
class SemanticAgentLoopResponseSession {
 public:
  virtual ~SemanticAgentLoopResponseSession() = default;
  // The arguments stay alive until the returned task has finished. Never fail.
  [[nodiscard]] virtual Task<void> acceptPlan(const AgentLoopTurnPlanEvent& plan, const AgentLoopRequest& request) = 0;
  [[nodiscard]] virtual Task<void> acceptDelta(const AgentLoopResponseDeltaEvent& delta,
                                               const AgentLoopRequest& request) = 0;
  // The handle for the answer that `final` completes; nothing when there is no early speech to finish.
  [[nodiscard]] virtual std::shared_ptr<SemanticResponseCompletionHandle> completion(
      const AgentLoopResponseFinalEvent& final) = 0;
  virtual void revokeImmediately(SemanticResponseStreamRevocation reason) = 0;
};

}  // namespace roridud
