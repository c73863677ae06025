#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud {

class HostControlReceipt;

// The last step of the synthetic QA turn's roads, render-only: the projections of the answer and of a write stage
// the turn's one projection receipt here and complete it once the result is proven shown or spoken, and the
// outcomes that have no production projection in this mode (a task review, a session transition, an applied
// host control) are shown by the campaign's own projections, which change nothing outside the application.
// Threading: main executor.
class SyntheticQAProjections {
 public:
  enum class Surface : std::uint8_t { resultSlip, voice };

  virtual ~SyntheticQAProjections() = default;

  // The campaign ends failed with `code` (the first code wins).
  virtual void failSyntheticQA(std::string_view code) = 0;
  // Stages the turn's one receipt for `envelope` on `surface`, not cancelled; false (and the campaign failed) when
  // one is staged already.
  virtual bool stageSyntheticQAProjection(const ResponseEnvelope& envelope, Surface surface) = 0;
  // The staged receipt recorded on the campaign, which may then finish.
  virtual void completeSyntheticQAProjection() = 0;
  // Shows `envelope` again on the result slip as an explicit reprojection; the slip's explicit visibility then
  // completes the staged receipt.
  virtual void reopenSyntheticQAResult(const ResponseEnvelope& envelope) = 0;
  // The instant (uptime nanoseconds) the synthetic speech ended: the reply's first-talk sample starts there.
  [[nodiscard]] virtual std::optional<std::uint64_t> syntheticEndOfSpeechNanoseconds() const = 0;

  virtual void projectSyntheticTaskReview(const VoiceTurnTaskReview& review, const TurnFinalResult& sourceResult,
                                          const TurnReference& expected, std::uint64_t privacyEpoch) = 0;
  virtual void projectSyntheticSessionTransition(const VoiceTurnSessionTransition& transition,
                                                 const TurnFinalResult& sourceResult,
                                                 const TurnReference& expected) = 0;
  virtual void projectSyntheticControlReceipt(const HostControlReceipt& receipt, const TurnFinalResult& sourceResult,
                                              const TurnReference& expected) = 0;
};

}  // namespace roridud
