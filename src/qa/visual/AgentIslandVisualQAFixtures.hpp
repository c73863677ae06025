#pragma once

#include <string>

#include "agents/sessions/AgentSessionRouter.hpp"
#include "base/Date.hpp"
#include "gateway/PromptDraft.hpp"
#include "island/AgentIslandPromptHandoffAuthority.hpp"
#include "promptreview/ContextCapsuleSnapshot.hpp"
#include "runtime/output/RuntimeOutput.hpp"

namespace roridud::AgentIslandVisualQAFixtures {

inline constexpr const char* kHandoffDestination = "Codex \u00b7 Roridud";
inline constexpr const char* kReviewMotionBinding = "visual-review-motion-binding";

// The turn both reviews belong to: one agent turn of generation 1.
[[nodiscard]] TurnReference reviewTurn();

// The prompt review the variants draw, its one Codex session, and the capsules of two of them.
[[nodiscard]] PromptDraft variantDraft();
[[nodiscard]] SessionRoute variantRoute();
[[nodiscard]] ContextCapsuleSnapshot readyCapsule(Date now);
[[nodiscard]] ContextCapsuleSnapshot blockedCapsule(Date now);
[[nodiscard]] AgentIslandPromptHandoffAuthority variantHandoff();

// The prompt review the review motion plays, and what the runtime reports once its run exists.
[[nodiscard]] PromptDraft motionDraft();
[[nodiscard]] SessionRoute motionRoute();
[[nodiscard]] AgentIslandPromptHandoffAuthority motionHandoff();
[[nodiscard]] RuntimeOutput motionOutput(RuntimeOutputKind kind, const SessionBindingID& binding, std::uint64_t origin);

}  // namespace roridud::AgentIslandVisualQAFixtures
