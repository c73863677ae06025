#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/model/ProviderEffectAuthorization.hpp"
#include "agents/model/SessionProfile.hpp"
#include "agents/model/SessionProjectReference.hpp"
#include "agents/sessions/AgentSession.hpp"
#include "base/Date.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Task.hpp"
#include "context/ContextHub.hpp"
#include "foundation/PendingInteractionRecord.hpp"
#include "promptreview/PromptTurnValues.hpp"
#include "runtime/conversation/ConversationRuntime.hpp"

namespace roridud {

// The conversation runtime as prompt review drives it: exactly one named binding per dispatch, one interaction
// per answer or approval, every effect under the caller's one-shot authorization.
// Threading: any thread; the runtime serializes on its own queues.
class PromptReviewRuntime {
 public:
  virtual ~PromptReviewRuntime() = default;

  [[nodiscard]] virtual std::string deviceID() const = 0;
  // The runtime's own clock.
  [[nodiscard]] virtual Date now() const = 0;
  // Throws when the record cannot be read or no longer derives.
  [[nodiscard]] virtual PendingInteractionRecord pendingInteraction(
      const StableRuntimeID<ProviderInteractionIDScope>& id) const = 0;
  virtual std::vector<SessionBinding> ingestRegistry(const std::vector<AgentSession>& sessions) = 0;
  virtual Task<RuntimeDispatchReceipt> dispatchAuthorized(SessionBindingID binding, std::string prompt,
                                                          std::shared_ptr<ProviderEffectAuthorization> authorization,
                                                          ProviderEffectScope requiredScope,
                                                          CancellationToken cancellation) = 0;
  // Whether `error`, thrown by `dispatchAuthorized`, is a failed start the runtime has itself reported as its
  // run's end (spoken, on the island). Asked once per error.
  [[nodiscard]] virtual bool reportedStartFailure(const std::exception_ptr& error) = 0;
  virtual Task<RuntimeDispatchReceipt> createAndDispatch(SessionProjectReference project, SessionProfile profile,
                                                         std::string prompt,
                                                         std::shared_ptr<ProviderEffectAuthorization> authorization) = 0;
  virtual Task<void> answerBound(StableRuntimeID<ProviderInteractionIDScope> interactionID, std::string response,
                                 std::shared_ptr<ProviderEffectAuthorization> authorization) = 0;
  virtual Task<void> approveBound(StableRuntimeID<ProviderInteractionIDScope> interactionID,
                                  std::string exactActionDigest,
                                  std::shared_ptr<ProviderEffectAuthorization> authorization) = 0;
};

// `ConversationRuntime` behind the interface. An answer or approval names its interaction by identifier only: the
// flow has already matched the record the review showed, and the runtime claims that record as it now stands.
class ConversationRuntimePromptAdapter final : public PromptReviewRuntime {
 public:
  ConversationRuntimePromptAdapter(std::shared_ptr<ConversationRuntime> runtime, std::string deviceID,
                                   std::function<Date()> now)
      : runtime_(std::move(runtime)), deviceID_(std::move(deviceID)), now_(std::move(now)) {}

  [[nodiscard]] std::string deviceID() const override { return deviceID_; }
  [[nodiscard]] Date now() const override { return now_(); }
  [[nodiscard]] PendingInteractionRecord pendingInteraction(
      const StableRuntimeID<ProviderInteractionIDScope>& id) const override;
  std::vector<SessionBinding> ingestRegistry(const std::vector<AgentSession>& sessions) override {
    return runtime_->ingestRegistry(sessions);
  }
  Task<RuntimeDispatchReceipt> dispatchAuthorized(SessionBindingID binding, std::string prompt,
                                                  std::shared_ptr<ProviderEffectAuthorization> authorization,
                                                  ProviderEffectScope requiredScope,
                                                  CancellationToken cancellation) override;
  [[nodiscard]] bool reportedStartFailure(const std::exception_ptr& error) override {
    return runtime_->reportedStartFailure(error);
  }
  Task<RuntimeDispatchReceipt> createAndDispatch(SessionProjectReference project, SessionProfile profile,
                                                 std::string prompt,
                                                 std::shared_ptr<ProviderEffectAuthorization> authorization) override;
  Task<void> answerBound(StableRuntimeID<ProviderInteractionIDScope> interactionID, std::string response,
                         std::shared_ptr<ProviderEffectAuthorization> authorization) override;
  Task<void> approveBound(StableRuntimeID<ProviderInteractionIDScope> interactionID, std::string exactActionDigest,
                          std::shared_ptr<ProviderEffectAuthorization> authorization) override;

 private:
  std::shared_ptr<ConversationRuntime> runtime_;
  std::string deviceID_;
  std::function<Date()> now_;
};

// What prompt review reads of the composed runtime environment.
struct PromptRuntimeEnvironment {
  std::shared_ptr<PromptReviewRuntime> conversation;
  // Absent: personal context is not searched.
  std::shared_ptr<ContextRetrieving> contextHub;
  // The stored screen hit of an exact reference, or nothing; throws on storage errors. Absent while the screen
  // context repository is not composed, which makes every selected screen context unsendable.
  std::function<std::optional<ContextHit>(const ScreenContextRef&)> resolveScreenHit;
};

}  // namespace roridud
