/*
 * Maps stored event kinds, provider kinds and free-form details to what an output shows and
 * speaks. A stored event kind goes through outputKindOf to an output kind, and speechKindOf then
 * reduces that to the kind of sentence spoken. The functions keep no state of their own and need
 * no order of calls.
 */
#include "runtime/conversation/ConversationRuntimeText.hpp"

#include "base/Text.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud::conversation_text {

std::string safeDetail(std::string_view detail, std::size_t limit) {
  // The check reads the whole raw detail before anything is cut, so content past the limit still
  // decides which form is used.
  std::string text = SafeSpeechPolicy::unsafeContent(detail) ? SafeSpeechPolicy::safeMeaning(detail, std::nullopt)
                                                             : SafeSpeechPolicy::normalizedUnicode(detail);
  // The limit counts grapheme clusters, not bytes. Trimming comes last because the cut can end on
  // a space: "build failed" at limit 6 is cut to "build " and returned as "build", so the result
  // may be shorter than the limit.
  if (text::graphemeCount(text) > limit) text = std::string(text::graphemePrefix(text, limit));
  return std::string(text::trimmed(text));
}

std::string_view speechSource(ProviderKind provider) {
  switch (provider) {
    case ProviderKind::codex:
      return "Codex";
    case ProviderKind::claude:
      return "Claude Code";
    case ProviderKind::script:
      return "Roridud";
  }
  return "Roridud";
}

SpeechKind speechKindOf(RuntimeOutputKind kind) {
  switch (kind) {
    case RuntimeOutputKind::started:
      return SpeechKind::started;
    case RuntimeOutputKind::question:
      return SpeechKind::question;
    case RuntimeOutputKind::approval:
      return SpeechKind::approval;
    case RuntimeOutputKind::completed:
      return SpeechKind::completed;
    // Three uncertain outcomes are spoken as failures; only the output kind still tells them apart
    // from a plain failure.
    case RuntimeOutputKind::failed:
    case RuntimeOutputKind::interactionUncertain:
    case RuntimeOutputKind::ambiguous:
    case RuntimeOutputKind::deliveryUncertain:
      return SpeechKind::failed;
    case RuntimeOutputKind::cancelled:
      return SpeechKind::cancelled;
    case RuntimeOutputKind::confirming:
    case RuntimeOutputKind::progress:
    case RuntimeOutputKind::interactionSuperseded:
    case RuntimeOutputKind::interactionResolved:
      return SpeechKind::progress;
  }
  return SpeechKind::progress;
}

// The kinds ambiguous and deliveryUncertain have no stored event kind here, so this mapping never
// yields them.
RuntimeOutputKind outputKindOf(DurableEventKind kind) {
  switch (kind) {
    case DurableEventKind::dispatched:
      return RuntimeOutputKind::confirming;
    case DurableEventKind::acknowledged:
      return RuntimeOutputKind::started;
    case DurableEventKind::progress:
      return RuntimeOutputKind::progress;
    case DurableEventKind::question:
      return RuntimeOutputKind::question;
    case DurableEventKind::approval:
      return RuntimeOutputKind::approval;
    case DurableEventKind::interactionSuperseded:
      return RuntimeOutputKind::interactionSuperseded;
    case DurableEventKind::interactionResolved:
      return RuntimeOutputKind::interactionResolved;
    case DurableEventKind::interactionUncertain:
      return RuntimeOutputKind::interactionUncertain;
    case DurableEventKind::completed:
      return RuntimeOutputKind::completed;
    case DurableEventKind::failed:
      return RuntimeOutputKind::failed;
    case DurableEventKind::cancelled:
      return RuntimeOutputKind::cancelled;
  }
  // A value outside the listed cases counts as failed here, while speechKindOf falls back to
  // progress.
  return RuntimeOutputKind::failed;
}

}  // namespace roridud::conversation_text
