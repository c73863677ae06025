#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agentvoice/AgentEventSpeech.hpp"
#include "base/async/Clock.hpp"
#include "speech/model/SpeechKind.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"

namespace roridud {

// The application's own short status sentences (a learned correction, the agents' progress): composed by the
// safe speech policy, sealed into a local envelope and delivered through agent-event speech, so that they obey
// the response mode, the reply policy, the environment gates and the delivery receipts like any answer. A status
// that cannot be sealed is never spoken by another route.
// Threading: main executor.
class LocalStatusSpeech {
 public:
  struct Dependencies {
    AgentEventSpeech& events;
    const SpeechLanguagePolicy& languages;
    const Clock& clock;
    std::function<void(std::string_view)> log;
    // A fresh correlation identifier, "speech_" and a lower-case UUID.
    std::function<std::string()> newCorrelationID = {};
  };

  explicit LocalStatusSpeech(Dependencies dependencies) : d_(std::move(dependencies)) {}

  void speakStatus(SpeechKind kind, std::string_view source, std::string_view project, std::string_view detail,
                   std::optional<std::string> language);
  // A whole sentence of the program's own, already in its language, sealed and spoken as a status of `kind`.
  void speakSentence(SpeechKind kind, const std::string& sentence);

  // The queueing and receipt of a status of this kind.
  [[nodiscard]] static SpeechQueuePriority priority(SpeechKind kind);
  [[nodiscard]] static bool preservedIfInterrupted(SpeechKind kind);
  [[nodiscard]] static bool requiresReceipt(SpeechKind kind);

 private:
  Dependencies d_;
};

}  // namespace roridud
