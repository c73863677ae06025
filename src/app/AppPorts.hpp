#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "durability/TranscriptReviewController.hpp"
#include "memoryreview/MemoryCardController.hpp"
#include "response/delivery/ResultSlipController.hpp"

namespace roridud {

class AccessibilityBackend;
class AudioCaptureBackend;
class AudioOutputRouteChangeListening;
class AudioOutputRouteResolving;
class AudioPlaybackBackend;
class CodeIdentityInspector;
class DirectoryChangeWatching;
class FnKeySource;
class AgentIslandController;
class BoundedSessionPrivacyPillController;
class HttpClient;
class KeyInjector;
class LanguageRecognizer;
class LoginSessionSource;
class Pasteboard;
class PasteboardSnapshotCapturing;
class PermissionPort;
class Preferences;
class SecretStore;
class SecureInputProbe;
class TextRecognitionEngine;
class BrowserPageQuery;
class WindowPixelCapture;
class WindowServerSnapshot;
class UnifiedVoiceTurnStarting;
class WebSocketConnector;

// What the composition is built over: the operating system's ports (the Linux adapters in the application, the
// simulated ones in tests), the review panel's window, and the neighbours of later subsystems. Nothing here is
// owned; every referenced object must outlive the composition.
// Threading: a value, filled on the main executor before the composition is built.
struct AppPorts {
  std::shared_ptr<AudioCaptureBackend> capture;
  // Absent: speech playback does not run through the voice engine.
  std::shared_ptr<AudioPlaybackBackend> playback;
  // The default output device and its changes; either absent: no route is trusted and nothing is spoken.
  std::shared_ptr<AudioOutputRouteResolving> outputRouteResolver;
  std::shared_ptr<AudioOutputRouteChangeListening> outputRouteListener;
  FnKeySource* fnKey = nullptr;
  Pasteboard* pasteboard = nullptr;
  AccessibilityBackend* accessibility = nullptr;
  const CodeIdentityInspector* codeIdentity = nullptr;
  KeyInjector* keyInjector = nullptr;
  SecureInputProbe* secureInput = nullptr;
  const PermissionPort* permission = nullptr;
  LoginSessionSource* loginSessions = nullptr;
  WebSocketConnector* webSockets = nullptr;
  std::shared_ptr<HttpClient> http;
  // The client of the owner's Streamable HTTP MCP servers, whose whole exchange fits the MCP transport's session
  // budget; absent: a context sources file naming one is refused.
  std::shared_ptr<HttpClient> mcpHttp;
  // The owner identity and the encrypted store's key; absent: neither exists and long dictation has no
  // recovery queue.
  SecretStore* secrets = nullptr;
  // The dominant language of a text, for speech whose script does not tell; absent: such speech is English.
  const LanguageRecognizer* languageRecognizer = nullptr;
  // Wakes the delegated speech queue when another process drops a request into its folder; absent: the queue is
  // looked at only when its voice is regained or a capture ends.
  DirectoryChangeWatching* directoryWatching = nullptr;
  // The clipboard snapshots of a paste: the snapshot helper in the application.
  std::shared_ptr<PasteboardSnapshotCapturing> clipboardSnapshots;
  // Pauses the delivery lane's thread between read-backs.
  std::function<void(std::chrono::nanoseconds)> sleep;
  TranscriptReviewController::PanelFactory makeTranscriptReviewPanel;
  TranscriptReviewController::ScreenProvider transcriptReviewScreen;
  // The result slip's window and screen; absent: no slip is ever shown.
  ResultSlipController::PanelFactory makeResultSlipPanel;
  ResultSlipController::ScreenProvider resultSlipScreen;
  // The Agent Island over the desktop; absent where nothing is shown (tests without a display): the coding
  // agents' runs are then only spoken.
  std::function<std::unique_ptr<AgentIslandController>()> makeAgentIsland;
  // The default input device's identifier, asked from the main thread; absent or answering nothing: no device
  // can be named and no bounded recording binds a capture.
  std::function<std::optional<std::string>()> inputDeviceUID;
  // The privacy pill of a bounded recording; absent where nothing is shown (tests without a display).
  std::function<std::unique_ptr<BoundedSessionPrivacyPillController>()> makePrivacyPill;
  // What screen context reads: the frontmost window, its pixels and their text; any absent: nothing is read. The
  // capture reads the window server on a thread of its own, through an instance that nothing else reads
  // (`screenWindowServer`); the application's (`windowServer`) serves the main thread.
  WindowServerSnapshot* windowServer = nullptr;
  WindowServerSnapshot* screenWindowServer = nullptr;
  WindowPixelCapture* windowPixels = nullptr;
  TextRecognitionEngine* textRecognition = nullptr;
  // Asks a browser which page its window in front shows; absent: no browser window is read.
  BrowserPageQuery* browserPages = nullptr;
  // The Memory Card's window; absent where nothing can be shown: then no memory is proposed (the agent is offered
  // no memory tool).
  std::function<std::unique_ptr<MemoryCardSurface>()> makeMemoryCardSurface;
  // The user's small preferences kept across runs (the announce-all mode among them); null: kept in memory for
  // the run.
  Preferences* preferences = nullptr;
  // Stands in for the unified voice turn in tests; left null, the composition's own controller runs.
  UnifiedVoiceTurnStarting* unifiedVoiceTurn = nullptr;
};

}  // namespace roridud
