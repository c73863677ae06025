#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.hpp"
#include "base/JsonFwd.hpp"
#include "base/RawValueEnum.hpp"
#include "base/async/Timer.hpp"
#include "qa/QADocumentFields.hpp"

namespace roridud {

class Clock;
class Executor;

// The journeys an observer campaign can schedule. The raw value of each is its scenario identifier in the
// launch manifest, the driver fixture and the text fixture binding. Declaration order is the order of `all`.
enum class SignedAppObserverV2Journey {
  campaignBinding,
  writeTypedText,
  writeResultSlip,
  answerRender,
  actReviewNoSend,
  boundedConversation,
  boundedRecording,
  bargeRenderMute,
  voiceSelectOwner,
  voiceQueryEffective,
  voicePreview,
  voiceSessionOverride,
  responseSilent,
  responseFullySilent,
  resultSlipVisible,
  textEditWrite,
  richTextWrite,
  chromiumWrite,
  unsupportedTarget,
  secureTarget,
  focusDrift,
  clipboardUserRace,
};

template <>
struct RawValues<SignedAppObserverV2Journey> {
  using J = SignedAppObserverV2Journey;
  static constexpr std::string_view typeName = "SignedAppObserverV2Journey";
  static constexpr std::pair<J, std::string_view> entries[] = {
      {J::campaignBinding, "campaign-binding"},
      {J::writeTypedText, "write-typed-text"},
      {J::writeResultSlip, "write-result-slip"},
      {J::answerRender, "answer-render"},
      {J::actReviewNoSend, "act-review-no-send"},
      {J::boundedConversation, "bounded-conversation"},
      {J::boundedRecording, "bounded-recording"},
      {J::bargeRenderMute, "barge-render-mute"},
      {J::voiceSelectOwner, "voice-select-owner"},
      {J::voiceQueryEffective, "voice-query-effective"},
      {J::voicePreview, "voice-preview"},
      {J::voiceSessionOverride, "voice-session-override"},
      {J::responseSilent, "response-silent"},
      {J::responseFullySilent, "response-fully-silent"},
      {J::resultSlipVisible, "result-slip-visible"},
      {J::textEditWrite, "textedit-write"},
      {J::richTextWrite, "rich-text-write"},
      {J::chromiumWrite, "chromium-write"},
      {J::unsupportedTarget, "unsupported-target"},
      {J::secureTarget, "secure-target"},
      {J::focusDrift, "focus-drift"},
      {J::clipboardUserRace, "clipboard-user-race"},
  };
};

namespace observer {

// Every journey in declaration order.
[[nodiscard]] const std::vector<SignedAppObserverV2Journey>& allJourneys();
// The seven journeys that write into the QA text fixture application (`textEditWrite` to `clipboardUserRace`).
[[nodiscard]] bool isTextJourney(SignedAppObserverV2Journey journey);

}  // namespace observer

// One scheduled journey: its window, in milliseconds after the schedule start, is [start, end).
struct SignedAppObserverV2DriverScheduleEntry {
  SignedAppObserverV2Journey journey = SignedAppObserverV2Journey::campaignBinding;
  std::string correlationID;
  std::string targetKind;
  std::int64_t startOffsetMilliseconds = 0;
  std::int64_t endOffsetMilliseconds = 0;

  friend bool operator==(const SignedAppObserverV2DriverScheduleEntry&,
                         const SignedAppObserverV2DriverScheduleEntry&) = default;
};

// The outside runner process as the launch manifest states it.
struct SignedAppObserverV2DriverRunnerBinding {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::int32_t processGroupID = 0;
  std::string startTimeNanoseconds;
  std::string executableSHA256;
  std::string codeIdentitySHA256;
  std::string cdHash;

  friend bool operator==(const SignedAppObserverV2DriverRunnerBinding&,
                         const SignedAppObserverV2DriverRunnerBinding&) = default;
};

// The rows of the "runner" object the launch manifest, the driver fixture and the text fixture binding carry:
// pid and process group above 1, the start time a positive decimal, two bare digests, and the code hash of the
// document's own form (40 digits in the launch manifest, 40 to 64 in the fixture documents).
[[nodiscard]] std::array<qa::DocumentField<SignedAppObserverV2DriverRunnerBinding>, 7> runnerFields(
    bool (*cdHashForm)(std::string_view));

// The schedule the driver follows; every offset counts from `scheduleStartedMonotonicNanoseconds`, a reading of
// the monotonic uptime clock.
struct SignedAppObserverV2DriverBinding {
  std::string campaignID;
  std::string nonce;
  std::string scenarioPlanSHA256;
  SignedAppObserverV2DriverRunnerBinding runner;
  std::uint64_t scheduleStartedMonotonicNanoseconds = 0;
  std::vector<SignedAppObserverV2DriverScheduleEntry> schedule;

  friend bool operator==(const SignedAppObserverV2DriverBinding&, const SignedAppObserverV2DriverBinding&) = default;
};

// Without payloads or texts: a set-up refusal ends the process and says nothing.
enum class SignedAppObserverV2DriverError {
  launchBoundaryMissing,
  unsupportedObservedScenario,
  invalidSchedule,
  alreadyStarted,
};

[[nodiscard]] std::string_view describe(SignedAppObserverV2DriverError error);

using SignedAppObserverV2DriverFailure = Error<SignedAppObserverV2DriverError>;

// Hands each scheduled journey to the application's action exactly once, while its window is open; a journey
// whose window closed before a poll saw it is recorded as missed and never performed. The controller knows
// nothing of what a journey does.
// Threading: main executor only (construction, start, every poll and every action call); `clock` and `main`
// must outlive it.
class SignedAppObserverV2DriverController {
 public:
  using Action = std::function<void(const SignedAppObserverV2DriverScheduleEntry&)>;

  static constexpr double kMinimumPollSeconds = 0.01;
  static constexpr double kMaximumPollSeconds = 0.25;

  // Throws SignedAppObserverV2DriverFailure: launchBoundaryMissing without a "campaign-binding" entry,
  // invalidSchedule for a schedule out of start order, a journey twice, an empty or negative window, or two
  // overlapping windows (touching ones are fine). The poll timer runs on `main` against `clock`'s uptime.
  SignedAppObserverV2DriverController(SignedAppObserverV2DriverBinding binding, Clock& clock, Executor& main,
                                      Action action);

  // Polls once at once, then every interval clamped to [0.01, 0.25] seconds. Throws alreadyStarted when called
  // a second time, leaving the first timer running.
  void start(double pollIntervalSeconds);
  // Dispatches every entry whose window holds t and records as missed every one whose window ended; does
  // nothing before the start or before the schedule start.
  void poll(std::uint64_t monotonicNanoseconds);
  // The poll timer stops for good; the application stops the driver this way (deadline, termination).
  void stopTimer();

  [[nodiscard]] const SignedAppObserverV2DriverBinding& binding() const { return binding_; }
  [[nodiscard]] const std::vector<SignedAppObserverV2Journey>& dispatchedJourneys() const { return dispatched_; }
  [[nodiscard]] const std::vector<SignedAppObserverV2Journey>& missedJourneys() const { return missed_; }
  [[nodiscard]] bool isStarted() const { return started_; }
  [[nodiscard]] bool timerRunning() const { return timer_.isRunning(); }
  // The interval the timer was started with, after the clamp; 0 before the start.
  [[nodiscard]] double pollIntervalSeconds() const { return pollInterval_; }

 private:
  const SignedAppObserverV2DriverBinding binding_;
  Action action_;
  Clock& clock_;
  Timer timer_;
  std::set<SignedAppObserverV2Journey> handled_;
  std::vector<SignedAppObserverV2Journey> dispatched_;
  std::vector<SignedAppObserverV2Journey> missed_;
  bool started_ = false;
  double pollInterval_ = 0;
};

}  // namespace roridud
