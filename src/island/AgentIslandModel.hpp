#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/model/AgentIdentifier.hpp"
#include "agents/model/ProviderInteractionSchema.hpp"
#include "base/Date.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/PendingInteractionAuthority.hpp"
#include "foundation/ProviderKind.hpp"
#include "foundation/StableRuntimeID.hpp"
#include "island/AgentIslandPresentation.hpp"
#include "runtime/output/RuntimeOutput.hpp"

namespace roridud {

enum class AgentIslandConsumeResult {
  applied,
  duplicate,
  ignored,
  retiredRun,
  ownerMismatch,
  inconsistentIdentity,
  rejected,
  alreadyTerminal,
  missingInteractionAuthority,
};

// The value behind the Agent Island: the runs it knows, folded from the conversation runtime's outputs, what the
// user asked to see, and the run that claims attention. It owns no clock, thread or window: the controller feeds
// it outputs and clock values on the main thread and renders `makePresentation()`. A refused output is a result,
// never an error, and leaves the runs as they were.
struct AgentIslandModel {
  struct Configuration {
    // Seconds an ended run stays once it is on screen.
    double terminalDwell = 6.0;
    int projectTitleCharacterLimit = 40;
    int expandedDetailCharacterLimit = 180;

    friend bool operator==(const Configuration&, const Configuration&) = default;
  };

  struct Navigation {
    enum class Kind { detail, compact, overview };
    Kind kind = Kind::compact;
    // Only for `detail`.
    std::optional<AgentRunID> runID;

    [[nodiscard]] static Navigation compact() { return {Kind::compact, std::nullopt}; }
    [[nodiscard]] static Navigation overview() { return {Kind::overview, std::nullopt}; }
    [[nodiscard]] static Navigation detail(AgentRunID run) { return {Kind::detail, std::move(run)}; }

    friend bool operator==(const Navigation&, const Navigation&) = default;
  };

  struct RunIdentity {
    OwnerID ownerID;
    StableRuntimeID<VoiceConversationIDScope> conversationID;
    StableRuntimeID<VoiceTurnIDScope> turnID;
    AgentTaskID taskID;
    AgentRunID runID;
    std::uint64_t generation = 0;
    SessionBindingID bindingID;
    ProviderKind provider = ProviderKind::codex;

    // All eight fields equal the output's fields of the same names.
    [[nodiscard]] bool matches(const RuntimeOutput& output) const;

    friend bool operator==(const RunIdentity&, const RunIdentity&) = default;
  };

  struct RunState {
    RunIdentity identity;
    std::string projectTitle;
    std::string taskSummary;
    AgentIslandRunPhase phase = AgentIslandRunPhase::confirming;
    std::optional<PendingInteractionAuthority> interactionAuthority;
    // Only when the interaction may be answered inline.
    std::optional<ProviderInteractionSchema> interactionSchema;
    std::string detail;
    RuntimeOutputKind lastRuntimeKind = RuntimeOutputKind::confirming;
    // 0 means unknown.
    std::uint64_t lastOriginNanoseconds = 0;
    Date lastCreatedAt;
    // Oldest first, at most `recentOutputIDLimit`.
    std::vector<std::string> recentOutputIDs;
    std::uint64_t revision = 0;
    // Ended through an authoritative final output; never changes again.
    bool isAuthoritativeTerminal = false;
    std::optional<Date> terminalDeadline;
    // An uncertain run's stop was asked: the stop that releases its frozen session is no longer offered.
    bool releaseAsked = false;

    friend bool operator==(const RunState&, const RunState&) = default;
  };

  static constexpr std::string_view summaryPlaceholder = "Reviewed Agent Prompt";
  // Follows an uncertain run's detail.
  static constexpr std::string_view releaseHint = " · Stop run releases this session for the next task";
  static constexpr std::string_view untitledProject = "Agent task";
  static constexpr std::size_t recentOutputIDLimit = 16;
  static constexpr std::size_t terminalRunLimit = 128;
  static constexpr std::size_t runLimit = 1024;
  static constexpr std::size_t retiredRunIDLimit = 4096;

  explicit AgentIslandModel(Configuration configuration, std::optional<OwnerID> expectedOwnerID = std::nullopt)
      : configuration(configuration), expectedOwnerID(std::move(expectedOwnerID)) {}

  Configuration configuration;
  // Pinned to the first run's owner when absent at construction; never cleared.
  std::optional<OwnerID> expectedOwnerID;
  std::unordered_map<AgentRunID, RunState> runs;
  // Oldest first; outputs for these runs are refused.
  std::vector<AgentRunID> retiredRunIDs;
  Navigation navigation;
  std::optional<Navigation> navigationBeforeAttention;
  std::optional<AgentRunID> automaticSelection;
  // The run last chosen at each attention priority.
  std::map<int, AgentRunID> stableAttentionSelections;
  // +1 per applied output, saturating.
  std::uint64_t revision = 0;
  std::optional<Date> lastClockDate;

  // --- Runtime outputs -----------------------------------------------------------------------------------------

  AgentIslandConsumeResult consume(const RuntimeOutput& output, Date now);

  [[nodiscard]] static std::optional<AgentIslandRunPhase> phase(const RuntimeOutput& output);
  [[nodiscard]] static bool canTransition(AgentIslandRunPhase from, RuntimeOutputKind lastRuntimeKind,
                                          AgentIslandRunPhase to, RuntimeOutputKind runtimeKind);
  [[nodiscard]] static bool hasConsistentInteractionAuthority(const RuntimeOutput& output);
  [[nodiscard]] static std::optional<ProviderInteractionSchema> interactionSchema(const RuntimeOutput& output);
  [[nodiscard]] std::string safeDetail(const RuntimeOutput& output) const;
  static void appendRecentOutputID(const std::string& id, RunState& run);

  // --- Presentation and navigation -----------------------------------------------------------------------------

  [[nodiscard]] AgentIslandPresentation makePresentation() const;
  [[nodiscard]] std::vector<AgentIslandRunSummary> orderedRunSummaries() const;
  [[nodiscard]] int activeRunCount() const;
  bool showOverview();
  void collapse();
  bool showDetail(const AgentRunID& runID);
  // Only an authoritatively ended run can be dismissed.
  bool dismiss(const AgentRunID& runID);
  // The island asked to stop `runID`: an uncertain run's stop, which releases its frozen session, is offered once,
  // and the run then leaves the island after its dwell like any ended run. False when nothing changed.
  bool noteStopAsked(const AgentRunID& runID, Date now);
  // Whether the run ended uncertain and still offers the stop that releases its session.
  [[nodiscard]] static bool offersRelease(const RunState& run);

  // --- Clock and retention -------------------------------------------------------------------------------------

  void tick(Date now);
  [[nodiscard]] int retainedTerminalRunCountForTesting() const;

  friend bool operator==(const AgentIslandModel&, const AgentIslandModel&) = default;

 private:
  [[nodiscard]] RunState newRun(const RuntimeOutput& output, AgentIslandRunPhase phase) const;
  void applyKind(const RuntimeOutput& output, AgentIslandRunPhase phase, RunState& run) const;
  void refreshAutomaticSelection();
  [[nodiscard]] const RunState* newestActiveRun() const;
  // The run `makePresentation()` is about, without building the presentation.
  [[nodiscard]] std::optional<AgentRunID> visibleRunID() const;
  void validateNavigation();
  void restoreNavigationWhenAttentionEnded();
  void armVisibleTerminal(Date now);
  void retire(const AgentRunID& runID);
  void enforceRetentionLimits(const AgentRunID& protecting);
  [[nodiscard]] Date navigationClock() const;
  [[nodiscard]] std::optional<std::string> sanitizedSummary(const std::optional<std::string>& summary) const;
};

// Attention priority of a phase: approval 500, question 400, failed 300, completed 200, cancelled 100, working
// 20, confirming 10.
[[nodiscard]] int attentionPriority(AgentIslandRunPhase phase);

}  // namespace roridud
