#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gateway/ASRTranscriptReviewCandidate.hpp"
#include "gateway/VoiceTurnResultIdentity.hpp"

namespace roridud {

struct TurnFinalResult;

// One presentation's single-use permission to turn a click into a transcript choice: bound to the result it was
// made for and to exactly the two candidates shown. The presentation and every choice request made from it share
// the object, so a request from an older presentation sees that its offer was replaced.
// Threading: main executor only (the panel's controller and the review flow); no lock.
class TranscriptReviewOfferAuthority {
 public:
  // None when the result has no identity or the list does not hold exactly two candidates.
  [[nodiscard]] static std::shared_ptr<TranscriptReviewOfferAuthority> make(
      const TurnFinalResult& result, std::vector<ASRTranscriptReviewCandidate> candidates,
      std::uint64_t presentationGeneration);

  // True only while the offer is live (neither consumed nor revoked), the result's identity is the offer's and
  // the candidate (source, text and confidence) is one of the two offered. Changes nothing.
  [[nodiscard]] bool authorizes(const TurnFinalResult& result, const ASRTranscriptReviewCandidate& candidate) const;

  // Both only ever go from false to true.
  void consume() noexcept { consumed_ = true; }
  void revoke() noexcept { revoked_ = true; }

  [[nodiscard]] const VoiceTurnResultIdentity& resultIdentity() const noexcept { return resultIdentity_; }
  [[nodiscard]] std::uint64_t presentationGeneration() const noexcept { return presentationGeneration_; }
  [[nodiscard]] const std::vector<ASRTranscriptReviewCandidate>& candidates() const noexcept { return candidates_; }
  [[nodiscard]] bool consumed() const noexcept { return consumed_; }
  [[nodiscard]] bool revoked() const noexcept { return revoked_; }

  TranscriptReviewOfferAuthority(VoiceTurnResultIdentity identity, std::uint64_t presentationGeneration,
                                 std::vector<ASRTranscriptReviewCandidate> candidates)
      : resultIdentity_(std::move(identity)),
        presentationGeneration_(presentationGeneration),
        candidates_(std::move(candidates)) {}

 private:
  VoiceTurnResultIdentity resultIdentity_;
  std::uint64_t presentationGeneration_;
  std::vector<ASRTranscriptReviewCandidate> candidates_;
  bool consumed_ = false;
  bool revoked_ = false;
};

}  // namespace roridud
