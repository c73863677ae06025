#pragma once

#include <cstdint>
#include <string_view>

#include "base/Date.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "response/model/ResponseContentShape.hpp"
#include "speech/model/SpeechKind.hpp"

namespace roridud {

class SpeechLanguagePolicy;

// An agent event (a local status sentence, an output of the agent runtime, or speech another agent process
// delegated to us) sealed like an answer, with the shape of its text and the event's kind.
struct AgentEventResponseProjection {
  ResponseEnvelope envelope;
  ResponseContentShape contentShape;
  SpeechKind speechKind;

  friend bool operator==(const AgentEventResponseProjection&, const AgentEventResponseProjection&) = default;
};

// Seals the text of an agent event so that it travels the same path as an answer. An event that cannot be sealed
// is never spoken by any other route. Stateless.
struct AgentEventResponseProjectionFactory {
  static constexpr std::size_t shortShapeCharacters = 240;
  static constexpr std::int64_t spokenSummaryCharacters = 120;

  // The response id is "agent-event-response-" and the SHA-256 of `responseMaterial`, the turn id likewise with
  // "agent-event-turn", so a repeated event maps to the same envelope ids. Throws
  // `Error<ResponseEnvelopeValidationError>` (a blank or oversized text, generation 0) or ResponseCompilerError;
  // a summary the compiler refuses is dropped and the event sealed without one.
  [[nodiscard]] static AgentEventResponseProjection project(std::string_view text, SpeechKind speechKind,
                                                            std::string_view responseMaterial,
                                                            std::string_view turnMaterial, std::uint64_t generation,
                                                            bool requiredReceipt, Date sealedAt,
                                                            const SpeechLanguagePolicy& languages);

  // `exactText` for a secret or unsafe text or one that holds a decimal digit (read exactly or not at all);
  // `longOrStructured` over 240 characters or with a line feed, "• " or "- "; otherwise `shortText`.
  [[nodiscard]] static ResponseContentShape contentShape(std::string_view text, ResponseSensitivity sensitivity);
};

// The sensitivity of artifact and event texts, and whether a sealed answer may be kept and shown again.
struct ArtifactResponseSensitivityPolicy {
  // `secret` for credential-like content, `personal` for anything else (never `publicData`).
  [[nodiscard]] static ResponseSensitivity classify(std::string_view text);
  // False for a secret envelope and for one whose canonical text holds credential-like content.
  [[nodiscard]] static bool permitsRecentResult(const ResponseEnvelope& envelope);
};

// The one-line spoken summary coding agents are asked to end their reports with.
struct AgentVoiceSummaryContract {
  static constexpr std::string_view marker = "RORIDUD_VOICE_SUMMARY:";

  // The safe, normalized text after the last marker (any letter case) up to the next line feed, at most 120
  // characters; nothing when there is no marker, the line holds a digit or unsafe content, or the sanitizer
  // finds nothing worth saying. May be empty.
  [[nodiscard]] static std::optional<std::string> extract(std::string_view output,
                                                          const SpeechLanguagePolicy& languages);

  // What a report shows and says of an agent's text: its summary when the marker's line gives one; the text
  // without that line when it gives none (the marker is the program's own request, never the user's reading);
  // the text as it is when it has no marker.
  [[nodiscard]] static std::string reportedText(std::string_view output, const SpeechLanguagePolicy& languages);
};

}  // namespace roridud
