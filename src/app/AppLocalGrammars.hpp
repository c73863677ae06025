#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agentvoice/AgentEventSpeech.hpp"
#include "agentvoice/AnnouncementTriage.hpp"
#include "localgrammar/LocalReplyGrammars.hpp"
#include "localgrammar/LocalStatusSpeech.hpp"
#include "localgrammar/SpokenCorrectionGrammar.hpp"
#include "platform/sim/InMemoryPreferences.hpp"

namespace roridud {

class RecentDeliveryLog;
class ResponseDeliveryCoordinator;
class SpeechCoordinator;

// The local grammars a committed utterance meets before it becomes an agent round, as this program composes them:
// the agents' progress question answered from the announcement board, and the application's status sentences
// spoken through agent-event speech over the result surfaces' delivery coordinator, and the spoken answers and
// approvals of the agent sessions' waiting interactions once the runtime is composed. The spoken correction
// learns through correction learning's door, and declines while there is none.
// Threading: main executor only.
class AppLocalGrammars {
 public:
  struct Dependencies {
    ResponseDeliveryCoordinator& delivery;
    SpeechCoordinator& speech;
    const SpeechLanguagePolicy& languages;
    Clock& clock;
    const RecentDeliveryLog& deliveries;
    // The response mode store's snapshot and what answers are planned under now.
    std::function<ResponseModeSnapshot()> responseMode;
    std::function<ResponseEnvironment()> environment;
    std::function<bool()> secureInputEnabled;
    std::function<std::optional<TurnReference>()> activeSessionTurn;
    std::function<void(const TurnReference&)> cancelPreparation;
    std::function<void(AppState, std::string detail)> setState;
    std::function<void(std::string_view)> log;
    // Whether the coding agents' runtime recorded this voice report as heard; false on any doubt.
    std::function<bool(const std::string& deliveryID)> deliveryConfirmsSpoken;
    // A word the user corrected by voice becomes a session hot-word of the next dictations.
    std::function<void(const std::string&)> noteSessionCorrectionHotword;
    // The agent sessions' waiting interactions a spoken reply may answer; null while no runtime is composed.
    std::function<PendingInteractionReplies*()> pendingInteractions;
    // Correction learning's door; null while the owner's engine is not open.
    std::function<CorrectionIntegrationController*()> correctionIntegration;
    // The live-performance recorder, which times each status and event speech; may be null.
    SpeechPerformanceRecording* performance = nullptr;
    // The synthetic QA campaign: a spoken correction is refused to it; null outside that process mode.
    UnifiedVoiceTurnSyntheticQA* syntheticQA = nullptr;
    // Where the announcement board keeps its mode ("roridud.announce.mode"), its events and the primary projects
    // across runs; must outlive this object. Null: kept in memory for this run (tests, the QA modes).
    Preferences* preferences = nullptr;
  };

  explicit AppLocalGrammars(Dependencies dependencies);
  AppLocalGrammars(const AppLocalGrammars&) = delete;
  AppLocalGrammars& operator=(const AppLocalGrammars&) = delete;

  [[nodiscard]] UnifiedVoiceTurnLocalGrammars& grammars() { return grammars_; }
  // The sealed speech port speaks an agent event under its binding and settles it when it cannot.
  [[nodiscard]] AgentEventSpeech& agentEvents() { return events_; }
  // The application's own status sentences (prompt review's failures among them).
  [[nodiscard]] LocalStatusSpeech& statusSpeech() { return status_; }
  // Which agent events are spoken: the tray's announce-all toggle switches its mode.
  [[nodiscard]] AnnouncementTriage& announcements() { return board_; }
  // The last progress answer, kept for the tray's tasks section to copy when the agents' outputs said nothing since.
  [[nodiscard]] const std::optional<std::string>& lastAgentStatus() const { return lastAgentStatus_; }

 private:
  // The board's preferences when none were given.
  InMemoryPreferences ownPreferences_;
  AnnouncementTriage board_;
  AgentEventSpeech events_;
  LocalStatusSpeech status_;
  SpokenCorrectionGrammar corrections_;
  AgentProgressAnswer progress_;
  LocalReplyGrammars grammars_;
  std::optional<std::string> lastAgentStatus_;
};

}  // namespace roridud
