#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "response/delivery/ResponseDeliveryProjecting.hpp"
#include "response/delivery/ResultSlipController.hpp"
#include "response/surfaces/RecentResults.hpp"

namespace roridud {

class EphemeralSensitiveResultSlot;
class Executor;
class LastResponseBuffer;
class LocalStoreKeyProviding;
class OwnerID;
class PendingWork;
class PrivacyEffectFence;
class ResponseDeliveryCoordinator;
class ResponseModeStore;

// Where answers are shown: the result slip (its controller and window), the response delivery coordinator over it
// and the delivery ports, the owner's kept answers ("LastResponses", sealed with the store key) with the one
// sensitive answer held in memory, and the tray's recent-result section, through which the user reopens an
// answer on the slip. The kept answers are the owner's: until the owner is known the section shows nothing, or,
// while the keyring that knows the owner does not answer, what memory alone keeps until it does.
//
// Threading: main executor only.
class AppResultSurfaces {
 public:
  struct Dependencies {
    std::shared_ptr<PrivacyEffectFence> fence;
    ResponseModeStore& modes;
    std::function<bool()> captureBlocked;
    std::function<bool()> secureInputActive;
    std::function<void()> activateSecureInputPrivacyBoundary;
    ResultSlipController::ScreenProvider screen;
    ResultSlipController::PanelFactory makePanel;
    // The tray's recent-result section; unset: no tray.
    std::function<void(const StatusMenuRecentResultSnapshot&)> updateMenu;
  };

  explicit AppResultSurfaces(Dependencies dependencies);
  ~AppResultSurfaces();
  AppResultSurfaces(const AppResultSurfaces&) = delete;
  AppResultSurfaces& operator=(const AppResultSurfaces&) = delete;

  // The owner's kept answers in `directory`, sealed with `keys` and written on `saver` (each record `pending`
  // until written), and the sensitive slot; then the tray is told. What memory kept until then joins them, to be
  // written with them; returns how many of those there were.
  std::size_t openOwner(const OwnerID& owner, std::shared_ptr<LocalStoreKeyProviding> keys,
                        const std::filesystem::path& directory, Executor& saver, std::shared_ptr<PendingWork> pending);
  // Answers kept in memory alone, under the current privacy epoch (a privacy boundary clears them as it clears the
  // owner's), never written anywhere, until `openOwner`; then the tray is told.
  void keepInMemoryUntilOwnerKnown();
  [[nodiscard]] bool keptInMemoryUntilOwnerKnown() const { return awaitingOwner_; }

  [[nodiscard]] ResultSlipController& slip() { return *slip_; }
  [[nodiscard]] AppResponseDeliveryPorts& ports() { return *ports_; }
  [[nodiscard]] ResponseDeliveryCoordinator& delivery() { return *delivery_; }
  [[nodiscard]] RecentResults& recent() { return *recent_; }
  // Null until the owner is known.
  [[nodiscard]] LastResponseBuffer* lastResponses() { return lastResponses_.get(); }
  [[nodiscard]] EphemeralSensitiveResultSlot* sensitiveSlot() { return sensitive_.get(); }

 private:
  void buildRecent();

  Dependencies d_;
  std::shared_ptr<ResultSlipController> slip_;
  std::shared_ptr<AppResponseDeliveryPorts> ports_ = std::make_shared<AppResponseDeliveryPorts>();
  std::unique_ptr<ResponseDeliveryCoordinator> delivery_;
  std::unique_ptr<LastResponseBuffer> lastResponses_;
  std::unique_ptr<EphemeralSensitiveResultSlot> sensitive_;
  std::unique_ptr<RecentResults> recent_;
  bool awaitingOwner_ = false;
};

}  // namespace roridud
