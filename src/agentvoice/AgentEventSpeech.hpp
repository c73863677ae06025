#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents/model/AgentIdentifier.hpp"
#include "agentvoice/AgentVoiceEventMonitor.hpp"
#include "agentvoice/AnnouncementTriage.hpp"
#include "agentvoice/DelegatedSpeech.hpp"
#include "base/async/Clock.hpp"
#include "foundation/SpeechDeliveryRecord.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/envelope/model/AgentEventResponseProjection.hpp"
#include "response/envelope/model/ReplyPolicyEngine.hpp"
#include "shell/AppState.hpp"
#include "speech/model/SpeechKind.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"
#include "speechout/SpeechAnnouncement.hpp"
#include "speechout/SpeechOutputPorts.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {

// What the sealed speech port needs to speak an agent event: the identifiers the outcome is reported under and
// how the announcement queues.
struct AgentEventSpeechBinding {
  std::string correlationID;
  std::optional<AgentRunID> runID;
  SpeechKind kind = SpeechKind::progress;
  SpeechQueuePriority priority = SpeechQueuePriority::routineProgress;
  std::optional<SpeechDeliveryRecord> delivery;
  bool preserveIfInterrupted = false;
  bool deliveryAlreadyPersisted = false;
};

// The last stage of every spoken agent event (the system's own runtime outputs, requests of other agent
// processes, local status sentences): the sealed event is planned under the current response mode and handed to
// the response delivery coordinator like any answer, and an event that will not be spoken is settled without
// speech, so that its correlation identifier always gets an outcome. It also decides what a delegated request
// becomes (board only, held while the same event is being spoken, or speech) and settles the queue's claim and
// the board from each outcome.
// Threading: main thread only; the coordinator's ports run synchronously inside `deliver`.
class AgentEventSpeech {
 public:
  struct Dependencies {
    ResponseDeliveryCoordinator& delivery;
    AnnouncementTriage& board;
    const SpeechLanguagePolicy& languages;
    Clock& clock;
    // The response mode store's snapshot, read under its lock.
    std::function<ResponseModeSnapshot()> responseMode;
    // Locked screen or sleep, secure input now, and the route monitor's snapshot.
    std::function<ResponseEnvironment()> environment;
    // The speech coordinator's settlement without speech.
    std::function<void(const SpeechAnnouncement&, bool visiblyDelivered)> settleWithoutSpeech;
    std::function<void(AppState, std::string detail)> setState;
    // Whether a synthetic QA campaign is loaded.
    std::function<bool()> syntheticQALoaded;
    // Whether the persisted speech delivery record of this id is now `spoken`; false on any doubt.
    std::function<bool(const std::string& deliveryID)> deliveryConfirmsSpoken;
    // The live-performance recorder, which times each event's speech to its first played sample; may be null.
    SpeechPerformanceRecording* performance = nullptr;
  };
  struct SupervisedReport {
    std::string dedupKey;
    std::string deliveryID;
  };

  static constexpr double supervisedReportMemorySeconds = 900;
  static constexpr double lateEventSeconds = 600;

  explicit AgentEventSpeech(Dependencies dependencies);

  // Starts the latency sample of an event spoken under `correlationID`, from `startNanoseconds` (the uptime
  // clock) to its first played sample; `semantic` is false for a recovery replay.
  void registerEventSample(const std::string& correlationID, std::uint64_t startNanoseconds, bool semantic);
  AgentEventSpeech(const AgentEventSpeech&) = delete;
  AgentEventSpeech& operator=(const AgentEventSpeech&) = delete;

  // The delegated speech queue whose claims the requests come from; set once it exists.
  void setMonitor(AgentVoiceEventMonitor* monitor) { monitor_ = monitor; }

  void deliverAgentEventResponse(const AgentEventResponseProjection& projection, const AgentEventSpeechBinding& binding);
  void settleAgentEventWithoutSpeech(const AgentEventSpeechBinding& binding, const ResponseEnvelope& envelope,
                                     bool visiblyDelivered);
  // The same for an event that never became an envelope, spoken (had it been) in `language`.
  void settleBindingWithoutSpeech(const AgentEventSpeechBinding& binding, std::optional<std::string> language,
                                  bool visiblyDelivered);
  // The sealed speech port takes the binding of the envelope it is about to speak (or settle).
  [[nodiscard]] std::optional<AgentEventSpeechBinding> takeBinding(const std::string& responseID);

  // The queue's event handler.
  void enqueueDelegatedSpeech(const DelegatedSpeech& request);
  // The queue's settlement handler: the board follows what the queue settled without speech.
  void delegatedSettlement(const std::string& eventID, DelegatedDeliveryResolution resolution);
  // The speech coordinator's outcome of one correlation identifier.
  void speechOutcome(const std::string& correlationID, SpeechCoordinatorOutcome outcome);
  void settlePendingDelegatedHook(const std::string& dedupKey, DelegatedDeliveryResolution resolution);

  // A runtime output in flight to its supervised report (written by runtime output handling).
  void notePendingSupervisedReport(const std::string& correlationID, SupervisedReport report);
  // Entries older than 900 s go once more than 64 are kept.
  void pruneRecentSupervisedReports();

  [[nodiscard]] static std::optional<std::string> supervisedReportKey(std::string_view provider,
                                                                      const std::optional<std::string>& sessionIdentity,
                                                                      const std::optional<std::string>& eventIdentity,
                                                                      const std::optional<std::string>& runIdentity);
  [[nodiscard]] static SpeechKind delegatedSpeechKind(std::string_view kind);

  [[nodiscard]] const std::map<std::string, AgentEventSpeechBinding>& pendingBindings() const { return bindings_; }
  [[nodiscard]] const std::map<std::string, DelegatedSpeech>& pendingDelegatedHooks() const { return heldHooks_; }
  [[nodiscard]] const std::map<std::string, double>& recentSupervisedReports() const { return recentReports_; }
  std::map<std::string, double>& recentSupervisedReports() { return recentReports_; }
  [[nodiscard]] const std::map<std::string, SupervisedReport>& pendingSupervisedReports() const {
    return pendingReports_;
  }

 private:
  // Records the request on the board; the classification the board makes of it.
  AnnouncementTriage::Decision record(const DelegatedSpeech& request, SpeechKind kind, const std::string& spokenText);
  void settleVisibly(const DelegatedSpeech& request);
  void settleClaimOf(const std::string& eventID, DelegatedDeliveryResolution resolution);
  void speak(const DelegatedSpeech& request, SpeechKind kind, const std::string& spokenText,
             SpeechQueuePriority priority, bool preserveIfInterrupted);
  [[nodiscard]] double now() const { return clock_.wallNow().unixSeconds(); }

  ResponseDeliveryCoordinator& delivery_;
  AnnouncementTriage& board_;
  const SpeechLanguagePolicy& languages_;
  Clock& clock_;
  Dependencies dependencies_;
  AgentVoiceEventMonitor* monitor_ = nullptr;
  std::map<std::string, AgentEventSpeechBinding> bindings_;
  std::map<std::string, DelegatedSpeech> heldHooks_;
  std::map<std::string, double> recentReports_;
  std::map<std::string, SupervisedReport> pendingReports_;
  // Ids of delegated requests whose speech is with the coordinator.
  std::set<std::string> delegatedInFlight_;
};

}  // namespace roridud
