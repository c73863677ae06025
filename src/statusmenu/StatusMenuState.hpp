#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "screen/ScreenContextVocabulary.hpp"
#include "statusmenu/lines/StatusMenuLines.hpp"

namespace roridud {

enum class FixedSpeechReadiness;

// The last probe of the personal MCP sources.
struct PersonalMCPHealthSummary {
  int configuredCount = 0;
  int healthyCount = 0;
  int degradedCount = 0;
  int unavailableCount = 0;
  Date checkedAt;

  friend bool operator==(const PersonalMCPHealthSummary&, const PersonalMCPHealthSummary&) = default;
};

enum class MicrophoneAuthorization { authorized, denied, notDetermined, unavailable, onlyOutputMonitor, unknown };

// The microphone row when the sound server's only source repeats an output.
inline constexpr const char* kMicrophoneOnlyOutputMonitor = "只有输出设备的监听源，不是麦克风（可用 PULSE_SOURCE 指定）";
// The microphone row when the default source repeats an output and `microphone`, a source beside it, would serve
// (only the monitor when there is none).
[[nodiscard]] std::string microphoneOutputMonitorRow(const std::optional<std::string>& microphone);

// Everything the health section reads, gathered by the application at each snapshot (the permission rows are
// asked of the desktop then; none of them prompts).
struct StatusMenuHealthInputs {
  std::optional<std::string> captureHealthNote;
  std::optional<std::string> memoryRecoveryScanHealthNote;
  std::optional<std::string> memoryReviewReadbackHealthNote;
  std::optional<std::string> memoryMaintenanceHealthNote;
  std::optional<std::string> memoryIntegrityHealthNote;
  // A folder above what the program keeps that others may write, in the user's words.
  std::optional<std::string> exposedFolderHealthNote;
  // Why the encrypted store could not be opened, in the user's words.
  std::optional<std::string> storageHealthNote;
  std::optional<std::string> lastAbnormalExit;
  bool gatewayConfigured = false;
  bool gatewayConnected = false;
  MicrophoneAuthorization microphone = MicrophoneAuthorization::unknown;
  // With `onlyOutputMonitor`: a source beside the monitor that would serve as the microphone.
  std::optional<std::string> microphoneBesideMonitor;
  // Linux: the accessibility bus switch, and an X11 session that lets the key be listened to globally.
  bool accessibilityGranted = false;
  bool keyListeningGranted = false;
  // Linux: the window capture (Composite) the screen context reads through.
  bool screenCaptureGranted = false;
  ScreenContextState screenContext = ScreenContextState::off;
  bool runtimeEnvironmentPresent = false;
  // Nothing when the context-sources file was refused; only read with a runtime environment.
  std::optional<int> personalMCPSourceCount;
  std::optional<PersonalMCPHealthSummary> personalMCPHealth;
  // Declared opaque here (a scoped enum is complete): value-initialized it is `warming`.
  FixedSpeechReadiness speechReadiness{};
  bool sessionsLoaded = false;
  std::size_t codexSessions = 0;
  std::size_t claudeSessions = 0;
  std::size_t otherSessions = 0;
};

[[nodiscard]] StatusMenuHealthSnapshot makeStatusMenuHealthSnapshot(const StatusMenuHealthInputs& inputs);

// The personal MCP status words of the personalization submenu.
[[nodiscard]] std::string personalMCPMenuLabel(bool runtimeEnvironmentPresent, std::optional<int> sourceCount,
                                               const std::optional<PersonalMCPHealthSummary>& summary);

// The task lines as the tasks submenu orders them: waiting first, then by project title, provider and run id;
// lines that share a project and provider are numbered 1, 2, ... in that order, a line alone keeps its ordinal.
[[nodiscard]] StatusMenuTaskSnapshot orderedStatusMenuTasks(const std::map<std::string, StatusMenuTaskLine>& byRunID);

}  // namespace roridud
