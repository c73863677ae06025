#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/model/AgentIdentifier.hpp"
#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/SpeechAttemptReceipt.hpp"
#include "foundation/SpeechDeliveryState.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// One sentence the system undertook to speak for an agent run, with the evidence of every attempt. Moved from
// state to state only through the speech delivery ledger.
struct SpeechDeliveryRecord {
  static constexpr std::string_view storeTable = "SpeechDelivery";

  StableRuntimeID<SpeechDeliveryIDScope> id;
  OwnerID ownerID;
  // The durable agent event the delivery speaks.
  StableRuntimeID<AgentEventIDScope> eventID;
  AgentRunID runID;
  std::string text;
  SpeechDeliveryState state = SpeechDeliveryState::queued;
  // In the order begun; the last one is the active attempt.
  std::vector<SpeechAttemptReceipt> attempts;
  Date createdAt;
  Date updatedAt;

  [[nodiscard]] json::Value toJson() const;
  // All nine keys are required ("attempts" too, even though an empty list would do).
  [[nodiscard]] static SpeechDeliveryRecord fromJson(const json::Value& value);

  friend bool operator==(const SpeechDeliveryRecord& a, const SpeechDeliveryRecord& b) {
    return a.id == b.id && a.ownerID == b.ownerID && a.eventID == b.eventID && a.runID == b.runID &&
           sameText(a.text, b.text) && a.state == b.state && a.attempts == b.attempts && a.createdAt == b.createdAt &&
           a.updatedAt == b.updatedAt;
  }
};

}  // namespace roridud
