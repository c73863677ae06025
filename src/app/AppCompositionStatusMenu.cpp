// What the status menu reads of the composition.

#include "app/AppCompositionParts.hpp"

#include "app/LocalStorageFailureCode.hpp"
#include "platform/FnKeySource.hpp"
#include "platform/PermissionPort.hpp"
#include "screen/ScreenContextService.hpp"
#include "statusmenu/StatusMenuState.hpp"

namespace roridud {

AnchoredInsertionLedger& AppComposition::insertionLedger() { return parts_->insertionLedger; }
RecentDeliveryLog& AppComposition::recentDeliveries() { return parts_->outcome->recentDeliveries(); }
sync::SyncRuntimeController* AppComposition::syncRuntime() { return parts_->syncController.get(); }
sync::SyncRootKeyManaging* AppComposition::syncPairing() { return parts_->syncRootKey.get(); }
Pasteboard& AppComposition::pasteboard() { return *parts_->ports.pasteboard; }
PasteboardSnapshotCapturing& AppComposition::clipboardSnapshots() { return *parts_->ports.clipboardSnapshots; }

// The folder and the root key are remembered in the secret store; the user chooses the folder from the menu.
void AppComposition::Parts::buildSync() {
  syncBookmarks = std::make_unique<sync::KeychainSyncFolderBookmarkStore>(*ports.secrets);
  syncRootKey = std::make_unique<sync::KeychainSyncRootKeyProvider>(*ports.secrets);
  syncController = std::make_unique<sync::SyncRuntimeController>(identity->ownerID, identity->deviceID, *store,
                                                                  *syncBookmarks, *syncRootKey,
                                                                  correctionLearning.get());
}

bool AppComposition::reloadConfiguration(const std::function<const AppConfig*()>& load) {
  Parts& p = *parts_;
  if (p.stream) p.stream->disconnect();
  p.unifiedTurn->cancelPendingUnifiedVoiceTurn(std::nullopt);
  p.env.config = load();
  // The old stream's late events would reach the dictation as the new one's.
  if (p.stream) p.stream->onEvent = nullptr;
  p.agentLoop.reset();
  p.agentLoopWebSocket.reset();
  p.stream.reset();
  if (p.env.config == nullptr) return false;
  p.buildGatewayStream();
  p.bindDictationStream();
  if (p.stream) (void)p.stream->openConnection();
  return true;
}

StatusMenuHealthInputs AppComposition::statusMenuHealthInputs(bool askTheSoundServer) {
  const Parts& p = *parts_;
  StatusMenuHealthInputs in;
  in.gatewayConfigured = p.env.config != nullptr;
  if (p.storeClosedForWantOfKeyring()) {
    in.storageHealthNote = "未打开：本机密钥环未应答；听写照常写入，结果仅保存在内存中，密钥环应答后自动保存";
  } else if (p.storeFailure) {
    const bool full = p.storeClosedForWantOfSpace();
    // The code is the log's; the row says what it means.
    in.storageHealthNote = "无法打开：" +
                           (full ? std::string("磁盘空间不足，腾出空间后自动打开") : localStorageFailureWords(*p.storeFailure)) +
                           "；听写与回答只保留到本次退出";
  } else if (auto full = p.fullDiskWhileOpenNote()) {
    // Open, on a disk that filled since: named while it lasts, gone at the first opening after space returns.
    in.storageHealthNote = std::move(full);
    in.storageFull = true;
  }
  // A few lstat calls: asked again at each opening, so that a folder the user closed stops being named.
  if (const auto exposed = AppPaths::exposedFolder()) in.exposedFolderHealthNote = AppPaths::describe(*exposed);
  in.gatewayConnected = p.stream && p.stream->isConnected();
  // A Linux desktop asks no permission for the microphone; the port says whether the sound server gives one.
  if (askTheSoundServer) {
    switch (p.ports.permission->audioCaptureAuthorizationStatus()) {
      case AudioCaptureAuthorizationStatus::authorized:
        in.microphone = MicrophoneAuthorization::authorized;
        break;
      case AudioCaptureAuthorizationStatus::denied:
      case AudioCaptureAuthorizationStatus::restricted:
        in.microphone = MicrophoneAuthorization::denied;
        break;
      case AudioCaptureAuthorizationStatus::notDetermined:
        in.microphone = MicrophoneAuthorization::notDetermined;
        break;
      case AudioCaptureAuthorizationStatus::unavailable:
        in.microphone = MicrophoneAuthorization::unavailable;
        break;
      case AudioCaptureAuthorizationStatus::onlyOutputMonitor:
        in.microphone = MicrophoneAuthorization::onlyOutputMonitor;
        in.microphoneBesideMonitor = p.ports.permission->microphoneBesideOutputMonitor();
        break;
    }
  }
  in.accessibilityGranted = p.ports.accessibility->isTrusted();
  // The X11 session lets the dictation key be listened to while its tap exists and is enabled.
  in.keyListeningGranted = p.ports.fnKey != nullptr && p.ports.fnKey->tapExists() && p.ports.fnKey->tapEnabled();
  // An X11 session asks no permission to read a window: every client of the user's display may, so the row says
  // whether the desktop's window capture exists at all.
  in.screenCaptureGranted = p.screenContext->captureAvailable();
  in.screenContext = p.screenContext->service().state();
  in.runtimeEnvironmentPresent = p.runtimeEnvironment != nullptr;
  in.personalMCPSourceCount = p.personalMCP != nullptr ? p.personalMCP->sourceCount() : std::optional<int>(0);
  in.speechReadiness = p.speechOutput->fixedPhrases().readiness();
  if (p.memoryReviews) p.memoryReviews->fill(in);
  return in;
}

}  // namespace roridud
