#pragma once

#include <memory>
#include <string>

#include "context/PersonalContextSource.hpp"

namespace roridud {

class CorrectionLearningEngine;
struct CorrectionContextItem;

// The owner's promoted global corrections as one more personal-context source: read-only, healthy for as long
// as it exists, and every hit marked as untrusted user context that can change nothing.
// Threading: any thread; no lock of its own (the engine serializes the retrieval).
class CorrectionLearningContextSource final : public PersonalContextSource {
 public:
  static constexpr std::string_view kSourceID = "local-correction-learning";
  static constexpr std::string_view kCitationLabel = "Promoted local correction";

  // Throws ContextSourceError(ownerMismatch) when `ownerID` is not the engine's owner. `engine` must outlive the
  // source.
  CorrectionLearningContextSource(OwnerID ownerID, std::string sourceID, std::shared_ptr<CorrectionLearningEngine> engine,
                                  Date now);

  [[nodiscard]] const OwnerID& ownerID() const override { return ownerID_; }
  [[nodiscard]] PersonalContextSourceManifest manifest() const override { return manifest_; }
  Task<ContextSourceHealth> probeHealth() override;
  Task<std::vector<ContextHit>> retrieve(ContextQuery query,
                                         std::shared_ptr<ContextRetrievalAuthorization> authorization,
                                         CancellationToken cancellation) override;
  Task<ContextMutationReceipt> commit(ContextSourceMutation mutation) override;
  Task<std::optional<ContextMutationReceipt>> reconcile(ContextSourceMutation mutation) override;

  // The search on the calling thread, with `now` as the hits' retrieval time. Throws the kit's cancellation error
  // when the caller cancelled or the authorization was revoked before it began.
  [[nodiscard]] std::vector<ContextHit> search(const ContextQuery& query,
                                               const ContextRetrievalAuthorization& authorization,
                                               const CancellationToken& cancellation, Date now) const;
  [[nodiscard]] ContextHit hit(const CorrectionContextItem& item, Date retrievedAt) const;

 private:
  const OwnerID ownerID_;
  const PersonalContextSourceManifest manifest_;
  const std::shared_ptr<CorrectionLearningEngine> engine_;
};

}  // namespace roridud
