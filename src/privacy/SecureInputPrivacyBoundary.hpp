#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/async/Timer.hpp"
#include "base/async/WeakPtr.hpp"

namespace roridud {

class Clock;
class DictationPrivacyParticipant;
class DictationRecoveryPrivacyParticipant;
class Executor;
class InterfaceState;
class PrivacyBoundaryController;
class PrivacyBoundaryServices;
class SecureInputActivationDebounce;
class SecureInputProbe;

// The secure-input boundary: a 0.1-second poll of the desktop's secure keyboard input that raises the boundary
// once input has gone to a password field for 0.3 s without a break, and lowers it when it has left. Over a probe
// that reports its changes, the poll runs only while secure input is on or the boundary is up, and a change wakes
// it; while input goes elsewhere and nothing changes, the main loop is not woken at all. The purge
// of durable dictation recovery that may hold what was said around the password; and the clean-up, at launch and
// before every new voice gesture, of what an earlier voice session left behind.
//
// The purge and the clean-up are the dictation durability's own (its marker-bracketed purge, its discard of the
// current turn's durable delivery, its emergency audio): this boundary decides when, and asks.
//
// Threading: belongs to the main executor (the poll timer runs there). The debounce is shared with the paste
// injector and has its own lock.
class SecureInputPrivacyBoundary {
 public:
  static constexpr std::chrono::milliseconds kMonitorInterval{100};
  static constexpr std::string_view kActivatedDetail =
      "密码/安全输入已开启；录音、上下文、屏幕读取、播报和本轮恢复数据已停止";
  static constexpr std::string_view kClearedDetail = "安全输入已关闭；语音待命已恢复";

  struct Dependencies {
    Executor& main;
    Clock& clock;
    PrivacyBoundaryController& boundary;
    InterfaceState& interfaceState;
    SecureInputProbe& secureInput;
    SecureInputActivationDebounce& debounce;
    PrivacyBoundaryServices& services;
    DictationRecoveryPrivacyParticipant& recovery;
    // The process log unless a test listens.
    std::function<void(std::string_view)> log;
  };

  explicit SecureInputPrivacyBoundary(Dependencies dependencies);
  SecureInputPrivacyBoundary(const SecureInputPrivacyBoundary&) = delete;
  SecureInputPrivacyBoundary& operator=(const SecureInputPrivacyBoundary&) = delete;

  void setDictation(DictationPrivacyParticipant* dictation) { dictation_ = dictation; }

  // (Re)starts the poll, or over a probe that reports its changes, follows them.
  void startSecureInputMonitor();
  void stopSecureInputMonitor();
  // Whether the 0.1-second poll runs now.
  [[nodiscard]] bool monitorTicking() const { return monitor_.isRunning(); }
  // Raises the boundary at once; also for features that meet secure input on their own path.
  void activateSecureInputPrivacyBoundary();
  void clearSecureInputPrivacyBoundaryIfPossible();
  // True when the purge is complete.
  bool purgeDurableDictationRecoveryForSecureInput();
  // True when everything an earlier session left is gone.
  bool discardPreviousTurnArtifacts(std::string_view reason, bool resetStatus);

 private:
  void tick();
  // Following changes: ticks only while there is something to debounce or to lower.
  void paceMonitor();
  [[nodiscard]] bool coordinatorEntirelyQuiet() const;

  Dependencies deps_;
  DictationPrivacyParticipant* dictation_ = nullptr;
  Timer monitor_;
  bool followingChanges_ = false;
  // The status line's generation once the raised boundary was shown: the lowered one is said only over that, never
  // over what an action of the user's said meanwhile (a pairing key typed into a password field, then imported).
  std::optional<std::uint64_t> activatedGeneration_;
  WeakPtrFactory<SecureInputPrivacyBoundary> weakFactory_{this};
};

}  // namespace roridud
