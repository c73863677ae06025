#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.hpp"
#include "base/Date.hpp"
#include "base/Error.hpp"
#include "base/RawValueEnum.hpp"
#include "foundation/AppProcessMode.hpp"
#include "qa/SignedAppObserverV2Driver.hpp"
#include "qa/SignedAppObserverV2Events.hpp"

namespace roridud {

// What ends a spoken journey, and how many turns (captures) it has.
enum class SignedAppObserverV2DriverTerminalContract {
  writeProjection,
  resultSlipProjection,
  answerRender,
  agentIslandReviewCancelled,
  boundedConversationTurns,
  boundedRecordingDurable,
  hostControlVoiceQuery,
  hostControlSessionOverride,
};

template <>
struct RawValues<SignedAppObserverV2DriverTerminalContract> {
  using C = SignedAppObserverV2DriverTerminalContract;
  static constexpr std::string_view typeName = "SignedAppObserverV2DriverTerminalContract";
  static constexpr std::pair<C, std::string_view> entries[] = {
      {C::writeProjection, "write_projection"},
      {C::resultSlipProjection, "result_slip_projection"},
      {C::answerRender, "answer_render"},
      {C::agentIslandReviewCancelled, "agent_island_review_cancelled"},
      {C::boundedConversationTurns, "bounded_conversation_turns"},
      {C::boundedRecordingDurable, "bounded_recording_durable"},
      {C::hostControlVoiceQuery, "host_control_voice_query"},
      {C::hostControlSessionOverride, "host_control_session_override"},
  };
};

namespace observer {

// The eight spoken journeys and their contracts (`byJourney`); nothing for any other journey.
[[nodiscard]] std::optional<SignedAppObserverV2DriverTerminalContract> contractFor(SignedAppObserverV2Journey journey);
// 4 for a bounded conversation, 2 for a session voice override, 1 for every other contract.
[[nodiscard]] int turnsOf(SignedAppObserverV2DriverTerminalContract contract);

}  // namespace observer

// One verified capture entry of the fixture: a raw 16-bit mono 24 kHz PCM file in the audio directory.
struct SignedAppObserverV2DriverCaptureFixture {
  std::string fileName;
  std::string sha256;
  std::int64_t byteCount = 0;
  std::int64_t chunkMilliseconds = 0;

  friend bool operator==(const SignedAppObserverV2DriverCaptureFixture&,
                         const SignedAppObserverV2DriverCaptureFixture&) = default;
};

// The fixture's plan of one spoken journey: its contract, window and captures (the first is the first turn).
struct SignedAppObserverV2DriverJourneyPlan {
  SignedAppObserverV2Journey journey = SignedAppObserverV2Journey::answerRender;
  SignedAppObserverV2DriverTerminalContract contract = SignedAppObserverV2DriverTerminalContract::answerRender;
  std::string correlationID;
  std::int64_t startOffsetMilliseconds = 0;
  std::int64_t endOffsetMilliseconds = 0;
  std::vector<SignedAppObserverV2DriverCaptureFixture> captures;

  // The captures' length: each byteCount × 1000 ÷ 48,000, truncated, summed.
  [[nodiscard]] std::int64_t captureMilliseconds() const;

  friend bool operator==(const SignedAppObserverV2DriverJourneyPlan&,
                         const SignedAppObserverV2DriverJourneyPlan&) = default;
};

enum class SignedAppObserverV2DriverFixtureError {
  unexpectedFixture,
  fixtureRequired,
  invalidFixture,
  staleFixture,
  wrongCampaign,
  wrongRunner,
  wrongSchedule,
  wrongContract,
  wrongBudget,
  wrongSourceMode,
  unsafeAudioRoot,
  audioRejected,
};
[[nodiscard]] std::string_view describe(SignedAppObserverV2DriverFixtureError error);
using SignedAppObserverV2DriverFixtureFailure = Error<SignedAppObserverV2DriverFixtureError>;

// The observer driver's synthetic microphone: a content-free manifest, proven against the campaign, its runner,
// its schedule and its source mode, and an owner-only directory of capture files read and verified at each use.
// Loaded once at launch in the driver mode and never changed.
// Threading: an immutable value; `audio` reads the file on the caller's thread.
struct SignedAppObserverV2DriverFixture {
  static constexpr std::string_view kDriverVariable = "RORIDUD_SIGNED_APP_OBSERVER_V2_DRIVER";
  static constexpr std::string_view kFixtureVariable = "RORIDUD_SIGNED_APP_OBSERVER_V2_DRIVER_FIXTURE";
  static constexpr std::string_view kKind = "roridud.observer-v2.driver-fixture";
  static constexpr std::int64_t kManifestMaximumBytes = 262'144;
  static constexpr std::int64_t kCaptureMaximumBytes = 2'880'000;
  static constexpr std::int64_t kMaximumHardDeadlineMilliseconds = 900'000;

  std::string campaignID;
  std::string nonce;
  std::string scenarioPlanSHA256;
  std::string fixtureSHA256;
  std::filesystem::path audioDirectoryURL;
  std::int64_t maxTurns = 0;
  std::int64_t hardDeadlineMilliseconds = 0;
  std::uint64_t scheduleStartedMonotonicNanoseconds = 0;
  std::vector<SignedAppObserverV2DriverJourneyPlan> plans;

  // No fixture outside the driver mode (but either variable there is `unexpectedFixture`); in the driver mode the
  // fixture, or the first refusal of its steps, thrown as SignedAppObserverV2DriverFixtureFailure.
  [[nodiscard]] static std::optional<SignedAppObserverV2DriverFixture> loadIfRequired(
      AppProcessMode processMode, SignedAppObserverV2SourceClass campaignSourceMode,
      const ProcessEnvironment& environment, const SignedAppObserverV2DriverBinding& driverBinding, Date now);

  // The first plan of that journey, or nothing.
  [[nodiscard]] const SignedAppObserverV2DriverJourneyPlan* plan(SignedAppObserverV2Journey journey) const;
  // The capture's bytes, read afresh from the owner-only audio directory and checked against its size and digest;
  // throws `audioRejected`.
  [[nodiscard]] Bytes audio(const SignedAppObserverV2DriverCaptureFixture& capture) const;
};

}  // namespace roridud
