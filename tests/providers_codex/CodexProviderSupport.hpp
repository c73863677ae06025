/*
 * Builds the values the Codex tests pass to the provider, with ids derived from short names so
 * that separate calls agree. A descriptor becomes a binding through bindingOf, and dispatchOf
 * wraps that binding in a request with its own authorization.
 */
#pragma once

// Sessions, bindings and requests as the session fabric and run supervision hand them to the Codex provider.

#include <memory>
#include <string>

#include "agents/model/ProviderEffectAuthorization.hpp"
#include "agents/model/ProviderRequests.hpp"
#include "agents/model/ProviderSessionDescriptor.hpp"
#include "agents/model/SessionBinding.hpp"
#include "agents/model/SessionProfile.hpp"
#include "agents/model/SessionProjectReference.hpp"
#include "base/Uuid.hpp"
#include "providers/codex/CodexAppServerProvider.hpp"

namespace roridud::testing {

// Each call makes a new authorization with a random id and binds it to one scope, so requests do
// not share one.
inline std::shared_ptr<ProviderEffectAuthorization> authorizationFor(ProviderEffectScope scope) {
  auto authorization = std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1);
  authorization->bind(scope);
  return authorization;
}

// The path is what create expects the thread's answer to confirm exactly.
inline SessionProjectReference projectAt(const std::string& path) {
  return {.projectID = "project-1", .projectTitle = "Project", .devicePath = path};
}

// The device matches the "device-1" the tests give the provider.
inline SessionProfile codexProfile() {
  return {.profileID = "default", .providerID = "codex", .deviceID = "device-1", .environment = {}};
}

// The binding id follows from the session id, "t1" giving "binding-t1", so binding the same
// session twice yields the same id.
inline SessionBinding bindingOf(const ProviderSessionDescriptor& session) {
  return {.id = SessionBindingID("binding-" + session.providerSessionID),
          .providerID = session.providerID,
          .providerSessionID = session.providerSessionID,
          .deviceID = session.deviceID,
          .cwd = session.cwd,
          .projectTitle = session.projectTitle,
          .providerStatus = session.providerStatus,
          .capabilities = {CodexAppServerProvider::capabilityBits},
          .observedAt = session.lastActivity,
          .lastActivity = session.lastActivity};
}

// Run "run-1" gives "task-run-1" and "operation-run-1"; tests that later interrupt or answer the
// run spell out these ids, so changing the prefixes breaks them.
inline ProviderDispatchRequest dispatchOf(const SessionBinding& binding, const std::string& run, std::string prompt) {
  return {.binding = binding,
          .taskID = AgentTaskID("task-" + run),
          .runID = AgentRunID(run),
          .operationID = AgentOperationID("operation-" + run),
          .prompt = std::move(prompt),
          .authorization = authorizationFor(ProviderEffectScope::dispatch)};
}

}  // namespace roridud::testing
