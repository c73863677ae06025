/*
 * Turns a local status into speech that takes the same route as agent events. `speakStatus`
 * settles the language and composes a sentence, and `speakSentence` seals it into a projection,
 * registers the event and delivers it. Either step may end in silence: no language, no composed
 * sentence, or a failed sealing.
 */
#include "localgrammar/LocalStatusSpeech.hpp"

#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "foundation/Log.hpp"
#include "response/envelope/model/AgentEventResponseProjection.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {

SpeechQueuePriority LocalStatusSpeech::priority(SpeechKind kind) {
  switch (kind) {
    case SpeechKind::started: return SpeechQueuePriority::accepted;
    case SpeechKind::progress: return SpeechQueuePriority::routineProgress;
    case SpeechKind::question:
    case SpeechKind::approval: return SpeechQueuePriority::interaction;
    case SpeechKind::completed:
    case SpeechKind::failed:
    case SpeechKind::cancelled: return SpeechQueuePriority::terminal;
  }
  // Reached only by a value that no case names; it then queues as routine progress.
  return SpeechQueuePriority::routineProgress;
}

bool LocalStatusSpeech::preservedIfInterrupted(SpeechKind kind) {
  // Started and progress statuses are dropped on interruption, as a later one replaces them; the
  // other kinds are kept.
  return kind != SpeechKind::started && kind != SpeechKind::progress;
}

// A completed status is a local confirmation, not an agent's outcome: it needs no receipt.
bool LocalStatusSpeech::requiresReceipt(SpeechKind kind) {
  return kind == SpeechKind::question || kind == SpeechKind::approval || kind == SpeechKind::failed ||
         kind == SpeechKind::cancelled;
}

void LocalStatusSpeech::speakStatus(SpeechKind kind, std::string_view source, std::string_view project,
                                    std::string_view detail, std::optional<std::string> language) {
  // Detail and project are judged together, so a project name can still settle the language when
  // the detail is empty.
  const std::string topic = std::string(detail) + " " + std::string(project);
  const std::optional<std::string> target =
      d_.languages.concreteLanguage(topic, language ? std::optional<std::string_view>(*language) : std::nullopt);
  if (!target) return;
  std::string_view keptDetail = detail;
  if (!detail.empty() && *target != "en") {
    // A detail in another language would be read with the wrong voice; an English status keeps any detail.
    const std::optional<std::string> own = d_.languages.concreteLanguage(detail, std::nullopt);
    // A detail whose language cannot be determined is dropped too. The sentence is then composed
    // from the kind, source and project alone.
    if (!own || *own != *target) keptDetail = {};
  }
  const std::optional<std::string> sentence =
      SafeSpeechPolicy::compose(kind, source, project, keptDetail, *target, d_.languages);
  if (!sentence) return;
  speakSentence(kind, *sentence);
}

void LocalStatusSpeech::speakSentence(SpeechKind kind, const std::string& sentence) {
  // One identifier joins the binding, the projection and the event sample, so it is made once and
  // reused below.
  const std::string correlationID =
      d_.newCorrelationID ? d_.newCorrelationID() : "speech_" + Uuid::random().lowercaseString();
  AgentEventSpeechBinding binding;
  binding.correlationID = correlationID;
  binding.kind = kind;
  binding.priority = priority(kind);
  binding.preserveIfInterrupted = preservedIfInterrupted(kind);

  std::optional<AgentEventResponseProjection> projection;
  try {
    projection = AgentEventResponseProjectionFactory::project(sentence, kind, "local|" + correlationID, correlationID,
                                                              1, requiresReceipt(kind), d_.clock.wallNow(),
                                                              d_.languages);
  } catch (...) {
    // The failure is logged and the status stays unspoken; nothing has been registered or
    // delivered yet.
    const std::string_view line = "本地状态无法密封为 ResponseEnvelope；拒绝旁路播报";
    if (d_.log) {
      d_.log(line);
    } else {
      Log::write(std::string(line));
    }
    return;
  }
  // The sample is registered before delivery, so the event is already known under its identifier
  // when the response arrives.
  d_.events.registerEventSample(correlationID, static_cast<std::uint64_t>(d_.clock.uptime().count()), true);
  d_.events.deliverAgentEventResponse(*projection, binding);
}

}  // namespace roridud
