// The coordinator with its real parts: the voice engine playing into a PulseAudio null sink whose monitor is
// recorded, and the text-to-speech client over TLS against the loopback double of tools/fake-tts.
#include <gtest/gtest.h>

#include <algorithm>

#include "RealSpeechOutput.hpp"
#include "support/SkipUnlessStarted.hpp"

namespace roridud {
namespace {

using testing::EventLog;
using testing::MonitorRecording;
using testing::RealSpeech;
using testing::sinkDaemon;
using testing::fakeChirp;
constexpr auto kRealBound = testing::processBudget;

#define REQUIRE_SINK()                                                                          \
  do {                                                                                          \
    if (sinkDaemon().server().empty()) {                                                        \
      RORIDUD_SKIP_UNLESS_STARTED("no PulseAudio daemon could start: " << sinkDaemon().log()); \
    }                                                                                           \
  } while (false)

TEST(SpeechOutputRealPartsTest, TheRenderedSpeechIsHeardCompleteAndInOrder) {
  REQUIRE_SINK();
  RealSpeech speech("chirp");
  MonitorRecording recording(sinkDaemon().server(), speech.directory.path() / "monitor.raw");
  ASSERT_TRUE(recording.started());
  // The idle sink's monitor records silence: once some has arrived, the recording is running.
  const auto recordingFrom = std::chrono::steady_clock::now() + kRealBound;
  while (recording.samples().size() < 2'400 && std::chrono::steady_clock::now() < recordingFrom) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(recording.samples().size(), 2'400u);
  ASSERT_EQ(speech.speak("The build finished."), Said::spoken)
      << ::testing::PrintToString(speech.main.sync([&] { return speech.ledger.calls; })) << sinkDaemon().log();
  // The drain receipt came after the last sample was played; give the monitor's last buffers time to reach the
  // file (a bounded wait for 100 ms of silence after the sound).
  const auto silentTail = [&] {
    const auto samples = recording.samples();
    const auto last = std::find_if(samples.rbegin(), samples.rend(), [](std::int16_t s) { return s != 0; });
    return last != samples.rend() && last - samples.rbegin() >= 2'400;
  };
  const auto deadline = std::chrono::steady_clock::now() + kRealBound;
  while (!silentTail() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  recording.stop();
  const auto samples = recording.samples();
  const auto first = std::find_if(samples.begin(), samples.end(), [](std::int16_t s) { return s != 0; });
  const auto last = std::find_if(samples.rbegin(), samples.rend(), [](std::int16_t s) { return s != 0; });
  ASSERT_NE(first, samples.end());
  const std::vector<std::int16_t> heard(first, last.base());
  // Each heard stretch is located in the sweep (no stretch of it repeats): the stretches must follow each other
  // in the sweep's order, the first begin within its first 100 ms and the last end at its last sample. A monitor
  // loses a few milliseconds wherever the sink rewinds (a stream starting on an idle sink, or refilled after
  // running dry when the machine is loaded), so only three quarters must be there; the spoken outcome already
  // rests on the player's own drain receipt. Nothing may be out of order or foreign.
  constexpr std::size_t total = 24'000;
  std::vector<std::int16_t> sweep(total);
  for (std::size_t n = 0; n < total; ++n) sweep[n] = fakeChirp(n);
  std::vector<std::pair<std::size_t, std::size_t>> stretches;  // (index in the sweep, length)
  std::size_t unmatched = 0;
  for (std::size_t p = 0; p < heard.size();) {
    std::optional<std::size_t> at;
    const std::size_t searchFrom = stretches.empty() ? 0 : stretches.back().first + stretches.back().second;
    for (std::size_t i = searchFrom; i + 8 <= total && !at; ++i) {
      if (p + 8 <= heard.size() && std::equal(heard.begin() + p, heard.begin() + p + 8, sweep.begin() + i)) at = i;
    }
    if (!at) {
      if (heard[p] != 0) ++unmatched;
      ++p;
      continue;
    }
    std::size_t length = 0;
    while (p + length < heard.size() && *at + length < total && heard[p + length] == sweep[*at + length]) ++length;
    stretches.emplace_back(*at, length);
    p += length;
  }
  ASSERT_FALSE(stretches.empty());
  std::size_t covered = 0;
  for (const auto& [at, length] : stretches) covered += length;
  // Where the monitor's stream is stitched after a rewind a few samples may be neither side's; a chunk out of
  // order or foreign audio leaves thousands unmatched.
  EXPECT_LE(unmatched, 8 * stretches.size()) << "samples that are not the sweep in order";
  EXPECT_LE(stretches.front().first, 2'400u);
  EXPECT_EQ(stretches.back().first + stretches.back().second, total) << "the sweep's end was not heard";
  EXPECT_GE(covered, total * 3 / 4) << stretches.size() << " stretches, " << heard.size() << " samples heard";
}

// What the service answers decides the outcome; the answer is never taken for speech unless it was heard.
TEST(SpeechOutputRealPartsTest, EveryServiceAnswer) {
  REQUIRE_SINK();
  struct Case {
    const char* fault;
    SpeechCoordinatorOutcome outcome;
    const char* lastLedgerCall;
  } const cases[] = {
      {"slow-first-byte", Said::spoken, "spoken d"},
      // Pieces of a few bytes: the player runs dry between them and the utterance still plays to its end.
      {"odd-splits", Said::spoken, "spoken d"},
      // The client takes a 200 without audio for a failed render, so the stream fails rather than ends empty.
      {"empty", Said::failed, "fail d tts_stream_failed"},
      {"silent", Said::failed, "fail d tts_silent_stream"},
      {"status-500", Said::failed, "fail d tts_stream_failed"},
      // An odd byte at the end fails the stream even though the rest was already heard.
      {"odd-total", Said::failed, "fail d tts_stream_failed"},
  };
  for (const auto& c : cases) {
    RealSpeech speech(c.fault);
    EXPECT_EQ(speech.speak("The build finished."), c.outcome) << c.fault;
    const auto calls = speech.main.sync([&] { return speech.ledger.calls; });
    ASSERT_FALSE(calls.empty()) << c.fault;
    EXPECT_EQ(calls.back(), c.lastLedgerCall) << c.fault;
  }
}


std::uint64_t uptimeNow() { return static_cast<std::uint64_t>(SystemClock::shared().uptime().count()); }

// Once the monitor has recorded a second more than `from` samples, its last half second is silence: audio that
// went on playing (every render here lasts five seconds) would be there.
::testing::AssertionResult sinkFallsSilentAfter(const MonitorRecording& recording, std::size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + kRealBound;
  while (recording.samples().size() < from + 24'000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto samples = recording.samples();
  if (samples.size() < from + 24'000) return ::testing::AssertionFailure() << "the monitor stopped recording";
  const auto loud = std::count_if(samples.end() - 12'000, samples.end(), [](std::int16_t s) { return s != 0; });
  if (loud != 0) return ::testing::AssertionFailure() << loud << " samples still sounding";
  return ::testing::AssertionSuccess();
}

// Every stop of speech that is being heard on the sink gets its mute from PulseAudio: the announcement is
// settled, speaking ends (which only a mute receipt allows) and the sink is silent afterwards.
TEST(SpeechOutputRealPartsTest, EveryStopOfSpeechBeingHeardEndsInAMuteReceipt) {
  REQUIRE_SINK();
  using MutedAt = EventLog<std::optional<std::uint64_t>>;
  struct Case {
    const char* name;
    std::function<void(SpeechCoordinator&, MutedAt&)> stop;
  } const cases[] = {
      {"capture", [](SpeechCoordinator& c, MutedAt& muted) {
         c.suspendForCapture(uptimeNow(), [&muted](std::optional<std::uint64_t> at) { muted.add(at); });
       }},
      {"barge-in", [](SpeechCoordinator& c, MutedAt& muted) {
         c.interruptForBargeIn(uptimeNow(), [&muted](std::optional<std::uint64_t> at) { muted.add(at); });
       }},
      {"explicit stop", [](SpeechCoordinator& c, MutedAt& muted) {
         c.interruptForExplicitStop([&muted](const AudioPolicyTransitionReceipt& r) {
           muted.add(r.receipt ? std::optional(r.receipt->mutedAtNanoseconds) : std::nullopt);
         });
       }},
      // No completion of its own: the end of speaking is the proof.
      {"cancellation", [](SpeechCoordinator& c, MutedAt& muted) {
         c.cancelAll();
         muted.add(0);
       }},
  };
  for (const auto& c : cases) {
    RealSpeech speech("none", 5);
    MonitorRecording recording(sinkDaemon().server(), speech.directory.path() / "monitor.raw");
    ASSERT_TRUE(recording.started());
    speech.start("The build finished.");
    ASSERT_TRUE(speech.waitUntilHeard()) << c.name << sinkDaemon().log();
    MutedAt muted;
    speech.main.post([&] { c.stop(*speech.coordinator, muted); });
    ASSERT_TRUE(muted.waitFor([](const auto& all) { return !all.empty(); }, kRealBound)) << c.name;
    EXPECT_NE(muted.snapshot()[0], std::nullopt) << c.name << ": no mute receipt";
    EXPECT_EQ(speech.outcome(), Said::dropped) << c.name;
    EXPECT_TRUE(speech.speakingChanges.waitFor([](const auto& all) { return !all.empty() && !all.back(); }, kRealBound))
        << c.name;
    const std::size_t mutedAtSample = recording.samples().size();
    EXPECT_EQ(speech.main.sync([&] { return speech.ledger.calls.back(); }), "fail d barge_in") << c.name;
    EXPECT_TRUE(sinkFallsSilentAfter(recording, mutedAtSample)) << c.name;
  }
}

// Dictation opens the microphone only on a proven silent output, and an idle player must prove it too: before
// anything was ever played, and after speech played to its end.
TEST(SpeechOutputRealPartsTest, AnIdlePlayerStillProvesTheOutputSilentForCapture) {
  REQUIRE_SINK();
  for (const bool playedBefore : {false, true}) {
    RealSpeech speech("none");
    if (playedBefore) {
      ASSERT_EQ(speech.speak("The build finished."), Said::spoken);
    }
    EventLog<std::optional<std::uint64_t>> muted;
    speech.main.post([&] {
      speech.coordinator->suspendForCapture(uptimeNow(), [&muted](std::optional<std::uint64_t> at) { muted.add(at); });
    });
    ASSERT_TRUE(muted.waitFor([](const auto& all) { return !all.empty(); }, kRealBound)) << playedBefore;
    EXPECT_NE(muted.snapshot()[0], std::nullopt) << "played before: " << playedBefore;
  }
}

// An attempt that outlasts the delivery watchdog is stopped on the sink with a mute receipt and retried within
// its budget: three attempts of a preserved terminal announcement, then it is deferred, never left uncertain
// unless the sound server could not prove a stop.
TEST(SpeechOutputRealPartsTest, TheWatchdogStopsALongAttemptAndTheRetriesAreBounded) {
  REQUIRE_SINK();
  SpeechCoordinator::Settings settings;
  settings.deliveryWatchdog = std::chrono::milliseconds(300);
  settings.deliveryRetryDelay = std::chrono::milliseconds(10);
  RealSpeech speech("none", 5, settings);
  MonitorRecording recording(sinkDaemon().server(), speech.directory.path() / "monitor.raw");
  ASSERT_TRUE(recording.started());
  speech.start("The build finished.", true);
  const std::optional<Said> outcome = speech.outcome();
  const std::size_t settledAtSample = recording.samples().size();
  const auto calls = speech.main.sync([&] { return speech.ledger.calls; });
  if (outcome == Said::deliveryUncertain) {
    // A loaded machine's sound server may not confirm a stop within the half second the player gives it: that
    // attempt may still be sounding, so it is reported uncertain and nothing is started over it.
    EXPECT_LE(std::ranges::count(calls, "begin d"), 3) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::ranges::count(calls, "fail d delivery_watchdog_timeout"), std::ranges::count(calls, "begin d"));
    return;
  }
  ASSERT_EQ(outcome, Said::deferred) << sinkDaemon().log();
  EXPECT_EQ(std::ranges::count(calls, "fail d delivery_watchdog_timeout"), 3) << ::testing::PrintToString(calls);
  EXPECT_EQ(std::ranges::count(calls, "begin d"), 3);
  EXPECT_EQ(calls.back(), "complete d deferred");
  EXPECT_TRUE(sinkFallsSilentAfter(recording, settledAtSample));
}

}  // namespace
}  // namespace roridud
