#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/SerialQueue.hpp"
#include "context/ContextTombstoneIndex.hpp"
#include "context/PersonalContextSource.hpp"
#include "dictation/DictationController.hpp"
#include "durability/TurnOutcomeProjecting.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "memoryreview/app/MemoryReviewSurfaces.hpp"
#include "outcome/OutcomeProjectionHost.hpp"
#include "platform/SecureInputProbe.hpp"
#include "privacy/PrivacyBoundaryController.hpp"
#include "statusmenu/StatusMenuState.hpp"

namespace roridud {

class AppBoundedConversation;
class AppBoundedRecording;

// The memory review of the program: the Memory Card's window, the memory write coordinator over the owner's
// store with the local memory as its destination, and the application side of the review over dictation's
// turn, the bounded sessions, the privacy boundary and the result slip.
// Threading: main executor; the coordinator's store work runs on two queues of their own, drained before the
// coordinator and the store it reads go: the card's save and status check on one, the recovery and maintenance
// pages on the other, so that a press on the card never waits behind a page.
class AppMemoryReviews final : public MemoryReviewHost {
 public:
  struct Dependencies {
    Executor& main;
    Clock& clock;
    std::shared_ptr<PrivacyEffectFence> fence;
    OutcomeProjectionHost& turns;
    TurnOutcomeProjecting& resultSlip;
    DictationController& dictation;
    PrivacyBoundaryController& privacy;
    SecureInputProbe& secureInput;
    // A recording or conversation keeps reviews off the screen in every phase but idle, and a card for the
    // conversation's own turn ends it. Both outlive the review.
    AppBoundedRecording& recording;
    AppBoundedConversation& conversation;
    std::function<void(std::string_view)> log;
    // The status menu's deferred-review count and health lines; unset without a menu.
    std::function<void(int)> deferredCount;
    std::function<void()> refreshHealth;
    std::unique_ptr<MemoryCardSurface> surface;
    // The observer's product events of the Memory Card; empty outside the observer modes.
    SignedAppObserverV2ProductEvents productEvents = {};
  };

  explicit AppMemoryReviews(Dependencies dependencies);
  ~AppMemoryReviews() override;
  AppMemoryReviews(const AppMemoryReviews&) = delete;
  AppMemoryReviews& operator=(const AppMemoryReviews&) = delete;

  // The owner's store is open: the coordinator over the local memory and the owner's MCP servers (`remote`, whose
  // grants `remoteGrants` gives as they are at each lookup: a server is a destination only while its reviewed
  // memory grant is ready), then the card.
  void open(const OwnerID& owner, SecureLocalStore& store, std::shared_ptr<PersonalContextSource> local,
            std::shared_ptr<ContextTombstoneIndex> tombstones,
            std::vector<std::shared_ptr<PersonalContextSource>> remote = {},
            MemoryWriteCoordinator::GrantProvider remoteGrants = {});
  // The launch is ready: the effect-unknown recovery scan and proposal maintenance begin, off the main thread.
  void beginBackgroundPasses();
  [[nodiscard]] bool isOpen() const { return reviews_.controller() != nullptr; }

  [[nodiscard]] MemoryReviewSurfaces& reviews() { return reviews_; }
  // The coordinator over the owner's store; null until opened.
  [[nodiscard]] const std::shared_ptr<MemoryWriteCoordinator>& writer() const { return writer_; }
  // The menu's health notes.
  void fill(StatusMenuHealthInputs& inputs) const;

  // MemoryReviewHost
  [[nodiscard]] std::optional<TurnReference> activeSessionTurn() const override;
  [[nodiscard]] bool captureRunning() const override;
  [[nodiscard]] bool voiceInteractionCompetes() const override;
  [[nodiscard]] bool acceptsPrivacyEffect(PrivacyEffectPermit permit,
                                          const std::optional<TurnReference>& turn) const override;
  [[nodiscard]] std::uint64_t acceptedPhysicalFnBoundaryGeneration() const override;
  bool settleDeliveredTurn(const TurnReference& expected) override;
  void showResultSlip(const std::string& text, const TurnFinalResult& sourceResult, const TurnReference& expected,
                      const std::string& detail) override;
  void setState(AppState state, const std::string& detail) override;
  [[nodiscard]] bool boundedConversationOwns(const TurnReference& expected) const override;
  void stopBoundedConversationForVoiceTurn() override;
  void updateDeferredMemoryReviewMenu(int count) override;
  void refreshHealthLines() override;
  // The observer QA campaign is not part of this program: the events go to the log, content-free as they are.
  void recordObserverEvent(const MemoryReviewObserverEvent& event) override;
  void log(std::string_view line) override;

 private:
  void holdSavesWhereTheRoadAsks();

  Dependencies d_;
  // Destroyed last: a job still running ends while its coordinator is here.
  SerialQueue background_{"com.internal.roridud.memory-review"};
  SerialQueue passes_{"com.internal.roridud.memory-maintenance"};
  MemoryReviewSurfaces reviews_;
  std::shared_ptr<MemoryWriteCoordinator> writer_;
};

}  // namespace roridud
