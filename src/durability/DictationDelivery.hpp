#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"

namespace roridud {

class DictationRecoveryCoordinator;
class DictationSessionHost;
class SyntheticQAReporting;
class TranscriptReviewPresenting;
class TurnOutcomeProjecting;
class UnifiedVoiceTurnStarting;

// The fate of every final transcript of an fn dictation turn: dropped when the turn ledger refuses it, booked
// into the recovery queue when it transcribes a checkpoint segment, or assembled with the earlier segments and
// passed through the risk gate to the unified voice turn, the transcript review or the Result Slip. It never
// writes into another application itself.
// Threading: main executor only; it holds no lock (the queue locks itself).
class DictationDelivery {
 public:
  struct Services {
    DictationSessionHost& host;
    DictationRecoveryCoordinator& recovery;
    UnifiedVoiceTurnStarting& unifiedVoiceTurn;
    TurnOutcomeProjecting& projection;
    TranscriptReviewPresenting& transcriptReview;
    SyntheticQAReporting* syntheticQA = nullptr;
  };

  explicit DictationDelivery(Services services) : services_(services) {}

  // `uploadedFor` is the turn of the pending dictation a whole-utterance upload was started for, when the
  // result comes from that upload; absent for the stream's final.
  void deliverDictation(const TurnFinalResult& result, const std::optional<TurnReference>& uploadedFor = std::nullopt);
  void abortDictationDelivery(const TurnReference& expected, std::string_view reason, const std::string& userVisible);
  // The whole-utterance upload for the pending dictation of `uploadedFor` threw.
  void wholeUtteranceUploadFailed(const TurnReference& uploadedFor, std::string_view localizedDescription);

 private:
  [[nodiscard]] bool syntheticQARunning() const;
  // The dictation's last transcript: merged after the segments already in, and written, or kept on the slip while
  // an earlier segment is still untranscribed.
  void deliverLastTranscript(const TurnFinalResult& result);
  void evaluateAssembled(const TurnFinalResult& assembled);

  Services services_;
};

}  // namespace roridud
