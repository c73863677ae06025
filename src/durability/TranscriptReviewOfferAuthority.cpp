#include "durability/TranscriptReviewOfferAuthority.hpp"

#include <algorithm>

#include "gateway/TurnFinalResult.hpp"

namespace roridud {

std::shared_ptr<TranscriptReviewOfferAuthority> TranscriptReviewOfferAuthority::make(
    const TurnFinalResult& result, std::vector<ASRTranscriptReviewCandidate> candidates,
    std::uint64_t presentationGeneration) {
  std::optional<VoiceTurnResultIdentity> identity = VoiceTurnResultIdentity::make(result);
  if (!identity || candidates.size() != 2) return nullptr;
  return std::make_shared<TranscriptReviewOfferAuthority>(std::move(*identity), presentationGeneration,
                                                          std::move(candidates));
}

bool TranscriptReviewOfferAuthority::authorizes(const TurnFinalResult& result,
                                                const ASRTranscriptReviewCandidate& candidate) const {
  if (consumed_ || revoked_) return false;
  const std::optional<VoiceTurnResultIdentity> identity = VoiceTurnResultIdentity::make(result);
  if (!identity || !(*identity == resultIdentity_)) return false;
  return std::find(candidates_.begin(), candidates_.end(), candidate) != candidates_.end();
}

}  // namespace roridud
