#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Date.hpp"
#include "context/ContextValues.hpp"
#include "gateway/TurnReference.hpp"
#include "promptreview/ContextCapsuleSnapshot.hpp"
#include "screen/ScreenContextRef.hpp"

namespace roridud {

// Why a reviewed prompt's dispatch stopped before its provider effect.
enum class PromptDispatchPreparationError {
  screenContextUnavailable,
  interactionStateChanged,
  creationProposalChanged,
  privacyRevoked,
  taskAuthorityDenied,
};

// The pending interactions of one session binding as the review saw them, one entry each in ascending order.
// An absent snapshot means no comparison is made.
struct PromptInteractionSnapshot {
  std::vector<std::string> entries;
  friend bool operator==(const PromptInteractionSnapshot&, const PromptInteractionSnapshot&) = default;
};

// One screen-context capture bound to a prompt turn. Shared by reference between the coordinator, the turn's
// context and the capture task, so that a capture finishing late updates what the review and the send boundary
// read. The turn is fixed; the rest changes on the main thread.
class PromptScreenContextSlot {
  TurnReference turn_;

 public:
  PromptScreenContextSlot(TurnReference turn, ContextCapsuleSnapshot capsule, bool presentationAllowed = true)
      : turn_(turn), capsule(std::move(capsule)), presentationAllowed(presentationAllowed) {}

  [[nodiscard]] const TurnReference& turn() const noexcept { return turn_; }

  std::optional<ScreenContextRef> reference;
  ContextCapsuleSnapshot capsule;
  bool presentationAllowed;
};

// The context gathered for one prompt turn.
struct PromptTurnContext {
  std::optional<ContextBundle> personalBundle;
  std::shared_ptr<PromptScreenContextSlot> screenSlot;
};

}  // namespace roridud
