#pragma once

#include <string_view>
#include <utility>

#include "base/Date.hpp"
#include "base/RawValueEnum.hpp"
#include "foundation/OwnerID.hpp"
#include "island/AgentIslandModel.hpp"
#include "island/AgentIslandPresentation.hpp"

namespace roridud {

// The island states a visual QA manifest names; each has one fixed presentation.
enum class AgentIslandCanonicalState { hidden, confirming, working, overview, detail, question, approval, completed, failed, cancelled };

template <>
struct RawValues<AgentIslandCanonicalState> {
  static constexpr std::string_view typeName = "AgentIslandCanonicalState";
  static constexpr std::pair<AgentIslandCanonicalState, std::string_view> entries[] = {
      {AgentIslandCanonicalState::hidden, "hidden"},       {AgentIslandCanonicalState::confirming, "confirming"},
      {AgentIslandCanonicalState::working, "working"},     {AgentIslandCanonicalState::overview, "overview"},
      {AgentIslandCanonicalState::detail, "detail"},       {AgentIslandCanonicalState::question, "question"},
      {AgentIslandCanonicalState::approval, "approval"},   {AgentIslandCanonicalState::completed, "completed"},
      {AgentIslandCanonicalState::failed, "failed"},       {AgentIslandCanonicalState::cancelled, "cancelled"},
  };
};

// The rendering variants every visual QA run draws beside its states, in the order they are drawn.
enum class AgentIslandVisualVariant {
  questionOptions,
  questionFallback,
  approvalFallback,
  uncertainCancellable,
  overviewOverflow,
  notchWorking,
  highContrastWorking,
  reducedMotionWorking,
  questionHover,
  approvalPressed,
  questionFocus,
  reviewReady,
  reviewContext,
  reviewEnriching,
  reviewBlocked,
  reviewHandoff,
};

template <>
struct RawValues<AgentIslandVisualVariant> {
  using V = AgentIslandVisualVariant;
  static constexpr std::string_view typeName = "AgentIslandVisualVariant";
  static constexpr std::pair<V, std::string_view> entries[] = {
      {V::questionOptions, "question-options"},
      {V::questionFallback, "question-fallback"},
      {V::approvalFallback, "approval-fallback"},
      {V::uncertainCancellable, "uncertain-cancellable"},
      {V::overviewOverflow, "overview-overflow"},
      {V::notchWorking, "notch-working"},
      {V::highContrastWorking, "high-contrast-working"},
      {V::reducedMotionWorking, "reduced-motion-working"},
      {V::questionHover, "question-hover"},
      {V::approvalPressed, "approval-pressed"},
      {V::questionFocus, "question-focus"},
      {V::reviewReady, "review-ready"},
      {V::reviewContext, "review-context"},
      {V::reviewEnriching, "review-enriching"},
      {V::reviewBlocked, "review-blocked"},
      {V::reviewHandoff, "review-handoff"},
  };
};

// The island's presentations for visual QA: each is what the island model itself makes of a fixed sequence of
// synthetic runtime outputs fed to a fresh model at a fixed clock, so two builds draw the same island from the
// same facts. Pure; nothing is read from the store, the runtime or the network.
namespace AgentIslandCanonicalFixture {

// "visual-qa-owner", the owner every fixture output carries and every fixture model expects.
[[nodiscard]] const OwnerID& owner();
// 2027-01-15T08:00:00Z: the clock of every fixture model, and the base of the outputs' creation dates.
[[nodiscard]] Date baseDate();
[[nodiscard]] AgentIslandModel::Configuration configuration();

[[nodiscard]] AgentIslandPresentation presentation(AgentIslandCanonicalState state);
[[nodiscard]] AgentIslandPresentation presentation(AgentIslandVisualVariant variant);

}  // namespace AgentIslandCanonicalFixture

}  // namespace roridud
