#include "privacy/SecureInputPrivacyBoundary.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/async/Clock.hpp"
#include "delivery/SecureInputActivationDebounce.hpp"
#include "durability/DictationCheckpointRecoveryQueue.hpp"
#include "durability/DictationRecoveryDirectory.hpp"
#include "durability/EmergencyDictationAudio.hpp"
#include "foundation/Log.hpp"
#include "platform/SecureInputProbe.hpp"
#include "privacy/DictationPrivacyParticipant.hpp"
#include "privacy/DictationRecoveryPrivacyParticipant.hpp"
#include "privacy/PrivacyBoundaryController.hpp"
#include "privacy/PrivacyBoundaryServices.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

namespace {

constexpr std::string_view kSecureInputMarkerNotPersisted = "安全输入恢复清理标记无法持久化";
constexpr std::string_view kSecureInputPurgeIncomplete = "安全输入恢复数据清理未完成；残留被永久 copy/paste 闸阻止";
constexpr std::string_view kSecureInputEmergencyAudioStuck = "上一语音 session 的紧急音频无法删除；保持隔离且不显示恢复提示";

}  // namespace

SecureInputPrivacyBoundary::SecureInputPrivacyBoundary(Dependencies dependencies)
    : deps_(std::move(dependencies)), monitor_(deps_.clock, deps_.main) {}

void SecureInputPrivacyBoundary::log(std::string_view line) const {
  if (deps_.log) {
    deps_.log(line);
  } else {
    Log::write(line);
  }
}

void SecureInputPrivacyBoundary::startSecureInputMonitor() {
  followingChanges_ = deps_.secureInput.reportsChanges();
  if (!followingChanges_) {
    monitor_.startRepeating(kMonitorInterval, [this] { tick(); });
    return;
  }
  deps_.secureInput.setChangeHandler([weak = weakFactory_.weakPtr(), &main = deps_.main] {
    main.post(weak.bind([](SecureInputPrivacyBoundary& self) {
      if (!self.followingChanges_) return;
      self.tick();
      self.paceMonitor();
    }));
  });
  tick();
  paceMonitor();
}

void SecureInputPrivacyBoundary::stopSecureInputMonitor() {
  if (followingChanges_) deps_.secureInput.setChangeHandler(nullptr);
  followingChanges_ = false;
  monitor_.stop();
}

void SecureInputPrivacyBoundary::paceMonitor() {
  const bool needed = deps_.secureInput.isSecureEventInputEnabled() || deps_.boundary.secureInputCaptureBlocked();
  if (!needed) {
    monitor_.stop();
  } else if (!monitor_.isRunning()) {
    monitor_.startRepeating(kMonitorInterval, [this] {
      tick();
      paceMonitor();
    });
  }
}

void SecureInputPrivacyBoundary::tick() {
  const bool enabled = deps_.secureInput.isSecureEventInputEnabled();
  const double uptimeSeconds = std::chrono::duration<double>(deps_.clock.uptime()).count();
  switch (deps_.debounce.observe(enabled, uptimeSeconds)) {
    case SecureInputActivationDebounce::Observation::inactive: clearSecureInputPrivacyBoundaryIfPossible(); break;
    case SecureInputActivationDebounce::Observation::pending: break;
    case SecureInputActivationDebounce::Observation::confirmed: activateSecureInputPrivacyBoundary(); break;
  }
}

bool SecureInputPrivacyBoundary::coordinatorEntirelyQuiet() const {
  if (dictation_ != nullptr && (dictation_->captureMode() != VoiceCaptureMode::none ||
                                dictation_->activeSessionTurn() || dictation_->hasPendingDictation())) {
    return false;
  }
  if (deps_.services.hasPendingQuestionAnswerTurn()) return false;
  if (recoveryQueue_ == nullptr) return true;
  std::lock_guard guard(recoveryQueue_->lock());
  const auto segments = recoveryQueue_->orderedSegmentsUnlocked();
  const bool checkpointHeld = std::any_of(segments.begin(), segments.end(), [](const auto& segment) {
    return segment.kind == DictationCheckpointSegmentKind::checkpoint;
  });
  return !checkpointHeld && !recoveryQueue_->deliveryIntentUnlocked();
}

void SecureInputPrivacyBoundary::activateSecureInputPrivacyBoundary() {
  PrivacyBoundaryController& boundary = deps_.boundary;
  if (boundary.secureInputCaptureBlocked()) return;
  const bool purge = !coordinatorEntirelyQuiet();
  boundary.setSecureInputCaptureBlocked(true);
  // Raised by a feature on its own path too: the poll must run until the boundary can be lowered.
  if (followingChanges_) paceMonitor();
  boundary.handlePrivacyBoundary(PrivacyReason::secureInput);
  if (purge) (void)purgeDurableDictationRecoveryForSecureInput();
  deps_.interfaceState.set(AppState::error, std::string(kActivatedDetail));
}

void SecureInputPrivacyBoundary::clearSecureInputPrivacyBoundaryIfPossible() {
  PrivacyBoundaryController& boundary = deps_.boundary;
  if (!boundary.secureInputCaptureBlocked() || deps_.secureInput.isSecureEventInputEnabled()) return;
  boundary.resumeSpeechSurfaceAfterPrivacyBoundaryIfSafe(PrivacyReason::secureInput);
  if (!boundary.anyCaptureBlocked()) deps_.interfaceState.set(AppState::idle, std::string(kClearedDetail));
}

void SecureInputPrivacyBoundary::writeMarker() {
  try {
    DictationRecoveryDirectory::writeMarker(DictationRecoveryDirectory::secureInputMarkerName);
  } catch (const std::exception&) {
    log(kSecureInputMarkerNotPersisted);
  }
}

void SecureInputPrivacyBoundary::removeMarker() {
  DictationRecoveryDirectory::removeLeaf(
      DictationRecoveryDirectory::markerURL(DictationRecoveryDirectory::secureInputMarkerName));
}

bool SecureInputPrivacyBoundary::markerExists() const {
  return DictationRecoveryDirectory::markerExists(DictationRecoveryDirectory::secureInputMarkerName);
}

bool SecureInputPrivacyBoundary::purgeDurableDictationRecoveryForSecureInput() {
  deps_.recovery.abandonRecoveryAttempts();
  dictationRecoverySecureCleanupBlocked_ = true;
  writeMarker();

  std::optional<Uuid> session;
  if (recoveryQueue_ != nullptr) {
    session = recoveryQueue_->activeSessionID();
    if (!session) {
      std::lock_guard guard(recoveryQueue_->lock());
      if (const auto intent = recoveryQueue_->deliveryIntentUnlocked()) session = intent->sessionID;
    }
  }
  if (session) {
    try {
      recoveryQueue_->purgeSessionAndExternalDeliveryIntent(*session);
    } catch (const std::exception&) {
      // The marker and the block stay: recovery stays quarantined and the next clean-up tries again.
      dictationRecoveryLoadedAtLaunch_ = true;
      log(kSecureInputPurgeIncomplete);
      return false;
    }
    removeMarker();
    dictationRecoverySecureCleanupBlocked_ = false;
    dictationRecoveryLoadedAtLaunch_ = false;
    deps_.recovery.clearDictationSegments();
    return true;
  }
  removeMarker();
  dictationRecoverySecureCleanupBlocked_ = false;
  return true;
}

void SecureInputPrivacyBoundary::discardPreviousTurnArtifacts(std::string_view reason, bool resetStatus) {
  if (dictationRecoverySecureCleanupBlocked_ || markerExists()) (void)purgeDurableDictationRecoveryForSecureInput();

  bool provablyNothing = !dictationRecoveryLoadedAtLaunch_ && !dictationRecoverySecureCleanupBlocked_ &&
                         !deps_.recovery.currentTurnDeliveryDiscardPending() &&
                         !DictationRecoveryDirectory::markerExists(DictationRecoveryDirectory::discardMarkerName);
  if (provablyNothing && recoveryQueue_ != nullptr) {
    std::lock_guard guard(recoveryQueue_->lock());
    const auto segments = recoveryQueue_->orderedSegmentsUnlocked();
    provablyNothing = recoveryQueue_->deliveryIntentUnlocked() == std::nullopt &&
                      std::none_of(segments.begin(), segments.end(), [](const auto& segment) {
                        return segment.kind == DictationCheckpointSegmentKind::checkpoint;
                      });
  }
  if (!provablyNothing) deps_.recovery.discardDurableDeliveryAfterCurrentTurn(std::string(reason));

  const std::filesystem::path emergency = EmergencyDictationAudio::url();
  std::error_code unreadable;
  if (std::filesystem::exists(std::filesystem::symlink_status(emergency, unreadable))) {
    if (PreviousTurnEmergencyAudioDiscarder::discard(emergency)) {
      log("上一语音 session 的紧急音频已静默丢弃（" + std::string(reason) + "）");
    } else {
      log(kSecureInputEmergencyAudioStuck);
    }
  }

  if (resetStatus && deps_.interfaceState.state() == AppState::error &&
      (dictation_ == nullptr || dictation_->captureMode() == VoiceCaptureMode::none)) {
    deps_.interfaceState.set(AppState::idle, std::nullopt);
  }
}

}  // namespace roridud
