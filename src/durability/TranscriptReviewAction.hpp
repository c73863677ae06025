#pragma once

#include <memory>
#include <variant>

#include "durability/TranscriptReviewOfferAuthority.hpp"
#include "gateway/ASRTranscriptReviewCandidate.hpp"
#include "gateway/VoiceTurnResultIdentity.hpp"

namespace roridud {

// A click on one candidate, carrying the live offer it was made on.
struct TranscriptReviewChoiceRequest {
  VoiceTurnResultIdentity resultIdentity;
  ASRTranscriptReviewCandidate candidate;
  std::shared_ptr<TranscriptReviewOfferAuthority> authority;
};

// What the panel reports to the coordinator: a choice, or the dismissal of the offer for one result.
struct TranscriptReviewAction {
  struct Select {
    TranscriptReviewChoiceRequest request;
  };
  struct Dismiss {
    VoiceTurnResultIdentity resultIdentity;
  };
  std::variant<Select, Dismiss> payload;

  [[nodiscard]] static TranscriptReviewAction select(TranscriptReviewChoiceRequest request) {
    return {Select{std::move(request)}};
  }
  [[nodiscard]] static TranscriptReviewAction dismiss(VoiceTurnResultIdentity identity) {
    return {Dismiss{std::move(identity)}};
  }
};

// accepted: the action was carried out; rejected: nothing was started.
enum class TranscriptReviewActionReceipt { accepted, rejected };

}  // namespace roridud
