#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agents/model/AgentIdentifier.hpp"
#include "agents/model/ProviderDispatchAcknowledgement.hpp"
#include "agents/model/ProviderEffectAuthorization.hpp"
#include "agents/model/ProviderEventEnvelope.hpp"
#include "agents/model/ProviderRequests.hpp"
#include "agents/model/ProviderSessionDescriptor.hpp"
#include "agents/model/SessionProfile.hpp"
#include "agents/model/SessionProjectReference.hpp"
#include "agents/model/SessionProviderCapabilities.hpp"
#include "agents/model/SessionProviderHealth.hpp"
#include "base/async/Task.hpp"

namespace roridud {

// The one contract every coding agent is driven through (the Codex app server, the Claude command line, the
// script provider). A provider is a shared object: the session fabric and run supervision call it from several
// tasks at once (dispatches of different runs, an interrupt during a dispatch, a health query during an answer),
// and it guards its own state; the contract holds no lock.
//
// Rules every provider keeps:
//  - `create`, `dispatch`, `answer` and `approve` first refuse an authorization that is no longer active
//    (`requireActive`), then enter their own effect on it (create, dispatch, answer, approve) before anything
//    leaves the process; an authorization error ends the operation unchanged.
//  - `dispatch` returns only once the provider accepted the prompt, with an acknowledgement that echoes the
//    request's run and operation. `onEvent` may be called before it returns and keeps being called after, until
//    the run ends, from any thread and possibly concurrently: each call carries one event of this request's run.
//  - Failures are `SessionProviderError`, an authorization error or cancellation; `health` never fails.
class SessionProvider {
 public:
  using EventSink = std::function<void(const ProviderEventEnvelope&)>;

  virtual ~SessionProvider() = default;

  // The key the session fabric registers the provider under ("codex", "claude").
  [[nodiscard]] virtual std::string providerID() const = 0;
  // Read when a binding is observed and before an answer (needs `answer`) or an approval (needs `approve`).
  [[nodiscard]] virtual SessionProviderCapabilities capabilities() const = 0;

  // A new provider session for the project under the profile.
  [[nodiscard]] virtual Task<ProviderSessionDescriptor> create(
      SessionProjectReference project, SessionProfile profile,
      std::shared_ptr<ProviderEffectAuthorization> effectAuthorization) = 0;
  [[nodiscard]] virtual Task<ProviderDispatchAcknowledgement> dispatch(ProviderDispatchRequest request,
                                                                       EventSink onEvent) = 0;
  // Answers a pending question with `turn`. A provider that offers no answers keeps this default, which fails
  // with `unsupported` carrying "answer" and touches nothing.
  [[nodiscard]] virtual Task<void> answer(ProviderApprovalRequest request, std::string turn);
  // Gives a pending approval. The default fails with `unsupported` carrying "approve".
  [[nodiscard]] virtual Task<void> approve(ProviderApprovalRequest request);
  // Stops a run; `providerRunID` is the acknowledgement's.
  [[nodiscard]] virtual Task<void> interrupt(AgentRunID runID, std::string providerRunID,
                                             AgentOperationID operationID) = 0;
  // The provider's current health; anything but healthy blocks dispatch.
  [[nodiscard]] virtual Task<SessionProviderHealth> health() = 0;
};

}  // namespace roridud
