#include "app/AppResultSurfaces.hpp"

#include <utility>
#include <vector>

#include "foundation/PrivacyEffectFence.hpp"
#include "response/delivery/EphemeralSensitiveResultSlot.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/store/LastResponseBuffer.hpp"
#include "response/store/LastResponseEncryptedFilePersistence.hpp"
#include "response/store/ResponseModeStore.hpp"

namespace roridud {

AppResultSurfaces::AppResultSurfaces(Dependencies dependencies) : d_(std::move(dependencies)) {
  slip_ = std::make_shared<ResultSlipController>(
      d_.screen, true,
      [this] { return recent_ && recent_->admitVisibilityBoundary(); }, d_.makePanel);
  // A delivery planned under an older response mode is refused: the user has changed what may be shown since.
  delivery_ = std::make_unique<ResponseDeliveryCoordinator>(
      slip_, ports_, [&modes = d_.modes](std::uint64_t generation) { return modes.snapshot().generation == generation; });
  buildRecent();
}

AppResultSurfaces::~AppResultSurfaces() {
  // The slip's clicks reach the coordinator weakly; a window still up goes with the slip.
  slip_->revokeAll();
}

std::size_t AppResultSurfaces::openOwner(const OwnerID& owner, std::shared_ptr<LocalStoreKeyProviding> keys,
                                         const std::filesystem::path& directory, Executor& saver,
                                         std::shared_ptr<PendingWork> pending) {
  std::vector<ResponseEnvelope> held;
  if (std::exchange(awaitingOwner_, false) && lastResponses_) held = lastResponses_->recent();
  lastResponses_ = std::make_unique<LastResponseBuffer>(
      owner, d_.fence->responsePrivacyEpoch(),
      std::make_shared<LastResponseEncryptedFilePersistence>(directory, std::move(keys)), LastResponseBufferLimits{},
      LastResponseBuffer::systemNow, &saver, std::move(pending));
  // Oldest first, so that the newest stays the newest; each is newer than anything the file held.
  for (auto envelope = held.rbegin(); envelope != held.rend(); ++envelope) (void)lastResponses_->store(*envelope);
  sensitive_ = std::make_unique<EphemeralSensitiveResultSlot>(owner);
  buildRecent();
  return held.size();
}

void AppResultSurfaces::keepInMemoryUntilOwnerKnown() {
  // No persistence: nothing of them can reach a file, in the clear or sealed, until the owner's key is had.
  const OwnerID unknown("owner-not-yet-known");
  lastResponses_ = std::make_unique<LastResponseBuffer>(unknown, d_.fence->responsePrivacyEpoch(), nullptr);
  sensitive_ = std::make_unique<EphemeralSensitiveResultSlot>(unknown);
  awaitingOwner_ = true;
  buildRecent();
}

void AppResultSurfaces::buildRecent() {
  recent_ = std::make_unique<RecentResults>(RecentResults::Dependencies{
      d_.fence, d_.captureBlocked, d_.secureInputActive, d_.activateSecureInputPrivacyBoundary, delivery_.get(),
      &d_.modes, lastResponses_.get(), sensitive_.get(), d_.updateMenu});
  recent_->updateRecentResultMenu();
}

}  // namespace roridud
