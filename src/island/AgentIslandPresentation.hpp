/*
 * Plain values that carry what the island shows from `AgentIslandModel::makePresentation()` to the
 * code that draws it, with the enums they use and the text names of those enums. A presentation
 * pairs a surface with a finer state and adds the run rows, the selected run and the interaction
 * that may be acted on. Nothing here computes or checks anything beyond member-wise equality, so
 * the members have to agree with each other when the value is built.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/model/AgentIdentifier.hpp"
#include "agents/model/ProviderInteractionSchema.hpp"
#include "base/RawValueEnum.hpp"
#include "foundation/PendingInteractionAuthority.hpp"
#include "foundation/ProviderKind.hpp"

namespace roridud {

// Where one run stands as the island shows it. The order is also the order of the activity glyph's tones.
enum class AgentIslandRunPhase { confirming, working, question, approval, completed, failed, cancelled };

// Each entry names its enumerator, so this table does not lean on the declaration order, which the
// glyph's tones do.
template <>
struct RawValues<AgentIslandRunPhase> {
  static constexpr std::string_view typeName = "AgentIslandRunPhase";
  static constexpr std::pair<AgentIslandRunPhase, std::string_view> entries[] = {
      {AgentIslandRunPhase::confirming, "confirming"}, {AgentIslandRunPhase::working, "working"},
      {AgentIslandRunPhase::question, "question"},     {AgentIslandRunPhase::approval, "approval"},
      {AgentIslandRunPhase::completed, "completed"},   {AgentIslandRunPhase::failed, "failed"},
      {AgentIslandRunPhase::cancelled, "cancelled"},
  };
};

// `AgentIslandModel::Navigation` knows only compact, overview and detail. The other two, `hidden`
// and `attention`, cannot be asked for through a navigation value.
enum class AgentIslandSurface { hidden, compact, overview, detail, attention };

template <>
struct RawValues<AgentIslandSurface> {
  static constexpr std::string_view typeName = "AgentIslandSurface";
  static constexpr std::pair<AgentIslandSurface, std::string_view> entries[] = {
      {AgentIslandSurface::hidden, "hidden"},     {AgentIslandSurface::compact, "compact"},
      {AgentIslandSurface::overview, "overview"}, {AgentIslandSurface::detail, "detail"},
      {AgentIslandSurface::attention, "attention"},
  };
};

// The seven run phases plus `hidden`, `overview` and `detail`. The numbering differs from
// `AgentIslandRunPhase`, so the two must be mapped by name and never cast: `question` is 2 there
// and 5 here.
enum class AgentIslandStateKind { hidden, confirming, working, overview, detail, question, approval, completed, failed, cancelled };

template <>
struct RawValues<AgentIslandStateKind> {
  static constexpr std::string_view typeName = "AgentIslandStateKind";
  static constexpr std::pair<AgentIslandStateKind, std::string_view> entries[] = {
      {AgentIslandStateKind::hidden, "hidden"},       {AgentIslandStateKind::confirming, "confirming"},
      {AgentIslandStateKind::working, "working"},     {AgentIslandStateKind::overview, "overview"},
      {AgentIslandStateKind::detail, "detail"},       {AgentIslandStateKind::question, "question"},
      {AgentIslandStateKind::approval, "approval"},   {AgentIslandStateKind::completed, "completed"},
      {AgentIslandStateKind::failed, "failed"},       {AgentIslandStateKind::cancelled, "cancelled"},
  };
};

enum class AgentIslandInteractionResponseMode { freeForm, typedOption, explicitApproval };

template <>
struct RawValues<AgentIslandInteractionResponseMode> {
  static constexpr std::string_view typeName = "AgentIslandInteractionResponseMode";
  static constexpr std::pair<AgentIslandInteractionResponseMode, std::string_view> entries[] = {
      {AgentIslandInteractionResponseMode::freeForm, "freeForm"},
      {AgentIslandInteractionResponseMode::typedOption, "typedOption"},
      {AgentIslandInteractionResponseMode::explicitApproval, "explicitApproval"},
  };
};

// One row of the island's run list.
struct AgentIslandRunSummary {
  AgentRunID runID;
  std::string projectTitle;
  ProviderKind provider = ProviderKind::codex;
  AgentIslandRunPhase phase = AgentIslandRunPhase::confirming;
  // The run has not ended authoritatively, so it can still be stopped.
  bool canCancel = false;
  std::string taskSummary;
  std::string latestSummary;

  friend bool operator==(const AgentIslandRunSummary&, const AgentIslandRunSummary&) = default;
};

// What the island shows; an unchanged value needs no new render.
struct AgentIslandPresentation {
  AgentIslandSurface surface = AgentIslandSurface::hidden;
  AgentIslandStateKind state = AgentIslandStateKind::hidden;
  // Empty on the compact and hidden surfaces.
  std::vector<AgentIslandRunSummary> runs;
  std::optional<AgentRunID> selectedRunID;
  // The whole authority and not just an interaction id, because the coordinator compares an
  // action's authority as a whole with the stored record before it acts.
  std::optional<PendingInteractionAuthority> interactionTarget;
  // Absent when no inline answer is offered.
  std::optional<AgentIslandInteractionResponseMode> interactionResponseMode;
  std::optional<ProviderInteractionSchema> interactionSchema;
  std::optional<std::string> detail;
  // Kept apart from `runs`, whose size says nothing on the compact surface: with three active runs
  // the list there is empty, and only a count can still tell.
  int activeRunCount = 0;
  int visibleRunCount = 0;

  // Relies on the member defaults: surface and state both start as `hidden`, the optionals absent
  // and the counts 0. Changing a default changes this value too.
  [[nodiscard]] static AgentIslandPresentation hidden() { return {}; }

  // Takes in every member, the rows included. A new member joins the comparison by itself, so one
  // that differs on each call, such as a clock reading, would make every presentation count as
  // changed.
  friend bool operator==(const AgentIslandPresentation&, const AgentIslandPresentation&) = default;
};

}  // namespace roridud
