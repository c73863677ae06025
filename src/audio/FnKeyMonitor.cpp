#include "audio/FnKeyMonitor.hpp"

#include <algorithm>
#include <chrono>

#include "base/DictationKeyName.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "foundation/Log.hpp"

namespace roridud {

namespace {

constexpr std::string_view kFnMonitorTapCreationFailed =
    "创建 event tap 失败（等待辅助功能/输入监控授权），将自动重试";
constexpr std::string_view kFnMonitorStarted = "{key} 键监听已启动（按住说话或轻点切换持续录音）";
constexpr std::string_view kFnMonitorReleaseLostWhileDeaf = "{key} 松开沿在 tap 失活期间丢失；已合成 release 收口本轮";
constexpr std::string_view kFnMonitorPortInvalid = "event tap 已失效；正在原地重建键盘监听";
constexpr std::string_view kFnMonitorReenabled = "event tap 已自动重新启用";
constexpr std::string_view kFnMonitorReenableFailed = "event tap 无法重新启用；正在原地重建键盘监听";
constexpr std::string_view kFnMonitorReleaseLostAcrossSleep =
    "{key} 松开沿在锁屏/睡眠期间丢失；watchdog 已合成 release 收口本轮";
constexpr std::string_view kFnMonitorSecondPressSwallowed =
    "持续录音的第二次 {key} 按下被系统吞掉；watchdog 已恢复停止手势";
constexpr std::string_view kFnMonitorReleaseOwed =
    "{key} 监听不可用且物理键已松开；已先于修复监听合成 release 收口本轮";
constexpr std::string_view kFnMonitorRepairedDuringLatch = "{key} 监听瞬断已原地修复；持续录音未中断";
constexpr std::string_view kFnMonitorLatchedCaptureMustStop = "持续录音期间 {key} 监听不可用；正在安全收口麦克风";

double fnMonitorSeconds(std::chrono::nanoseconds uptime) {
  return std::chrono::duration<double>(uptime).count();
}

}  // namespace

FnKeyMonitor::FnKeyMonitor(FnKeySource& source, Clock& clock, Executor& main, LogLine log)
    : source_(source),
      clock_(clock),
      main_(main),
      log_(std::move(log)),
      tapWatchdog_(clock, main),
      releaseConfirmTimer_(clock, main),
      owedReleaseTimer_(clock, main) {}

FnKeyMonitor::~FnKeyMonitor() { RORIDUD_CHECK_SEQUENCE(sequence_); }

double FnKeyMonitor::now() const { return fnMonitorSeconds(clock_.uptime()); }

void FnKeyMonitor::log(std::string_view line) const {
  const std::string named = withDictationKey(line);
  if (log_) {
    log_(named);
  } else {
    Log::write(named);
  }
}

void FnKeyMonitor::start() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  installTapWatchdogIfNeeded();
  installFreshTap();
}

void FnKeyMonitor::installTapWatchdogIfNeeded() {
  // The original asks for a 0.2 s tolerance; our timers fire on time, which stays inside it.
  if (tapWatchdog_.isRunning()) return;
  tapWatchdog_.startRepeating(kWatchdogInterval, [this] { repairTapIfNeeded(); });
}

void FnKeyMonitor::installFreshTap() {
  source_.discardTap();
  const bool created = source_.createTap(weakFactory_.weakPtr().bind(
      [](FnKeyMonitor& self, const FnKeySource::Event& event) { self.handle(event); }));
  if (!created) {
    // Retried by the watchdog every second; logged once per run of failures.
    if (!loggedTapFailure_) {
      loggedTapFailure_ = true;
      log(kFnMonitorTapCreationFailed);
    }
    stopLatchedCaptureForLostInputControlIfNeeded();
    return;
  }
  resynchronizeFromKeyState();
  source_.enableTap();
  loggedTapFailure_ = false;
  log(kFnMonitorStarted);
}

void FnKeyMonitor::handle(const FnKeySource::Event& event) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  switch (event.kind) {
    case FnKeySource::Event::Kind::keyChanged: {
      // An edge answers the grace a tick gave: the release it waited for came, or a new hold began that the grace
      // must not close. Should a release still be owed, the next tick looks again.
      owedReleaseTimer_.stop();
      const double at = event.uptime.count() == 0 ? now() : fnMonitorSeconds(event.uptime);
      auto events = interpreter_.observe(event.keyDown, at);
      scheduleReleaseConfirmIfNeeded();
      dispatch(events);
      return;
    }
    case FnKeySource::Event::Kind::disabledByTimeout:
    case FnKeySource::Event::Kind::disabledByUserInput: {
      const bool down = source_.keyPhysicallyDown();
      recoverOwedReleaseBeforeTapRepair(TapHealthAction::reenable, down, now());
      if (down) resynchronizeFromKeyState();
      if (source_.tapExists()) source_.enableTap();
      stopLatchedCaptureIfTapUnhealthyAfterRepair();
      main_.post(weakFactory_.weakPtr().bind([](FnKeyMonitor& self) { self.repairTapIfNeeded(); }));
      return;
    }
    case FnKeySource::Event::Kind::otherKeyPressed: {
      // Only a press that is reported and still held can become a shortcut; after its release it is a gesture.
      if (!interpreter_.heldReported || !interpreter_.fnIsDown) return;
      const double at = event.uptime.count() == 0 ? now() : fnMonitorSeconds(event.uptime);
      // Posted like the edges, so it arrives after the press it belongs to and before that press's release.
      main_.post(weakFactory_.weakPtr().bind([at](FnKeyMonitor& self) {
        if (self.onFnCombined) self.onFnCombined(at);
      }));
      return;
    }
  }
}

void FnKeyMonitor::resynchronizeFromKeyState() {
  const bool down = source_.keyPhysicallyDown();
  const double at = now();
  interpreter_.fnIsDown = down;
  const auto pending = interpreter_.pendingReleaseAt;
  interpreter_.pendingReleaseAt.reset();
  // A release pending while the key is down again is dropped: the press stays open.
  if (down || (!interpreter_.heldReported && !pending)) {
    scheduleReleaseConfirmIfNeeded();
    return;
  }
  // The release edge was lost while the tap was not listening.
  interpreter_.heldReported = false;
  scheduleReleaseConfirmIfNeeded();
  log(kFnMonitorReleaseLostWhileDeaf);
  dispatch({pending ? ModifierFlagsInterpreter::Event::fnReleased(*pending, ReleaseOrigin::physical)
                    : ModifierFlagsInterpreter::Event::fnReleased(at, ReleaseOrigin::synthesizedResync)});
}

void FnKeyMonitor::repairTapIfNeeded() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  const bool down = source_.keyPhysicallyDown();
  TapHealthAction action = TapHealthAction::none;
  if (!source_.tapExists()) {
    action = TapHealthAction::install;
  } else if (!source_.tapPortValid()) {
    action = TapHealthAction::rebuild;
  } else if (!source_.tapEnabled()) {
    action = TapHealthAction::reenable;
  }
  const double at = now();
  recoverOwedReleaseBeforeTapRepair(action, down, at);

  switch (action) {
    case TapHealthAction::install:
      installFreshTap();
      stopLatchedCaptureIfTapUnhealthyAfterRepair();
      return;
    case TapHealthAction::rebuild:
      log(kFnMonitorPortInvalid);
      installFreshTap();
      stopLatchedCaptureIfTapUnhealthyAfterRepair();
      return;
    case TapHealthAction::reenable:
      resynchronizeFromKeyState();
      source_.enableTap();
      if (tapHealthy()) {
        log(kFnMonitorReenabled);
      } else {
        log(kFnMonitorReenableFailed);
        installFreshTap();
      }
      stopLatchedCaptureIfTapUnhealthyAfterRepair();
      return;
    case TapHealthAction::none:
      break;
  }

  if (interpreter_.heldReported || interpreter_.pendingReleaseAt) {
    if (down || owedReleaseTimer_.isRunning()) return;
    owedReleaseTimer_.start(kOwedReleaseGrace, [this, at] { synthesizeOwedReleaseIfStillOwed(at); });
    return;
  }

  // The system swallowed the down edge of the second tap that should stop a latched capture.
  if (down && latchedCaptureActive()) {
    auto events = interpreter_.observe(true, at);
    if (!events.empty()) {
      log(kFnMonitorSecondPressSwallowed);
      dispatch(events);
    }
    scheduleReleaseConfirmIfNeeded();
  }
}

void FnKeyMonitor::synthesizeOwedReleaseIfStillOwed(double seenUpAt) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // Its own edge came meanwhile, or the key is down again (the next tick looks again).
  if (!(interpreter_.heldReported || interpreter_.pendingReleaseAt) || source_.keyPhysicallyDown()) return;
  // The release edge was lost, typically across screen lock or sleep.
  interpreter_.fnIsDown = false;
  const auto pending = interpreter_.pendingReleaseAt;
  interpreter_.pendingReleaseAt.reset();
  interpreter_.heldReported = false;
  log(kFnMonitorReleaseLostAcrossSleep);
  dispatch({pending ? ModifierFlagsInterpreter::Event::fnReleased(*pending, ReleaseOrigin::physical)
                    : ModifierFlagsInterpreter::Event::fnReleased(seenUpAt, ReleaseOrigin::synthesizedResync)});
  scheduleReleaseConfirmIfNeeded();
}

void FnKeyMonitor::recoverOwedReleaseBeforeTapRepair(TapHealthAction action, bool fnPhysicallyDown, double at) {
  // A release owed to the application goes out before any repair can add new edges.
  if (action != TapHealthAction::none && (interpreter_.heldReported || interpreter_.pendingReleaseAt) &&
      !fnPhysicallyDown) {
    const double releasedAt = interpreter_.pendingReleaseAt.value_or(at);
    interpreter_.fnIsDown = false;
    interpreter_.pendingReleaseAt.reset();
    interpreter_.heldReported = false;
    log(kFnMonitorReleaseOwed);
    dispatch({ModifierFlagsInterpreter::Event::fnReleased(releasedAt, ReleaseOrigin::synthesizedResync)});
  }
  scheduleReleaseConfirmIfNeeded();
}

void FnKeyMonitor::dispatch(const std::vector<ModifierFlagsInterpreter::Event>& events) {
  for (const auto& event : events) {
    std::optional<PrivacyEffectPermit> permit;
    if (privacyPermitProvider) permit = privacyPermitProvider();
    main_.post(weakFactory_.weakPtr().bind([event, permit](FnKeyMonitor& self) {
      if (event.kind == ModifierFlagsInterpreter::Event::Kind::fnPressed) {
        if (self.onFnPress) self.onFnPress(event.at, permit);
      } else if (self.onFnRelease) {
        self.onFnRelease(event.at, event.origin, permit);
      }
    }));
  }
}

void FnKeyMonitor::scheduleReleaseConfirmIfNeeded() {
  releaseConfirmTimer_.stop();
  if (!interpreter_.pendingReleaseAt || !interpreter_.lastFnDownAt) return;
  const double delay = std::max(*interpreter_.lastFnDownAt + interpreter_.chatterWindow - now(), 0.001);
  releaseConfirmTimer_.start(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay)),
                             [this] {
                               if (auto event = interpreter_.flushPendingRelease(now())) dispatch({*event});
                             });
}

bool FnKeyMonitor::tapHealthy() const {
  return source_.tapExists() && source_.tapPortValid() && source_.tapEnabled();
}

bool FnKeyMonitor::latchedCaptureActive() const { return isLatchedCaptureActive && isLatchedCaptureActive(); }

void FnKeyMonitor::stopLatchedCaptureIfTapUnhealthyAfterRepair() {
  if (tapHealthy()) {
    if (latchedCaptureActive()) log(kFnMonitorRepairedDuringLatch);
    return;
  }
  stopLatchedCaptureForLostInputControlIfNeeded();
}

void FnKeyMonitor::stopLatchedCaptureForLostInputControlIfNeeded() {
  // A capture that only a second tap could stop is never left running while the key cannot be heard.
  if (!latchedCaptureActive()) return;
  log(kFnMonitorLatchedCaptureMustStop);
  const double at = now();
  main_.post(weakFactory_.weakPtr().bind([at](FnKeyMonitor& self) {
    if (self.onLatchedCaptureControlLost) self.onLatchedCaptureControlLost(at);
  }));
}

}  // namespace roridud
