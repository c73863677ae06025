#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "agentvoice/AgentEventSpeech.hpp"
#include "agentvoice/ConversationRuntimeReading.hpp"
#include "runtime/output/RuntimeOutput.hpp"
#include "statusmenu/lines/StatusMenuLines.hpp"

namespace roridud {

// Consumes the conversation runtime's outputs: keeps the task lines, the active runs, each binding's waiting
// interactions and the progress speech throttle, sets the state line, and turns what should be heard into a
// sealed envelope for agent-event speech (an output tied to a persisted delivery record also remembers its
// supervised report key, so another agent process's report of the same event is not spoken twice).
// Threading: main thread only (the runtime's observer hops there first).
class RuntimeOutputSpeech {
 public:
  struct Dependencies {
    AgentEventSpeech& speech;
    const SpeechLanguagePolicy& languages;
    Clock& clock;
    // Absent while the runtime environment is not composed.
    std::function<ConversationRuntimeReading*()> runtime;
    std::function<AppState()> currentState;
    std::function<void(AppState, std::string detail)> setState;
    std::function<void()> updateTasksMenu;
    // The waiting interactions of each binding, when another reader (prompt review, spoken replies) keeps the
    // same table; absent: a table of its own. Must outlive this object.
    std::map<std::string, std::set<std::string>>* pendingInteractions = nullptr;
  };

  static constexpr double progressSpeechIntervalSeconds = 30;

  explicit RuntimeOutputSpeech(Dependencies dependencies);

  void handleRuntimeOutput(const RuntimeOutput& output);

  [[nodiscard]] const std::map<std::string, StatusMenuTaskLine>& taskMenuLines() const { return taskMenuLines_; }
  [[nodiscard]] const std::string& lastAgentStatus() const { return lastAgentStatus_; }
  [[nodiscard]] const std::set<std::string>& activeRuntimeRuns() const { return activeRuntimeRuns_; }
  [[nodiscard]] const std::map<std::string, std::set<std::string>>& pendingInteractions() const {
    return pendingInteractions_;
  }
  // Keeps in the binding only the interactions the runtime reads as acknowledged and unexpired; drops the binding
  // when none is left (all of them without a runtime).
  void prunePendingInteractions(const std::string& binding);
  // The state line of the newest approval still waiting in the table, with the challenge to say when the runtime
  // takes it by voice: for when something else took the line over meanwhile (its own announcement, say), since
  // the user reads the challenge there. Nothing when no approval waits.
  [[nodiscard]] std::optional<std::string> waitingApprovalLine() const;

 private:
  struct SpeechChoice {
    SpeechKind kind;
    SpeechQueuePriority priority;
    bool preserveIfInterrupted;
    bool requiredReceipt;
  };

  void updateTaskMenuState(const RuntimeOutput& output);
  // The kind's bookkeeping and state line; the speech it asks for, if any.
  std::optional<SpeechChoice> applyKind(const RuntimeOutput& output);
  void setUnlessSpeaking(AppState state, std::string detail);
  void removeInteraction(const RuntimeOutput& output);
  void endRun(const RuntimeOutput& output);
  [[nodiscard]] std::string approvalLine(const RuntimeOutput& output) const;
  [[nodiscard]] std::string approvalLine(const StableRuntimeID<ProviderInteractionIDScope>& interaction) const;
  // The newest approval still waiting, of `binding` or of any binding.
  [[nodiscard]] std::optional<PendingInteractionRecord> newestWaitingApproval(
      const std::optional<std::string>& binding) const;
  // What is said after an approval's announcement: how to approve it by voice, or that only stopping the run
  // ends the wait. Nothing without a readable record.
  [[nodiscard]] std::optional<std::string> approvalGuidance(const RuntimeOutput& output) const;
  void speak(const RuntimeOutput& output, const SpeechChoice& choice);
  [[nodiscard]] double uptimeSeconds() const;

  AgentEventSpeech& speech_;
  const SpeechLanguagePolicy& languages_;
  Clock& clock_;
  Dependencies dependencies_;
  std::set<std::string> activeRuntimeRuns_;
  std::map<std::string, double> lastProgressSpeechAt_;
  std::map<std::string, std::set<std::string>> ownPendingInteractions_;
  std::map<std::string, std::set<std::string>>& pendingInteractions_;
  std::map<std::string, StatusMenuTaskLine> taskMenuLines_;
  std::string lastAgentStatus_;
  // What `applyKind` asked to be said instead of the output's own text, for the output being handled.
  std::optional<std::string> spokenText_;
};

}  // namespace roridud
