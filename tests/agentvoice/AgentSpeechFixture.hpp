#pragma once

#include <set>

#include "AgentVoiceTestSupport.hpp"
#include "agentvoice/AgentEventSpeech.hpp"
#include "platform/sim/InMemoryPreferences.hpp"
#include "response_delivery/DeliveryFixtures.hpp"

namespace roridud::testing {

// Agent-event speech over a real response delivery coordinator and a real queue in a temporary folder. The
// sealed speech port is a double that takes the binding and records what it would queue; settling without
// speech publishes `deferred` as the speech coordinator does.
struct AgentSpeechFixture {
  AgentSpeechFixture() {
    queue.make();
    ports.ports->onSpeech = [this](const SealedSpeechProjection& projection) {
      // What the sealed speech port does with an agent event: take its binding and queue the announcement.
      if (auto binding = speech.takeBinding(projection.envelope.responseID())) {
        spoken.push_back(*binding);
        spokenTexts.push_back(*projection.text());
      }
    };
    ports.ports->onRetention = [this](const SealedRetentionProjection&) { return retention; };
    queue.onEvent = [this](const DelegatedSpeech& request) { speech.enqueueDelegatedSpeech(request); };
    speech.setMonitor(queue.monitor.get());
  }
  void start() {
    // The queue's settlements reach the board through the application's handler.
    queue.monitor = std::make_unique<AgentVoiceEventMonitor>(
        queue.folder, 10, nullptr,
        [this](const std::string& id, DelegatedDeliveryResolution resolution) {
          queue.settlements.emplace_back(id, resolution);
          speech.delegatedSettlement(id, resolution);
        },
        [this](const DelegatedSpeech& request) {
          queue.handedOff.push_back(request.id);
          speech.enqueueDelegatedSpeech(request);
        },
        AgentVoiceEventMonitor::Dependencies{queue.main, queue.clock});
    speech.setMonitor(queue.monitor.get());
    queue.monitor->start();
  }
  [[nodiscard]] AnnouncementTriage::DeliveryDisposition disposition(const std::string& id) const { return board.board().at(id).delivery; }

  QueueFixture queue;
  InMemoryPreferences preferences;
  AnnouncementTriage board{preferences};
  std::string dominantLanguage = "en";
  SpeechLanguagePolicy languages{[this](std::string_view) { return std::optional<std::string>(dominantLanguage); }};
  RecordingPorts ports;
  std::vector<std::string> slipLog;
  std::shared_ptr<RecordingResultSlip> slip = std::make_shared<RecordingResultSlip>(slipLog);
  ResponseDeliveryCoordinator coordinator{slip, ports.ports, [](std::uint64_t) { return true; }};
  ResponseModeSnapshot mode{ResponseMode::automatic, 1};
  ResponseRetentionReceipt retention = ResponseRetentionReceipt::retained;
  bool synthetic = false;
  std::vector<std::pair<AppState, std::string>> states;
  std::vector<SpeechAnnouncement> settledWithoutSpeech;
  std::vector<AgentEventSpeechBinding> spoken;
  std::vector<std::string> spokenTexts;
  std::set<std::string> confirmedDeliveries;
  AgentEventSpeech speech{AgentEventSpeech::Dependencies{
      coordinator, board, languages, queue.clock, [this] { return mode; },
      [] { return ResponseEnvironment{false, false, true, 1, std::string("route")}; },
      [this](const SpeechAnnouncement& announcement, bool) {
        // The coordinator publishes `deferred` for an announcement settled without speech.
        settledWithoutSpeech.push_back(announcement);
        speech.speechOutcome(announcement.correlationID, SpeechCoordinatorOutcome::deferred);
      },
      [this](AppState state, std::string detail) { states.emplace_back(state, std::move(detail)); },
      [this] { return synthetic; },
      [this](const std::string& id) { return confirmedDeliveries.contains(id); }}};
};


}  // namespace roridud::testing
