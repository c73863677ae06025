#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "response/envelope/model/ResponseEnvelope.hpp"

namespace roridud {

class EphemeralSensitiveResultSlot;
class LastResponseBuffer;
class PrivacyEffectFence;
class ResponseDeliveryCoordinator;
class ResponseModeStore;

// What the status menu's recent-result section shows: nothing while privacy forbids it (expired), a note that a
// sensitive result is held in memory only (viewable, never copyable), or the kept answers, newest first.
struct StatusMenuRecentResultSnapshot {
  enum class State { expired, sensitive, entries };
  State state = State::expired;
  std::vector<ResponseEnvelope> envelopes;
  // The response ids of those only memory holds (their file could not be written); a restart would lose them.
  std::vector<std::string> inMemoryOnly;

  friend bool operator==(const StatusMenuRecentResultSnapshot&, const StatusMenuRecentResultSnapshot&) = default;
};

// The recent results as the user reaches them: whether any may be visible now, reopening one on the result slip
// on the user's request (automatic slips never show by themselves, so this is the only way back to an answer),
// and keeping the status menu's section in step with what may be shown.
// Threading: main thread only. The fence, the buffer and the mode store are read under their own locks, one at a
// time.
class RecentResults {
 public:
  struct Dependencies {
    std::shared_ptr<PrivacyEffectFence> fence;
    // Any of the sleep, screen-lock and secure-input capture blocks.
    std::function<bool()> captureBlocked;
    std::function<bool()> secureInputActive;
    // Raised when secure input is found on the way.
    std::function<void()> activateSecureInputPrivacyBoundary;
    // Each may be absent (a mode without them); nothing is shown then.
    ResponseDeliveryCoordinator* coordinator = nullptr;
    ResponseModeStore* modeStore = nullptr;
    LastResponseBuffer* buffer = nullptr;
    EphemeralSensitiveResultSlot* sensitiveSlot = nullptr;
    std::function<void(const StatusMenuRecentResultSnapshot&)> updateMenu;
  };

  explicit RecentResults(Dependencies dependencies) : d_(std::move(dependencies)) {}

  // False while secure input is on (its boundary is then raised), a capture block is set or the fence is blocked.
  [[nodiscard]] bool admitVisibilityBoundary() const;
  // Reopens the answer with that response id, or without one the sensitive result (once) else the latest kept
  // answer, on the slip as the user's explicit request.
  void showRecentResult(const std::optional<std::string>& responseID);
  // Copies the kept answer with that response id, or without one the latest, to the clipboard on the user's
  // explicit request: planned for the explicit clipboard only, carried out by the coordinator's clipboard port.
  // Never a sensitive result.
  void copyRecentResult(const std::optional<std::string>& responseID);
  void updateRecentResultMenu();

 private:
  // "Expired" says that something kept was withdrawn: while nothing was ever kept in this run (a fresh home, whose
  // first menu may come while a privacy condition is still being learnt), the menu says there is nothing.
  void showExpired();

  Dependencies d_;
  bool keptSomething_ = false;
};

}  // namespace roridud
