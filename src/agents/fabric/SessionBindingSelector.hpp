#pragma once

#include <optional>
#include <string>
#include <variant>

#include "agents/model/AgentIdentifier.hpp"
#include "agents/model/SessionBinding.hpp"

namespace roridud {

// Which binding a caller means. Every dispatch road names its binding by id; the other forms serve lookups by a
// provider session (on one device or on any) and by a project title.
struct SessionBindingSelector {
  struct Binding {
    SessionBindingID id;
  };
  struct ProviderSessionOnDevice {
    std::string providerID;
    std::string providerSessionID;
    std::string deviceID;
  };
  struct ProviderSession {
    std::string providerID;
    std::string providerSessionID;
  };
  // A title matches ignoring letter case; with no provider id, bindings of every provider match.
  struct Project {
    std::optional<std::string> providerID;
    std::string title;
  };

  std::variant<Binding, ProviderSessionOnDevice, ProviderSession, Project> value;

  [[nodiscard]] static SessionBindingSelector binding(SessionBindingID id) { return {Binding{std::move(id)}}; }
  [[nodiscard]] static SessionBindingSelector providerSessionOnDevice(std::string providerID,
                                                                      std::string providerSessionID,
                                                                      std::string deviceID) {
    return {ProviderSessionOnDevice{std::move(providerID), std::move(providerSessionID), std::move(deviceID)}};
  }
  [[nodiscard]] static SessionBindingSelector providerSession(std::string providerID, std::string providerSessionID) {
    return {ProviderSession{std::move(providerID), std::move(providerSessionID)}};
  }
  [[nodiscard]] static SessionBindingSelector project(std::optional<std::string> providerID, std::string title) {
    return {Project{std::move(providerID), std::move(title)}};
  }

  [[nodiscard]] bool matches(const SessionBinding& binding) const;
};

}  // namespace roridud
