/*
 * Runs a screen capture as a sequence of checks around two waits on the provider, and keeps each
 * accepted item until it expires or a boundary clears it. A capture copies the policy and epoch at
 * its start and compares both again after each wait, so a switch made meanwhile ends it. Later use
 * of an item goes through one currency test that compares the item's own epoch with the present
 * one. Secure input is polled at these steps, and seeing it drops the kept items. The fields have
 * no lock, so the methods rely on running on the main executor.
 */
#include "screen/ScreenContextService.hpp"

#include <algorithm>

#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "base/async/Clock.hpp"
#include "screen/ScreenCapturing.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {

namespace {

[[noreturn]] void failService(ScreenContextError error) { throw ScreenContextFailure(error); }

std::string sanitized(std::string_view text, std::int64_t limit) {
  return SafeSpeechPolicy::sanitize(text, limit, std::nullopt);
}

}  // namespace

ScreenContextService::ScreenContextService(Executor& main, Clock& clock, SparseScreenCapturing& provider,
                                           std::function<bool()> secureInputActive)
    : main_(main), clock_(clock), provider_(provider), secureInputActive_(std::move(secureInputActive)) {}

std::string ScreenContextService::digest(std::string_view text) { return crypto::sha256Hex(text); }

// The new state is stored before the callback runs, so a callback that reads `state()` sees it.
// Setting the same state again notifies nobody.
void ScreenContextService::setState(ScreenContextState state) {
  const ScreenContextState old = std::exchange(state_, state);
  if (old != state && onStateChange) onStateChange(state);
}

// Returns true when secure input is active, after moving the epoch and dropping the kept items.
// Without a policy the state stays off or unavailable. With one, only capturing falls back to
// ready, so a paused service stays paused.
bool ScreenContextService::invalidateForSecureInputIfNeeded() {
  if (!secureInputActive_()) return false;
  ++captureEpoch_;
  items_.clear();
  if (!policy_) return true;
  if (state_ == ScreenContextState::capturing) setState(ScreenContextState::ready);
  return true;
}

bool ScreenContextService::enable(ScreenContextPolicy policy) {
  // The epoch moves even when the policy is then refused, so a capture admitted under the former
  // policy cannot deliver in either case.
  ++captureEpoch_;
  if (policy.allowedBundleIdentifiers.empty()) {
    policy_.reset();
    setState(ScreenContextState::unavailable);
    return false;
  }
  policy_ = std::move(policy);
  setState(ScreenContextState::ready);
  return true;
}

void ScreenContextService::disable() {
  ++captureEpoch_;
  policy_.reset();
  items_.clear();
  setState(ScreenContextState::off);
}

void ScreenContextService::pause() {
  if (!policy_) return;
  ++captureEpoch_;
  items_.clear();
  setState(ScreenContextState::paused);
}

// Resuming moves the epoch too. An item captured at epoch 3 meets epoch 4 after a pause and 5
// after the resume, so the round trip does not make it current again. Calling this during a
// capture invalidates that capture.
void ScreenContextService::resume() {
  if (!policy_) return;
  ++captureEpoch_;
  setState(ScreenContextState::ready);
}

void ScreenContextService::removeExpiredItems() {
  const Date now = clock_.wallNow();
  // An item is already expired at the exact instant of `expiresAt`. This sweep runs when a capture
  // is accepted and `currentItem` makes the same one; no timer does it.
  std::erase_if(items_, [now](const ScreenContextItem& item) { return item.receipt.expiresAt <= now; });
}

Task<ScreenWindowCandidate> ScreenContextService::frontmostAuthorizationCandidate() {
  return authorizationCandidateOnMain().on(main_);
}

Task<ScreenWindowCandidate> ScreenContextService::authorizationCandidateOnMain() {
  if (state_ == ScreenContextState::ready || state_ == ScreenContextState::capturing ||
      state_ == ScreenContextState::paused) {
    failService(ScreenContextError::notEnabled);
  }
  if (invalidateForSecureInputIfNeeded()) failService(ScreenContextError::secureInputActive);
  ScreenWindowCandidate candidate = co_await provider_.frontmostCandidate();
  // Secure input may have begun during the wait, in which case the candidate just found is
  // discarded.
  if (invalidateForSecureInputIfNeeded()) failService(ScreenContextError::secureInputActive);
  co_return candidate;
}

Task<ScreenContextItem> ScreenContextService::captureFrontmost(std::string purpose,
                                                              std::optional<ScreenContextExpectedTarget> expected) {
  return captureOnMain(std::move(purpose), std::move(expected)).on(main_);
}

Task<ScreenContextItem> ScreenContextService::captureOnMain(std::string purpose,
                                                           std::optional<ScreenContextExpectedTarget> expected) {
  if (state_ != ScreenContextState::ready || !policy_) failService(ScreenContextError::notEnabled);
  // A copy, because `policy_` can be replaced or reset while this coroutine is suspended. The
  // later comparisons and limits use the policy the capture was admitted under.
  const ScreenContextPolicy admitted = *policy_;
  const std::uint64_t epoch = captureEpoch_;
  if (invalidateForSecureInputIfNeeded()) failService(ScreenContextError::secureInputActive);
  const ScreenWindowCandidate candidate = co_await provider_.frontmostCandidate();
  if (invalidateForSecureInputIfNeeded()) failService(ScreenContextError::secureInputActive);
  // The state test also settles two overlapping calls: both can pass the first check while ready,
  // but once one has set capturing, the other stops here, although the epoch has not moved.
  if (captureEpoch_ != epoch || state_ != ScreenContextState::ready || policy_ != admitted) {
    failService(ScreenContextError::captureInvalidated);
  }
  // The window number must match exactly, while the application identifier is compared without
  // regard to case.
  if (expected && (candidate.windowID != expected->windowID ||
                   text::lowercased(candidate.bundleIdentifier) != text::lowercased(expected->bundleIdentifier))) {
    failService(ScreenContextError::windowChanged);
  }
  if (!admitted.permits(candidate)) failService(ScreenContextError::deniedByPolicy);

  setState(ScreenContextState::capturing);
  // Whichever way the capture ends from here, it leaves screen context ready for the next one, unless a boundary
  // took it elsewhere meanwhile.
  struct ExitRule {
    ScreenContextService& service;
    std::uint64_t epoch;
    ~ExitRule() {
      // The epoch is compared as well as the state because a later capture may be running by now.
      // If this one began at epoch 4 and another is capturing at epoch 6, resetting the state here
      // would end the newer one.
      if (service.captureEpoch_ == epoch && service.state_ == ScreenContextState::capturing) {
        service.setState(ScreenContextState::ready);
      }
    }
  } exitRule{*this, epoch};

  const ScreenOCRResult result = co_await provider_.captureOCR(candidate);
  if (invalidateForSecureInputIfNeeded()) failService(ScreenContextError::secureInputActive);
  if (captureEpoch_ != epoch || state_ != ScreenContextState::capturing || policy_ != admitted) {
    failService(ScreenContextError::captureInvalidated);
  }
  // The whole candidate is compared, so a title or browser domain that changed during recognition
  // rejects the text, even in the same window.
  if (result.candidate != candidate || !admitted.permits(result.candidate)) failService(ScreenContextError::windowChanged);
  // The text is cut to the policy's limit before it is digested and counted, so the receipt
  // describes exactly the text the item carries.
  std::string bounded = ScreenContextTextBudget::bounded(result.text, admitted.maximumCharacters);
  if (bounded.empty()) failService(ScreenContextError::emptyRecognition);

  // Expiry counts from the capture time, not from the end of recognition: with a lifetime of 60
  // seconds, text recognized 5 seconds after its capture has 55 left.
  ScreenContextReceipt receipt{.receiptID = "screen_" + Uuid::random().lowercaseString(),
                               .capturedAt = result.capturedAt,
                               .expiresAt = result.capturedAt.adding(admitted.ttl),
                               .bundleIdentifier = candidate.bundleIdentifier,
                               .applicationName = sanitized(candidate.applicationName, 64),
                               .windowTitle = sanitized(candidate.windowTitle, 96),
                               .purpose = sanitized(purpose, 96),
                               .textDigest = digest(bounded),
                               .characterCount = static_cast<std::int64_t>(text::graphemeCount(bounded)),
                               .rawFramePersisted = false,
                               .rawFrameUploaded = false,
                               .wholeWindowRead = result.wholeWindow};
  ScreenContextItem item{.receipt = std::move(receipt),
                         .untrustedText = std::move(bounded),
                         .mayAuthorize = false,
                         .mayTriggerSideEffects = false,
                         .mayCreatePermanentMemory = false,
                         .captureEpoch = epoch};
  // There has been no wait since the last check, but secure input can begin outside this thread
  // while the text is processed. This is the last test before the item is kept.
  if (invalidateForSecureInputIfNeeded()) failService(ScreenContextError::secureInputActive);
  removeExpiredItems();
  items_.push_back(item);
  if (onReceipt) onReceipt(item.receipt);
  setState(ScreenContextState::ready);
  co_return item;
}

// The returned pointer refers into `items_` and is valid only until that vector next changes. Null
// covers secure input, expiry, a moved epoch, a missing policy and an item that is no longer kept.
const ScreenContextItem* ScreenContextService::currentItem(const ScreenContextItem& item, bool duringCapture) {
  if (invalidateForSecureInputIfNeeded()) return nullptr;
  const Date now = clock_.wallNow();
  std::erase_if(items_, [now](const ScreenContextItem& kept) { return kept.receipt.expiresAt <= now; });
  // With `duringCapture`, an item from an earlier capture stays current while the next one runs,
  // since starting a capture does not move the epoch. Paused, off and unavailable fail either way.
  const bool standing =
      state_ == ScreenContextState::ready || (duringCapture && state_ == ScreenContextState::capturing);
  if (!standing || captureEpoch_ != item.captureEpoch || !policy_) return nullptr;
  const auto kept = std::find(items_.begin(), items_.end(), item);
  if (kept == items_.end() || !(kept->receipt.expiresAt > now)) return nullptr;
  return &*kept;
}

bool ScreenContextService::persistIfCurrent(const ScreenContextItem& item,
                                            const std::function<void(const ScreenContextItem&)>& persist) {
  const ScreenContextItem* kept = currentItem(item, false);
  if (kept == nullptr) return false;
  // Copied because `persist` may call back into the service, and a pause or an expiry sweep there
  // would leave `kept` dangling.
  const ScreenContextItem current = *kept;
  persist(current);
  return true;
}

bool ScreenContextService::isStillCurrent(const ScreenContextItem& item) { return currentItem(item, true) != nullptr; }

}  // namespace roridud
