#include "privacy/SecureInputPrivacyBoundary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/SecureLocalFile.hpp"
#include "base/UniqueDescriptor.hpp"
#include "base/async/Clock.hpp"
#include "delivery/SecureInputActivationDebounce.hpp"
#include "durability/DictationCheckpointRecoveryQueue.hpp"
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

// The Recovery directory opened without creating it; nothing when it cannot be opened.
std::optional<UniqueDescriptor> secureInputOpenRecoveryDirectory(const std::filesystem::path& directory) {
  try {
    return UniqueDescriptor(
        SecureLocalFile::openDirectory(directory, false, SecureLocalFile::LeafDirectoryPolicy::unchecked));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether `name` exists in `directory`, looked at without following a link and without creating anything.
bool secureInputRecoveryFileExists(const std::filesystem::path& directory, std::string_view name) {
  if (!SecureLocalFile::validLeafName(name)) return false;
  const auto opened = secureInputOpenRecoveryDirectory(directory);
  struct stat status{};
  return opened && ::fstatat(opened->get(), std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Unlinks `name` relative to the directory opened without creating it; true when it is gone afterwards.
bool secureInputRecoveryUnlink(const std::filesystem::path& directory, std::string_view name) {
  if (!SecureLocalFile::validLeafName(name)) return false;
  const auto opened = secureInputOpenRecoveryDirectory(directory);
  if (!opened) return true;  // no directory, no file
  const std::string leaf(name);
  if (::unlinkat(opened->get(), leaf.c_str(), 0) == 0) return true;
  struct stat status{};
  return ::fstatat(opened->get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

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
  monitor_.startRepeating(kMonitorInterval, [this] { tick(); });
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
    const int directory = SecureLocalFile::openDirectory(deps_.recoveryDirectory, true,
                                                         SecureLocalFile::LeafDirectoryPolicy::requireOwnerOnly);
    ::close(directory);
    SecureLocalFile::atomicWrite(asBytes(kMarkerContent), deps_.recoveryDirectory / std::string(kMarkerName),
                                 kMarkerMaximumBytes);
  } catch (const std::exception&) {
    log(kSecureInputMarkerNotPersisted);
  }
}

void SecureInputPrivacyBoundary::removeMarker() {
  (void)secureInputRecoveryUnlink(deps_.recoveryDirectory, kMarkerName);
}

bool SecureInputPrivacyBoundary::markerExists() const {
  return secureInputRecoveryFileExists(deps_.recoveryDirectory, kMarkerName);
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
                         !secureInputRecoveryFileExists(deps_.recoveryDirectory, kDeliveryDiscardMarkerName);
  if (provablyNothing && recoveryQueue_ != nullptr) {
    std::lock_guard guard(recoveryQueue_->lock());
    const auto segments = recoveryQueue_->orderedSegmentsUnlocked();
    provablyNothing = recoveryQueue_->deliveryIntentUnlocked() == std::nullopt &&
                      std::none_of(segments.begin(), segments.end(), [](const auto& segment) {
                        return segment.kind == DictationCheckpointSegmentKind::checkpoint;
                      });
  }
  if (!provablyNothing) deps_.recovery.discardDurableDeliveryAfterCurrentTurn(std::string(reason));

  if (secureInputRecoveryFileExists(deps_.recoveryDirectory, kEmergencyAudioName)) {
    if (secureInputRecoveryUnlink(deps_.recoveryDirectory, kEmergencyAudioName)) {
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
