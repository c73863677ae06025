#pragma once

#include <functional>
#include <string>

#include "agentvoice/AgentEventSpeech.hpp"
#include "base/async/SystemClock.hpp"
#include "speechout/SpeechCoordinator.hpp"
#include "platform/Preferences.hpp"
#include "response_delivery/DeliveryFixtures.hpp"
#include "speechout/SpeechOutputTestSupport.hpp"

namespace roridud::testing {

// The sealed speech port of an agent event, as the application wires it: the envelope's binding becomes one
// announcement queued on the real speech coordinator, with a delivery record named "delivery-" and the
// correlation identifier. `queued` hears each correlation identifier it queues.
inline std::function<void(const SealedSpeechProjection&)> agentEventSpeechPort(
    AgentEventSpeech& speech, SpeechCoordinator& coordinator, std::function<void(const std::string&)> queued = {}) {
  return [&speech, &coordinator, queued](const SealedSpeechProjection& projection) {
    const auto binding = speech.takeBinding(projection.envelope.responseID());
    if (!binding || !projection.text()) return;
    SpeechAnnouncement announcement;
    announcement.correlationID = binding->correlationID;
    announcement.kind = binding->kind;
    announcement.text = *projection.text();
    announcement.language = projection.envelope.language();
    announcement.priority = binding->priority;
    announcement.preserveIfInterrupted = binding->preserveIfInterrupted;
    announcement.responseProjectionLease = projection.authority->lease();
    announcement.delivery = deliveryRecord("delivery-" + binding->correlationID, announcement.text);
    if (queued) queued(binding->correlationID);
    coordinator.enqueueInternal(announcement);
  };
}

// Agent-event speech in the automatic mode over a real response delivery coordinator whose sealed speech port
// queues on a real speech coordinator, and settles without speech there too. Built, used and destroyed on main.
struct RealAgentEventSpeech {
  RealAgentEventSpeech(SpeechCoordinator& coordinator, const SpeechLanguagePolicy& languages, Preferences& preferences,
                       std::function<void(const std::string&)> queued = {})
      : board(preferences),
        delivery(std::make_shared<RecordingResultSlip>(slipLog), ports.ports, [](std::uint64_t) { return true; }),
        speech(AgentEventSpeech::Dependencies{
            delivery, board, languages, SystemClock::shared(),
            [] { return ResponseModeSnapshot{ResponseMode::automatic, 1}; },
            [] { return ResponseEnvironment{false, false, true, 1, std::string("route")}; },
            [&coordinator](const SpeechAnnouncement& announcement, bool visibly) {
              coordinator.settleWithoutSpeech(announcement, visibly);
            },
            nullptr, [] { return false; }, [](const std::string&) { return false; }}) {
    ports.ports->onSpeech = agentEventSpeechPort(speech, coordinator, std::move(queued));
  }

  AnnouncementTriage board;
  RecordingPorts ports;
  std::vector<std::string> slipLog;
  ResponseDeliveryCoordinator delivery;
  AgentEventSpeech speech;
};

}  // namespace roridud::testing
