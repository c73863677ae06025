// The application's speech output: dictation's side of the coordinator, and the voice ownership lease holding it.
#include "app/AppSpeechOutput.hpp"
#include "app/AppSpeechDeliveryLedger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ranges>
#include <thread>

#include "base/SecureLocalFile.hpp"
#include "base/async/SystemClock.hpp"
#include "speechout/SpeechOutputTestSupport.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

struct AppSpeech {
  explicit AppSpeech(bool allowSpeech = false) {
    output = std::make_unique<AppSpeechOutput>(AppSpeechOutput::Dependencies{
        main, clock, player, deliveries, leaseDirectory.path() / "agent-voice",
        allowSpeech ? SpeechAuthorizationGate::SnapshotProvider([] {
          return ProductAudioPolicySnapshot{1, true, true, 1, true};
        })
                    : SpeechAuthorizationGate::SnapshotProvider(),
        [](const std::string& language, const std::optional<ResolvedVoiceSnapshot>&) {
          return std::optional(testing::voiceFor(language));
        },
        std::nullopt, nullptr, {}, FixedSpeechPrewarmer::Locations::none(), nullptr, nullptr,
        [this] { return fullySilent; }});
    output->lease().onOwnershipChange = [this, forward = output->lease().onOwnershipChange](bool owned) {
      ownership.push_back(owned);
      forward(owned);
    };
  }
  ~AppSpeech() {
    output->stop();
    output.reset();
  }

  // Runs main until `done`, the lease's file work running on its own threads meanwhile.
  bool runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (main.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  [[nodiscard]] std::filesystem::path leaseFile() const {
    return leaseDirectory.path() / "agent-voice" / "voice-lease.json";
  }

  testing::TemporaryDirectory leaseDirectory;
  ManualClock clock{SystemClock::shared().wallNow()};
  ManualExecutor main;
  testing::ScriptedPlayer player;
  // Never opened: no announcement here carries a delivery.
  AppSpeechDeliveryLedger deliveries;
  std::unique_ptr<AppSpeechOutput> output;
  std::vector<bool> ownership;
  bool fullySilent = false;
};

// The microphone opens on the player's proof that the output is silent, even when nothing plays, and never on a
// stop the player could not prove: dictation then says "音频输出未能安全停止；麦克风未启动".
TEST(AppSpeechOutputTest, DictationsSuspensionWaitsForTheIdlePlayersProof) {
  for (const bool proven : {true, false}) {
    AppSpeech speech;
    speech.player.muteAtOnce = false;
    std::vector<std::optional<std::uint64_t>> stoppedAt;
    speech.output->dictation().suspendForCapture(40, [&](std::optional<std::uint64_t> at) { stoppedAt.push_back(at); });
    EXPECT_EQ(speech.player.stops, 1) << "the idle player is asked too";
    EXPECT_TRUE(stoppedAt.empty());
    EXPECT_TRUE(speech.output->dictation().physicalStopPending());
    speech.player.answerStop(proven);
    const std::optional<std::uint64_t> expected = proven ? std::optional<std::uint64_t>(7) : std::nullopt;
    EXPECT_EQ(stoppedAt, std::vector<std::optional<std::uint64_t>>{expected});
  }
}

TEST(AppSpeechOutputTest, HeldSpeechStartsWhenTheCaptureEnds) {
  AppSpeech speech(true);
  auto& coordinator = speech.output->coordinator();
  std::vector<std::optional<std::uint64_t>> stoppedAt;
  speech.output->dictation().suspendForCapture(40, [&](std::optional<std::uint64_t> at) { stoppedAt.push_back(at); });
  auto preserved = testing::CoordinatorHarness::announcement("p");
  preserved.preserveIfInterrupted = true;
  coordinator.enqueueInternal(preserved);
  EXPECT_FALSE(speech.output->dictation().hasActiveAnnouncement()) << "held while the microphone is open";
  speech.output->dictation().resumeAfterCapture();
  EXPECT_TRUE(speech.output->dictation().hasActiveAnnouncement());
}

// Speech is held from the start of the lease until this process owns the voice, and stays held while another live
// instance holds an unexpired lease.
TEST(AppSpeechOutputTest, SpeechIsHeldUntilTheLeaseIsThisProcesss) {
  AppSpeech speech(true);
  auto& coordinator = speech.output->coordinator();
  const auto rival = VoiceOwnershipLease::encode(
      {2, "roridud", static_cast<std::int32_t>(::getppid()), speech.clock.wallNow().unixSeconds() + 5, "rival"});
  SecureLocalFile::atomicWrite(asBytes(rival), speech.leaseFile(), 4096);

  speech.output->start();
  EXPECT_EQ(speech.ownership, std::vector<bool>{false});
  // The first renewal's answer: the rival's lease stays, nothing is owned.
  std::size_t ran = 0;
  ASSERT_TRUE(speech.runUntil([&] { return (ran += speech.main.runUntilIdle()) > 0; }));
  EXPECT_EQ(speech.ownership, std::vector<bool>{false});
  EXPECT_EQ(toString(SecureLocalFile::read(speech.leaseFile(), 4096)), rival);
  coordinator.enqueueInternal(testing::CoordinatorHarness::announcement("a"));
  EXPECT_FALSE(coordinator.active()) << "another live process speaks for the user";

  // The rival's lease ran out: the next renewal makes this process the owner, and speech may start.
  speech.clock.advance(std::chrono::seconds(62));
  ASSERT_TRUE(speech.runUntil([&] { return speech.ownership.back(); }));
  coordinator.enqueueInternal(testing::CoordinatorHarness::announcement("b"));
  ASSERT_TRUE(coordinator.active());
  EXPECT_EQ(coordinator.active()->queued.announcement.correlationID, "b");
}

// A system sound plays on the speech player under a receipt of its own, after what the caller does next on main;
// the fully silent mode plays none, and a name without a sound plays nothing.
TEST(AppSpeechOutputTest, ASystemSoundPlaysOnTheSpeechPlayerUnlessFullySilent) {
  struct Case {
    const char* name;
    bool fullySilent;
    bool heard;
  };
  for (const Case& c : {Case{"Basso", false, true}, Case{"Basso", true, false}, Case{"Glass", false, false}}) {
    SCOPED_TRACE(std::string(c.name) + (c.fullySilent ? " fully silent" : ""));
    AppSpeech speech;
    speech.fullySilent = c.fullySilent;
    speech.output->playSystemSound(c.name);
    EXPECT_TRUE(speech.player.played.empty()) << "played before the caller's next step";
    speech.main.runUntilIdle();
    ASSERT_EQ(speech.player.played.size(), c.heard ? 1U : 0U);
    if (!c.heard) continue;
    const auto& played = speech.player.played[0];
    EXPECT_TRUE(played.sampleReceiptID && played.sampleReceiptID->starts_with("system-sound-Basso"));
    const std::size_t loud = std::ranges::count_if(std::views::iota(std::size_t{0}, played.pcm.size() / 2), [&](std::size_t i) {
      const auto sample = static_cast<std::int16_t>(played.pcm[2 * i] | played.pcm[2 * i + 1] << 8);
      return sample > 1'000 || sample < -1'000;
    });
    EXPECT_GE(loud, 2'400U) << "not a sound one hears";
  }
}

// A sound the player refuses (a cut-off capture's stop not yet proven) is offered again until the player takes it;
// one it refuses for good is given up after a bound, not offered for ever.
TEST(AppSpeechOutputTest, ARefusedSystemSoundPlaysOnceThePlayerTakesItAndIsGivenUpAfterABound) {
  for (const int refusals : {1, 3, 1'000}) {
    SCOPED_TRACE(refusals);
    AppSpeech speech;
    speech.player.refuseNext = refusals;
    speech.output->playSystemSound("Basso");
    speech.main.runUntilIdle();
    for (int step = 0; step < 200 && speech.player.played.empty(); ++step) {
      speech.clock.advance(std::chrono::milliseconds(100));
      speech.main.runUntilIdle();
    }
    const bool heard = refusals < 1'000;
    ASSERT_EQ(speech.player.played.size(), heard ? 1U : 0U);
    if (heard) {
      EXPECT_EQ(speech.player.refused, refusals);
      EXPECT_TRUE(speech.player.played[0].sampleReceiptID->starts_with("system-sound-Basso"));
    } else {
      EXPECT_LT(speech.player.refused, 200) << "offered for ever";
      EXPECT_EQ(speech.clock.pendingTimerCount(), 0U);
    }
  }
}

}  // namespace
}  // namespace roridud
