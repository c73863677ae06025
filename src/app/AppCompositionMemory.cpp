/*
 * Creates the memory review over the owner's open store and connects it to the privacy services,
 * the review surfaces and the outcome projection; at the end it takes those connections down
 * again. The review is optional: without a card surface, or when opening fails, memoryReviews
 * stays null and nothing is connected. The connected parts hold plain pointers into the review, so
 * they are set only after a successful open and cleared before the review is destroyed.
 */
#include "app/AppCompositionParts.hpp"
#include "memoryreview/voice/MemoryVoiceTurnReview.hpp"

namespace roridud {

// The memory review is built once the owner's store is open (full modes), over the hub's local memory and the
// tombstones the hub keeps forgotten records out by; the voice turn offers the memory tool from then on.
void AppComposition::Parts::buildMemoryReviews(std::shared_ptr<LocalEncryptedContextSource> local,
                                                std::shared_ptr<ContextTombstoneIndex> tombstones,
                                                std::vector<std::shared_ptr<PersonalContextSource>> servers) {
  if (!ports.makeMemoryCardSurface) return;
  // The factory may exist and still give no surface; both cases leave the review unbuilt.
  std::unique_ptr<MemoryCardSurface> surface = ports.makeMemoryCardSurface();
  if (!surface) return;
  memoryReviews = std::make_unique<AppMemoryReviews>(AppMemoryReviews::Dependencies{
      env.main, env.clock, fence, outcome->host(), resultSlip(), *dictation, *boundary, *ports.secureInput,
      *boundedRecording, *boundedConversation, log, env.updateMenuDeferredMemoryReview, env.refreshMenuHealth,
      std::move(surface), productEvents});
  try {
    memoryReviews->open(identity->ownerID, *store, std::move(local), std::move(tombstones), std::move(servers),
                        personalMCP->memoryWriteGrants());
  } catch (const std::exception& error) {
    log(std::string("Memory Card 不可用：") + error.what());
    // Nothing outside holds a pointer to the review yet, so dropping it here leaves none dangling.
    // The connections are made only past this block.
    memoryReviews.reset();
    return;
  }
  MemoryReviewSurfaces* reviews = &memoryReviews->reviews();
  privacyServices.setMemoryReviews(reviews);
  reviewSurfaces.setMemoryReviews(reviews);
  outcome->projection().setMemoryReviewProjection(
      [this](const VoiceTurnTerminalOutcome::MemoryReview& review, const UnifiedVoiceTurnResult& result) {
        // Looked up at each call, not captured. If the review is gone by then, the turn's final
        // text still reaches the result slip, with a notice that nothing was written.
        if (!memoryReviews) {
          resultSlip().projectUnifiedResultSlip(result.sourceResult.finalText, result.sourceResult, result.expected,
                                                "Memory Card 本地确认面不可用；本轮没有写入任何记忆库");
          return;
        }
        // The permit is dereferenced unchecked, so a result that carries a memory review must also
        // carry its privacy permit.
        memoryReviews->reviews().projectUnifiedMemoryReview(review.get(), result.sourceResult, result.expected,
                                                            *result.privacyPermit, result.privacyPermit->epoch);
      });
}

void AppComposition::Parts::endMemoryReviews() {
  if (!memoryReviews) return;
  // Pending reviews are revoked while the surfaces are still connected; only then are the pointers
  // cleared and the object destroyed.
  memoryReviews->reviews().revokePendingMemoryReviewForTermination();
  privacyServices.setMemoryReviews(nullptr);
  reviewSurfaces.setMemoryReviews(nullptr);
  outcome->projection().setMemoryReviewProjection(nullptr);
  memoryReviews.reset();
}

std::shared_ptr<const MemoryVoiceTurnReviewing> compositionMemoryVoiceTurnReviewer() {
  return std::make_shared<MemoryVoiceTurnReviewer>();
}

AppMemoryReviews* AppComposition::memoryReviews() { return parts_->memoryReviews.get(); }

}  // namespace roridud
