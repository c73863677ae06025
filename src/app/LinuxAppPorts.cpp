/*
 * Builds the adapters an AppPorts consists of, keeps them in one Impl and hands them out. The
 * constructor makes them once, and ports() fills an AppPorts with shared pointers, raw pointers
 * into Impl and factories for the windows. The raw pointers tie that AppPorts to the LinuxAppPorts
 * it came from. Which secret store is used depends on whether a session bus looks reachable when
 * the store is made. The static functions need no instance, so a key check or the library's
 * preparation can run before the ports are built.
 */
#include "app/LinuxAppPorts.hpp"
#include "bounded/pill/BoundedSessionPrivacyPillController.hpp"
#include "platform/linux/audio/PulseInputDeviceIdentity.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio/view/QtSpeakingIndicatorPanel.hpp"
#include "delivery/ClipboardSnapshotHelperClient.hpp"
#include "durability/view/QtTranscriptReviewPanel.hpp"
#include "app/LinuxAgentIsland.hpp"
#include "island/view/AgentIslandController.hpp"
#include "memoryreview/view/MemoryCardPanel.hpp"

#include <QGuiApplication>
#include "response/delivery/view/QtResultSlipPanel.hpp"
#include "foundation/Log.hpp"
#include "platform/linux/atspi/AccessibilitySecureInputProbe.hpp"
#include "platform/linux/atspi/AtspiAccessibilityBackend.hpp"
#include "platform/linux/atspi/AtspiBrowserPageQuery.hpp"
#include "mcp/client/MCPStreamableHTTPTransport.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "platform/linux/net/BeastWebSocketConnector.hpp"
#include "platform/linux/language/Cld2LanguageRecognizer.hpp"
#include "platform/linux/files/DebianPackageCodeIdentityInspector.hpp"
#include "platform/linux/files/FilePreferences.hpp"
#include "platform/linux/files/InotifyDirectoryChangeWatching.hpp"
#include "platform/linux/audio/PulseMicrophonePermissionPort.hpp"
#include "platform/linux/session/LibsecretSecretStore.hpp"
#include "platform/linux/session/LogindLoginSessionSource.hpp"
#include "platform/linux/session/SessionBusWatch.hpp"
#include "platform/linux/net/NetworkIOThread.hpp"
#include "platform/linux/audio/PulseAudioCaptureBackend.hpp"
#include "platform/linux/audio/PulseAudioPlaybackBackend.hpp"
#include "platform/linux/audio/PulseDefaultOutputRouteListener.hpp"
#include "platform/linux/audio/PulseOutputRouteResolver.hpp"
#include "platform/linux/x11/X11IndicatorWindow.hpp"
#include "platform/linux/ocr/TesseractTextRecognizer.hpp"
#include "platform/linux/x11/X11Pasteboard.hpp"
#include "platform/linux/x11/X11WindowPixelCapture.hpp"
#include "platform/linux/x11/X11WindowServerSnapshot.hpp"
#include "platform/linux/x11/XInputFnKeySource.hpp"
#include "platform/linux/x11/XTestKeyInjector.hpp"
#include "platform/linux/x11/XcbConnect.hpp"

namespace roridud {

namespace {

// The sink for options that hand over a std::string line. A string_view does not convert to
// std::string by itself, so the accessibility backend and the preferences get their own lambdas
// around Log::write.
void linuxPortsLog(const std::string& line) { Log::write(line); }

// libsecret reaches the Secret Service over the session bus; without one it would try to launch a bus and block
// the launch instead of answering, so the store is then reported unreachable, as the port says. (A bus that does
// not answer yet is waited for on the store's own thread, which a quit releases.)
bool linuxSessionBusReachable() {
  // A bus the watch reports as absent settles the answer before the environment is looked at, even
  // when an address is set there.
  if (SessionBusWatch::state() == SessionBusWatch::State::absent) return false;
  // A non-empty address counts as reachable without a connection being tried; an empty one is
  // treated as unset.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return true;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  // With no address set, the socket in the runtime directory decides:
  // XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/bus. The error_code overload makes a
  // missing or unreadable path answer false instead of throwing during launch.
  return runtime != nullptr && *runtime != '\0' &&
         std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error);
}

// Stands in for the keyring when no session bus can be reached. Reads and lists carry an empty
// payload beside notAvailable, so callers have to look at the status before the data. keyringWords
// turns the same status into the sentence about a keyring that does not answer.
class UnreachableSecretStore final : public SecretStore {
 public:
  SecretReadResult read(std::string_view, std::string_view) override { return {secret_status::notAvailable, {}}; }
  std::int32_t add(std::string_view, std::string_view, ByteView, const SecretItemAttributes&) override {
    return secret_status::notAvailable;
  }
  std::int32_t remove(std::string_view, std::string_view) override { return secret_status::notAvailable; }
  SecretListResult list(std::string_view) override { return {secret_status::notAvailable, {}}; }
  // Every call answers at once: nothing ever waits on it.
  void cancelForShutdown() override {}
};

// The bus is looked at once per call and the choice is fixed in the object returned. A bus that
// appears later does not turn an UnreachableSecretStore into a working one; only another call can
// choose differently.
std::shared_ptr<SecretStore> linuxSecretStore() {
  if (!linuxSessionBusReachable()) return std::make_shared<UnreachableSecretStore>();
  return std::make_shared<LibsecretSecretStore>(LibsecretSecretStore::defaultLockFile());
}

// Only the log is set; the other options keep the backend's defaults.
PulseAudioCaptureBackend::Options linuxCaptureOptions() {
  PulseAudioCaptureBackend::Options options;
  options.log = linuxPortsLog;
  return options;
}

PulseAudioPlaybackBackend::Options linuxPlaybackOptions() {
  PulseAudioPlaybackBackend::Options options;
  options.log = linuxPortsLog;
  return options;
}

}  // namespace

// Members are built in the order they are declared here, whatever order the initializer list has,
// and destroyed in reverse. An adapter that is built from another must therefore stay below it.
struct LinuxAppPorts::Impl {
  // An empty dictationKey selects XInputFnKeySource::kDefaultKeysym; any other text is passed on
  // unchecked, since dictationKeyRefusal is the separate check. The secret store is chosen here
  // too, so the state of the session bus at this moment holds for the life of the ports.
  Impl(Clock& clock, Executor& main, const std::string& dictationKey)
      : capture(std::make_shared<PulseAudioCaptureBackend>(linuxCaptureOptions(), clock)),
        playback(std::make_shared<PulseAudioPlaybackBackend>(linuxPlaybackOptions())),
        outputRouteResolver(std::make_shared<PulseOutputRouteResolver>()),
        outputRouteListener(std::make_shared<PulseDefaultOutputRouteListener>()),
        fnKey(clock, main, dictationKey.empty() ? std::string(XInputFnKeySource::kDefaultKeysym) : dictationKey),
        accessibility({}, AccessibilityBackend::kMessagingTimeout, [](std::string_view line) { Log::write(line); }),
        secureInput(accessibility),
        loginSessions(main),
        network(std::make_shared<NetworkIOThread>()),
        webSockets(BeastWebSocketConnector::Options{}, network),
        http(std::make_shared<BeastHttpClient>(BeastHttpClient::Options{}, network)),
        mcpHttp(std::make_shared<BeastHttpClient>(
            BeastHttpClient::Options{TlsTrust::system(), MCPStreamableHTTPTransport::sessionResourceTimeout},
            network)),
        secrets(linuxSecretStore()),
        clipboardSnapshots(
            std::make_shared<ClipboardSnapshotHelperClient>(ClipboardSnapshotHelperConfiguration::production(), clock)),
        preferences(FilePreferences::defaultURL(), [](std::string_view line) { Log::write(line); }) {}

  std::shared_ptr<PulseAudioCaptureBackend> capture;
  std::shared_ptr<PulseAudioPlaybackBackend> playback;
  std::shared_ptr<PulseOutputRouteResolver> outputRouteResolver;
  std::shared_ptr<PulseDefaultOutputRouteListener> outputRouteListener;
  XInputFnKeySource fnKey;
  X11Pasteboard pasteboard;
  // Must stay above secureInput, which is constructed from it and so has to be built later and
  // destroyed earlier.
  AtspiAccessibilityBackend accessibility;
  DebianPackageCodeIdentityInspector codeIdentity;
  XTestKeyInjector keyInjector;
  AccessibilitySecureInputProbe secureInput;
  PulseMicrophonePermissionPort permission;
  LogindLoginSessionSource loginSessions;
  // Must stay above webSockets, http and mcpHttp: their initializers are given this pointer, and
  // it would still be unconstructed if it were declared below them.
  std::shared_ptr<NetworkIOThread> network;
  BeastWebSocketConnector webSockets;
  std::shared_ptr<BeastHttpClient> http;
  // A second client on the same I/O thread, kept apart from http because its options differ: the
  // system's TLS trust and the MCP transport's session resource timeout, where http takes the
  // defaults.
  std::shared_ptr<BeastHttpClient> mcpHttp;
  // Shared because secretStore() gives out ownership, while ports() passes only the raw pointer.
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<ClipboardSnapshotHelperClient> clipboardSnapshots;
  Cld2LanguageRecognizer languageRecognizer;
  InotifyDirectoryChangeWatching directoryWatching;
  // Screen context's: their display connections are opened at the first look at a window, the models at the
  // first recognition.
  X11WindowServerSnapshot windowServer;
  // A second object of the same type as windowServer, handed out under its own port, so its users
  // and those of windowServer do not work on one object.
  X11WindowServerSnapshot screenWindowServer;
  X11WindowPixelCapture windowPixels;
  TesseractTextRecognizer textRecognition;
  AtspiBrowserPageQuery browserPages;
  FilePreferences preferences;
};

std::unique_ptr<SpeakingIndicatorPanel> LinuxAppPorts::makeSpeakingIndicatorPanel() {
  QtSpeakingIndicatorPanel::Options options;
  // Asked each time a panel is made, so the option reflects the compositing manager at that moment
  // and not the one at launch.
  options.opaque = !X11IndicatorWindow::compositingManagerRunning();
  // Done after the window is shown, with its id. X window ids fit in 32 bits, so narrowing the
  // toolkit's wider integer loses nothing.
  options.afterShow = [](std::uintptr_t window) {
    X11IndicatorWindow::declareOnEveryDesktop(static_cast<std::uint32_t>(window));
  };
  return std::make_unique<QtSpeakingIndicatorPanel>(std::move(options));
}

namespace {

// " (for example A, B or C)" of keys this keyboard carries on their own first level, so that a suggestion is never
// refused in turn; empty when it carries none of them.
std::string usableKeyExamples() {
  std::vector<std::string> usable;
  for (const char* name : {"Control_R", "Super_R", "Alt_R", "Menu", "F9"}) {
    // The size is tested first, so once three keys are found the remaining names are not examined.
    // The order of the list is the order of preference.
    if (usable.size() < 3 && XInputFnKeySource::examineKey(name) == XInputFnKeySource::KeyProblem::none) {
      usable.emplace_back(name);
    }
  }
  // With nothing to suggest, the caller's sentence simply closes with its full stop after the
  // empty string.
  if (usable.empty()) return {};
  std::string text = " (for example " + usable.front();
  // The last key is joined with "or", the ones before it with a comma. With Control_R, Super_R and
  // F9, index 1 gives ", Super_R" and index 2 gives " or F9"; a single key skips the loop and
  // yields " (for example F9)".
  for (std::size_t index = 1; index < usable.size(); ++index) {
    text += (index + 1 == usable.size() ? " or " : ", ") + usable[index];
  }
  return text + ")";
}

}  // namespace

std::optional<std::string> LinuxAppPorts::dictationKeyRefusal(const std::optional<std::string>& dictationKey) {
  const std::string name = dictationKey.value_or(XInputFnKeySource::kDefaultKeysym);
  // There is no default label, so a compiler that checks switches over enums can point out a
  // KeyProblem added later without a sentence of its own.
  switch (XInputFnKeySource::examineKey(name)) {
    case XInputFnKeySource::KeyProblem::none:
      return std::nullopt;
    case XInputFnKeySource::KeyProblem::unknownName:
      return "The dictation key \"" + name + "\" is not an X keysym name" + usableKeyExamples() + ".";
    case XInputFnKeySource::KeyProblem::shiftedLevel:
      return "The dictation key \"" + name +
             "\" is typed with Shift (or another level) on this keyboard; name a key's own keysym" +
             usableKeyExamples() + ".";
    case XInputFnKeySource::KeyProblem::notOnKeyboard:
      return "No key of this keyboard carries the dictation key \"" + name + "\"; name one it carries" +
             usableKeyExamples() + ".";
    // No examples are offered here: usableKeyExamples() relies on the same examineKey() check that
    // has just been unable to give an answer.
    case XInputFnKeySource::KeyProblem::uncheckable:
      return "The dictation key \"" + name +
             "\" cannot be checked: no X display, and no keyboard layout of this system could be read.";
  }
  // Reached only for a value outside the cases above, which is then treated as no refusal.
  return std::nullopt;
}

void LinuxAppPorts::prepareAccessibility() { AtspiAccessibilityBackend::prepareLibrary(); }

std::unique_lock<std::mutex> LinuxAppPorts::holdDisplayOpening() { return lockXDisplayOpening(); }

// The qualification is needed: an unqualified call would find this member first and recurse
// without end.
void LinuxAppPorts::nameXAuthorityFile() { roridud::nameXAuthorityFile(); }

LinuxAppPorts::LinuxAppPorts(Clock& clock, Executor& main, const std::string& dictationKey)
    : impl_(std::make_unique<Impl>(clock, main, dictationKey)) {}

// Defined here, where Impl is complete, because unique_ptr cannot delete an incomplete type.
LinuxAppPorts::~LinuxAppPorts() = default;

std::shared_ptr<SecretStore> LinuxAppPorts::secretStore() const { return impl_->secrets; }

// Makes a new store on each call and looks at the bus again, so it is never the object that
// ports() and secretStore() refer to.
std::shared_ptr<SecretStore> LinuxAppPorts::sessionSecretStore() { return linuxSecretStore(); }

// Each call fills a new AppPorts over the same adapters, so two results share the capture, the key
// source and the rest. The exception is the input device identity, which is created anew per call
// and lives in the closure that uses it.
AppPorts LinuxAppPorts::ports() const {
  Impl& i = *impl_;
  AppPorts ports;
  ports.capture = i.capture;
  ports.playback = i.playback;
  ports.outputRouteResolver = i.outputRouteResolver;
  ports.outputRouteListener = i.outputRouteListener;
  // From here on, a port set with an address is not owned by the AppPorts and dangles once this
  // LinuxAppPorts is destroyed. The ones assigned as shared pointers are also held by the Impl.
  ports.fnKey = &i.fnKey;
  ports.pasteboard = &i.pasteboard;
  ports.accessibility = &i.accessibility;
  ports.codeIdentity = &i.codeIdentity;
  ports.keyInjector = &i.keyInjector;
  ports.secureInput = &i.secureInput;
  ports.permission = &i.permission;
  ports.loginSessions = &i.loginSessions;
  ports.webSockets = &i.webSockets;
  ports.http = i.http;
  ports.mcpHttp = i.mcpHttp;
  ports.secrets = i.secrets.get();
  ports.languageRecognizer = &i.languageRecognizer;
  ports.clipboardSnapshots = i.clipboardSnapshots;
  ports.directoryWatching = &i.directoryWatching;
  ports.windowServer = &i.windowServer;
  ports.screenWindowServer = &i.screenWindowServer;
  ports.windowPixels = &i.windowPixels;
  ports.textRecognition = &i.textRecognition;
  ports.browserPages = &i.browserPages;
  ports.preferences = &i.preferences;
  // The delivery lane's own thread waits between read-backs; it holds no lock of the main loop.
  ports.sleep = [](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); };
  ports.makeTranscriptReviewPanel = [](TranscriptReviewController& controller) {
    return std::make_unique<QtTranscriptReviewPanel>(controller);
  };
  // The screen is looked up when the function is called, not when the ports are built.
  ports.transcriptReviewScreen = [] { return QtTranscriptReviewPanel::defaultTargetScreen(); };
  ports.makeResultSlipPanel = [](ResultSlipController& controller) {
    return std::make_unique<QtResultSlipPanel>(controller);
  };
  ports.resultSlipScreen = [] { return QtResultSlipPanel::defaultTargetScreen(); };
  ports.makeAgentIsland = [] { return makeLinuxAgentIsland(linuxPortsLog); };
  // The return type is spelled out because the lambda would otherwise return a unique_ptr to
  // MemoryCardPanel instead of one to the interface.
  ports.makeMemoryCardSurface = []() -> std::unique_ptr<MemoryCardSurface> {
    MemoryCardPanel::Options options;
    // Offscreen rendering has no X display to take the chords on.
    options.grabsChords = QGuiApplication::platformName() == QStringLiteral("xcb");
    options.log = [](const std::string& line) { linuxPortsLog(line); };
    return std::make_unique<MemoryCardPanel>(std::move(options));
  };
  // The default PulseAudio source, named by the server: its own connection, made at the first recording.
  ports.inputDeviceUID = [identity = std::make_shared<PulseInputDeviceIdentity>()] { return identity->currentUID(); };
  ports.makePrivacyPill = [] { return std::make_unique<BoundedSessionPrivacyPillController>(); };
  return ports;
}

}  // namespace roridud
