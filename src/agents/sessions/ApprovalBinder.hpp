#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "agents/model/AgentIdentifier.hpp"
#include "agents/sessions/AgentSession.hpp"
#include "foundation/PendingInteractionRecord.hpp"

namespace roridud {

// Binds a spoken approval ("approve challenge" or "confirm challenge" and the token shown beside the request)
// to exactly one pending approval of the session the utterance was routed to, or to none. It decides nothing
// else: the caller has routed the utterance, compared the session with a fresh load, and checks the bound
// record against what the user saw before it approves. Pure; any thread.
class ApprovalBinder {
 public:
  ApprovalBinder() = delete;

  // The one record the phrase binds; nothing when none or several qualify.
  [[nodiscard]] static std::optional<PendingInteractionRecord> bind(
      std::string_view spoken, const AgentSession& session, const SessionBindingID& bindingID,
      std::span<const PendingInteractionRecord> interactions);
};

}  // namespace roridud
