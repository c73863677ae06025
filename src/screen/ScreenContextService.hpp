#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async/Task.hpp"
#include "screen/ScreenContextPolicy.hpp"

namespace roridud {

class Clock;
class Executor;
class SparseScreenCapturing;

// The window a capture must find, when the caller knows it (the one the gesture began over).
struct ScreenContextExpectedTarget {
  std::uint32_t windowID = 0;
  std::string bundleIdentifier;
  friend bool operator==(const ScreenContextExpectedTarget&, const ScreenContextExpectedTarget&) = default;
};

// The one object that decides whether screen context is on, for which application and domains, and whether a
// capture under way may still deliver. Every switch, pause, resume and sighting of secure keyboard input moves
// the capture epoch; a capture re-checks epoch, state, policy and secure input after each wait and dies with the
// reason when any moved. Nothing read from the screen survives a boundary it crossed.
// Threading: belongs to the main executor; the two tasks are bound to it whoever awaits them. The service must
// outlive them. `secureInputActive` may be called from any thread.
class ScreenContextService {
 public:
  ScreenContextService(Executor& main, Clock& clock, SparseScreenCapturing& provider,
                       std::function<bool()> secureInputActive);
  ScreenContextService(const ScreenContextService&) = delete;
  ScreenContextService& operator=(const ScreenContextService&) = delete;

  // False (state unavailable, no policy) when the policy allows no application.
  bool enable(ScreenContextPolicy policy);
  void disable();
  void pause();
  void resume();

  // The window in front, for the user to authorize; only while screen context is off or unavailable.
  Task<ScreenWindowCandidate> frontmostAuthorizationCandidate();
  // Captures, recognizes, bounds and digests the frontmost window's text; the accepted item is also kept.
  Task<ScreenContextItem> captureFrontmost(std::string purpose, std::optional<ScreenContextExpectedTarget> expected);
  // Calls `persist` with the item only while it is still current (state ready, same epoch, kept, unexpired, no
  // secure input); true when it was called and succeeded. Its error passes through.
  bool persistIfCurrent(const ScreenContextItem& item, const std::function<void(const ScreenContextItem&)>& persist);
  // Whether an item saved elsewhere after `persistIfCurrent` may still be handed out: the same test, except that a
  // capture begun since (state capturing) does not count against it.
  [[nodiscard]] bool isStillCurrent(const ScreenContextItem& item);

  [[nodiscard]] ScreenContextState state() const { return state_; }
  [[nodiscard]] const std::optional<ScreenContextPolicy>& policy() const { return policy_; }
  [[nodiscard]] const std::vector<ScreenContextItem>& items() const { return items_; }
  [[nodiscard]] std::uint64_t captureEpoch() const { return captureEpoch_; }

  std::function<void(ScreenContextState)> onStateChange;
  std::function<void(const ScreenContextReceipt&)> onReceipt;

  // SHA-256 of the text's UTF-8 bytes in lower-case hexadecimal.
  [[nodiscard]] static std::string digest(std::string_view text);

 private:
  Task<ScreenWindowCandidate> authorizationCandidateOnMain();
  Task<ScreenContextItem> captureOnMain(std::string purpose, std::optional<ScreenContextExpectedTarget> expected);
  [[nodiscard]] bool invalidateForSecureInputIfNeeded();
  void setState(ScreenContextState state);
  void removeExpiredItems();
  // The kept item equal to `item` while it is current; `duringCapture`: a capture begun since does not count.
  [[nodiscard]] const ScreenContextItem* currentItem(const ScreenContextItem& item, bool duringCapture);

  Executor& main_;
  Clock& clock_;
  SparseScreenCapturing& provider_;
  std::function<bool()> secureInputActive_;
  std::optional<ScreenContextPolicy> policy_;
  std::vector<ScreenContextItem> items_;
  std::uint64_t captureEpoch_ = 0;
  ScreenContextState state_ = ScreenContextState::off;
};

}  // namespace roridud
