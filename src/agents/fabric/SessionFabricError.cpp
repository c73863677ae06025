#include "agents/fabric/SessionFabricError.hpp"

#include <utility>

namespace roridud {

namespace {

std::string describeFabricError(SessionFabricError::Case kind, const std::string& providerID,
                                const std::string& capability) {
  using Case = SessionFabricError::Case;
  switch (kind) {
    case Case::providerNotRegistered:
      return "Provider " + providerID + " is not registered.";
    case Case::providerCapabilityMissing:
      return "Provider " + providerID + " does not support " + capability + ".";
    case Case::ambiguous:
      return "More than one exact session binding matched.";
    case Case::staleBinding:
      return "The session binding registry observation is stale.";
    case Case::unhealthyBinding:
      return "The exact provider binding is not healthy.";
    case Case::invalidWorkingDirectory:
      return "The exact provider working directory is unavailable on this device.";
    case Case::bindingNotFound:
      return "No exact session binding matched.";
    case Case::invalidProjectDirectory:
      return "The requested project directory is not an absolute existing directory on this device.";
    case Case::providerIdentityMismatch:
      return "The provider returned a different session identity.";
  }
  return {};
}

}  // namespace

SessionFabricError::SessionFabricError(Case kind, std::string providerID, std::string capability,
                                       std::vector<SessionBindingID> bindingIDs)
    : kind_(kind),
      providerID_(std::move(providerID)),
      capability_(std::move(capability)),
      bindingIDs_(std::move(bindingIDs)),
      description_(describeFabricError(kind_, providerID_, capability_)) {}

SessionFabricError SessionFabricError::providerNotRegistered(std::string providerID) {
  return {Case::providerNotRegistered, std::move(providerID), {}, {}};
}
SessionFabricError SessionFabricError::providerCapabilityMissing(std::string providerID, std::string capability) {
  return {Case::providerCapabilityMissing, std::move(providerID), std::move(capability), {}};
}
SessionFabricError SessionFabricError::ambiguous(std::vector<SessionBindingID> sortedBindingIDs) {
  return {Case::ambiguous, {}, {}, std::move(sortedBindingIDs)};
}
SessionFabricError SessionFabricError::staleBinding(SessionBindingID bindingID) {
  return {Case::staleBinding, {}, {}, {std::move(bindingID)}};
}
SessionFabricError SessionFabricError::unhealthyBinding(SessionBindingID bindingID) {
  return {Case::unhealthyBinding, {}, {}, {std::move(bindingID)}};
}
SessionFabricError SessionFabricError::invalidWorkingDirectory(SessionBindingID bindingID) {
  return {Case::invalidWorkingDirectory, {}, {}, {std::move(bindingID)}};
}
SessionFabricError SessionFabricError::bindingNotFound() { return {Case::bindingNotFound, {}, {}, {}}; }
SessionFabricError SessionFabricError::invalidProjectDirectory() {
  return {Case::invalidProjectDirectory, {}, {}, {}};
}
SessionFabricError SessionFabricError::providerIdentityMismatch() {
  return {Case::providerIdentityMismatch, {}, {}, {}};
}

}  // namespace roridud
