/*
 * Drives the preparation of fixed phrases by hand: a scripted renderer answers when told to, time
 * moves only through advance(), and file writes wait in an executor of their own. A test sets
 * policy and voice, calls build(), asks for phrases, and then answers or fails the render in
 * flight, which can start the next one within the same call. The tests follow that chain through
 * retries, voice and policy changes, cancellation and a restart from the cache files. The last one
 * connects a real coordinator, to show that an announcement waits for its phrase.
 */
#include "speechout/FixedSpeechPrewarmer.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "ResponseOracle.hpp"
#include "base/Sha256Hex.hpp"
#include "SpeechOutputTestSupport.hpp"
#include "speech/model/VoiceProfile.hpp"
#include "speechout/FixedSpeechCache.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using Readiness = FixedSpeechReadiness;
using std::chrono::milliseconds;

const FixedSpeechAsset kConfirmation = FixedSpeechAsset::confirmation();
const FixedSpeechAsset kStarted = FixedSpeechAsset::leadIn(SpeechKind::started);
const FixedSpeechAsset kQuestion = FixedSpeechAsset::leadIn(SpeechKind::question);

// The built-in legacy voice, speaking English, with a strict renderer binding so its files can be written.
ResolvedVoiceSnapshot englishVoice() {
  ResolvedVoiceSnapshot voice;
  voice.profileID = VoiceProfileID::femaleOriginal;
  voice.profileRevision = 1;
  voice.provider = "fish";
  voice.providerModel = "s2-pro";
  voice.providerReferenceID = "8d8af87156138587d2664b6277f9e184";
  // Derived from the reference above, so that has to be set first.
  voice.providerReferenceDigest = crypto::sha256Hex(voice.providerReferenceID);
  voice.sampleRate = 24'000;
  voice.rendererBindingDigest = std::string(64, 'b');
  voice.supportedLanguages = {"en"};
  voice.language = "en";
  return voice;
}

// Keeps the language and provider of the first voice, so the phrase texts are the same and only
// the voice identity separates the two sets of recordings.
ResolvedVoiceSnapshot secondFixedVoice() {
  ResolvedVoiceSnapshot voice = englishVoice();
  voice.profileID = VoiceProfileID::malePrimary;
  voice.profileRevision = 4;
  voice.rendererBindingDigest = std::string(64, 'c');
  return voice;
}

// The prewarmer over a scripted renderer, a manual clock and executor, and a cache folder of its own.
struct Prewarming {
  // Without a renderer the prewarmer is given a null pointer, which it must treat as being unable
  // to render.
  explicit Prewarming(bool withRenderer = true) : withRenderer(withRenderer) {}

  // Call it once the cache folder is arranged, because files found there count at once. The
  // callbacks read voice and policy from this struct at each call, so a test can change either
  // later without building again.
  FixedSpeechPrewarmer& build() {
    auto locations = FixedSpeechPrewarmer::Locations{root.path() / "confirming-s2-pro-24k-v1.vuzuze",
                                                     root.path() / "event-lead-ins-v1"};
    prewarmer = std::make_unique<FixedSpeechPrewarmer>(FixedSpeechPrewarmer::Dependencies{
        withRenderer ? &renderer : nullptr,
        [this](const std::string&, const std::optional<ResolvedVoiceSnapshot>&) { return voice; }, [this] {
          return policy;
        },
        clock, main, files, locations});
    // Stands in for the announcement queue: it records the phrases that were given up and counts
    // the requests to start the next announcement.
    prewarmer->bindQueue([this](const FixedSpeechAsset& asset) { givenUp.push_back(asset); },
                         [this] { ++startNexts; });
    // Attached after construction, so a prewarmer that is ready from its files right away leaves
    // nothing in published.
    prewarmer->onReadinessChange = [this](Readiness r) { published.push_back(r); };
    return *prewarmer;
  }

  // Answers the render in flight: its chunks, then its completion (copied first: it may start the next render).
  void answer(const std::vector<Bytes>& chunks, bool succeeded = true) {
    const auto rendering = renderer.renderings.back();
    for (const Bytes& chunk : chunks) rendering.onPCM(chunk);
    rendering.completion(succeeded);
  }
  void answer(Bytes pcm) { answer(std::vector<Bytes>{std::move(pcm)}); }
  // Ends the render in flight unsuccessfully and without any audio.
  void fail() { answer(std::vector<Bytes>{}, false); }
  [[nodiscard]] std::string rendering() const { return renderer.renderings.back().spec.text; }
  // Moves the clock first and then drains the main executor, so a retry that has just come due
  // runs before this returns.
  void advance(std::chrono::nanoseconds by) {
    clock.advance(by);
    main.runUntilIdle();
  }

  bool withRenderer;
  testing::TemporaryDirectory root;
  ManualClock clock{Date{800'000'000.0}};
  ManualExecutor main;
  ManualExecutor files;  // the cache files' writes, off the main thread
  testing::ScriptedRenderer renderer;
  ProductAudioPolicySnapshot policy{1, true, true, 1, true};
  std::optional<ResolvedVoiceSnapshot> voice = englishVoice();
  // Declared after the renderer, clock and executors it refers to, so it is destroyed before them.
  std::unique_ptr<FixedSpeechPrewarmer> prewarmer;
  std::vector<FixedSpeechAsset> givenUp;
  int startNexts = 0;
  std::vector<Readiness> published;
};

TEST(FixedSpeechPrewarmerTest, PhrasesFollowTheConcreteLanguageAndTheOrderIsFixed) {
  // A region selects its language, with Traditional Chinese for zh-HK and Simplified for plain zh.
  // An unsupported or empty language gives an empty text, not English.
  struct Case {
    const char* language;
    std::string confirmation;
    std::string cancelled;
  } const cases[] = {
      {"en-US", "Roridud is confirming the target. Nothing has been sent yet.",
       "Roridud reports that the task was redirected."},
      {"zh-HK", "Roridud 正在確認目標，尚未傳送任何內容。", "Roridud 回報任務已轉向。"},
      {"zh", "Roridud 正在确认目标，尚未发送任何内容。", "Roridud 报告任务已转向。"},
      {"ja", "Roridud は送信先を確認中です。まだ何も送信していません。", "Roridud がタスクの変更を報告しました。"},
      {"ko", "Roridud이 대상을 확인하고 있습니다. 아직 아무것도 보내지 않았습니다.", "Roridud이 작업 변경을 보고했습니다."},
      {"fr", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FixedSpeechPrewarmer::truthfulConfirmationText(c.language), c.confirmation) << c.language;
    EXPECT_EQ(FixedSpeechPrewarmer::speechLeadInText(SpeechKind::cancelled, c.language), c.cancelled) << c.language;
  }
  const auto& order = FixedSpeechPrewarmer::orderedFixedSpeechAssets();
  // The order decides what is rendered first, so the confirmation has to lead; only the first two
  // places and the last are pinned.
  ASSERT_EQ(order.size(), 8u);
  EXPECT_EQ(order[0], kConfirmation);
  EXPECT_EQ(order[1], kStarted);
  EXPECT_EQ(order[7], FixedSpeechAsset::leadIn(SpeechKind::cancelled));
}

TEST(FixedSpeechPrewarmerTest, NothingIsPreparedWithoutSemanticAudioOnAKnownAcceptableRoute) {
  // Each differs from the accepted policy of Prewarming in one value, so each condition has to be
  // enough on its own to stop the preparation.
  const ProductAudioPolicySnapshot refused[] = {{1, false, true, 1, true}, {1, true, true, 1, false},
                                                {1, true, true, 0, true}};
  for (const auto& policy : refused) {
    Prewarming p;
    p.policy = policy;
    p.build().prewarmTruthfulConfirmation(false);
    // A change of voice must not get around the policy and start what the prewarm refused.
    p.prewarmer->voiceSelectionDidChange();
    EXPECT_TRUE(p.renderer.renderings.empty());
    EXPECT_TRUE(p.published.empty()) << "not even a readiness publication";
    EXPECT_TRUE(p.prewarmer->idle());
  }
  // The policy is acceptable here and only the voice is missing.
  Prewarming noVoice;
  noVoice.voice.reset();
  noVoice.build().prewarmTruthfulConfirmation(false);
  EXPECT_EQ(noVoice.prewarmer->readiness(), Readiness::unavailable);
  EXPECT_TRUE(noVoice.renderer.renderings.empty());
}

TEST(FixedSpeechPrewarmerTest, RendersEachPhraseOnceKeepsItInAFileAndIsReadyFromTheFilesAfterARestart) {
  Prewarming p;
  auto& prewarmer = p.build();
  EXPECT_EQ(prewarmer.readiness(), Readiness::unavailable);
  prewarmer.prewarmTruthfulConfirmation(false);
  EXPECT_EQ(p.published, std::vector<Readiness>{Readiness::warming});
  std::vector<std::string> rendered;
  // Each answer completes one render and starts the next within the same call, so the loop ends
  // when the queue is empty.
  while (prewarmer.inFlight()) {
    rendered.push_back(p.rendering());
    // This helper counts samples, not bytes: 2,400 samples are 4,800 bytes, or a tenth of a second
    // at 24 kHz.
    p.answer(testing::pcmOf(2'400));
  }
  ASSERT_EQ(rendered.size(), 8u);
  EXPECT_EQ(rendered[0], "Roridud is confirming the target. Nothing has been sent yet.");
  EXPECT_EQ(rendered[1], "Roridud accepted the task.");
  EXPECT_EQ(p.published, (std::vector<Readiness>{Readiness::warming, Readiness::ready}));
  EXPECT_TRUE(prewarmer.idle());
  // The PCM can be used from memory before its file exists. The last argument is the content
  // policy revision, which appears as p2 in the path below.
  const auto cached = prewarmer.cachedPCM(kQuestion, englishVoice(), 2);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->pcm, testing::pcmOf(2'400));
  const auto file = prewarmer.fixedSpeechCacheURL(kQuestion, englishVoice(), 2);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file,
            p.root.path() / "profiles-v1" / "female.original" / "r1" / "p2" / (cached->identityDigest + ".vuzuze"));
  EXPECT_FALSE(fs::exists(*file));  // not written by the main thread
  // One write for each of the eight phrases was waiting in the files executor.
  EXPECT_EQ(p.files.runUntilIdle(), 8u);
  EXPECT_TRUE(fs::exists(*file));

  // Phrases in memory are not rendered again.
  prewarmer.prewarmTruthfulConfirmation(false);
  EXPECT_EQ(p.renderer.renderings.size(), 8u);

  // A new process: ready from the files at once, nothing to render.
  Prewarming restarted;
  // Puts the first run's folder in place of the new, empty one. This has to come before build(),
  // since readiness is taken from the files found then, and after the writes above, or there would
  // be nothing to find.
  fs::remove_all(restarted.root.path());
  fs::rename(p.root.path(), restarted.root.path());
  auto& again = restarted.build();
  EXPECT_EQ(again.readiness(), Readiness::ready);
  again.prewarmTruthfulConfirmation(false);
  EXPECT_TRUE(restarted.renderer.renderings.empty());
  EXPECT_EQ(again.cachedPCM(kQuestion, englishVoice(), 2)->pcm, testing::pcmOf(2'400));
}

// What a render must deliver to be kept; anything else is tried again.
TEST(FixedSpeechPrewarmerTest, OnlyAudibleEvenPCMWithinEightSecondsIsKept) {
  // The limit is 8 s at 24,000 samples of 2 bytes, or 384,000 bytes. In the second case the chunks
  // hold 300,000 and 200,000 bytes, so the second is cut to its first 84,000.
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    bool succeeded;
    std::optional<std::size_t> keptBytes;
  } const cases[] = {
      {"exactly the limit", {testing::pcmOf(192'000)}, true, 384'000},
      {"beyond the limit, cut as it arrives", {testing::pcmOf(150'000), testing::pcmOf(100'000)}, true, 384'000},
      {"zero samples", {testing::pcmOf(2'400, 0)}, true, std::nullopt},
      {"an odd byte count", {Bytes(4'801, 0x11)}, true, std::nullopt},
      {"nothing", {}, true, std::nullopt},
      {"a failed render", {testing::pcmOf(2'400)}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Prewarming p;
    p.build().ensureAssets({kQuestion}, englishVoice(), true);
    p.answer(c.chunks, c.succeeded);
    const auto cached = p.prewarmer->cachedPCM(kQuestion, englishVoice(), 2);
    EXPECT_EQ(cached ? std::optional(cached->pcm.size()) : std::nullopt, c.keptBytes) << c.name;
    // A phrase is either kept or waiting for a retry: unusable audio counts as a failed attempt
    // even when the renderer reports success.
    EXPECT_EQ(p.prewarmer->retryPending(kQuestion), !c.keptBytes) << c.name;
  }
}

TEST(FixedSpeechPrewarmerTest, AFailingPhraseIsTriedThreeTimesOnVirtualTimeThenGivenUp) {
  Prewarming p;
  auto& prewarmer = p.build();
  prewarmer.ensureAssets({kQuestion}, englishVoice(), true);
  p.fail();
  EXPECT_TRUE(prewarmer.retryPending(kQuestion));
  // A retry that is only waiting for its time already counts as work.
  EXPECT_FALSE(prewarmer.idle());
  p.advance(milliseconds(99));
  EXPECT_EQ(p.renderer.renderings.size(), 1u) << "the first retry waits 0.1 s";
  p.advance(milliseconds(1));
  ASSERT_EQ(p.renderer.renderings.size(), 2u);
  // The attempt number is the part of the ID after its last colon.
  EXPECT_EQ(p.renderer.renderings.back().spec.attemptID.substr(p.renderer.renderings.back().spec.attemptID.rfind(':')),
            ":2");
  p.fail();
  // The second wait starts at the second failure, so the third attempt comes 0.5 s after the first
  // failure.
  p.advance(milliseconds(399));
  EXPECT_EQ(p.renderer.renderings.size(), 2u) << "the second retry waits 0.4 s";
  p.advance(milliseconds(1));
  ASSERT_EQ(p.renderer.renderings.size(), 3u);
  EXPECT_TRUE(p.givenUp.empty());
  p.fail();
  EXPECT_EQ(p.givenUp, std::vector<FixedSpeechAsset>{kQuestion}) << "the waiting announcements are released";
  EXPECT_FALSE(prewarmer.retryPending(kQuestion));
  // Far beyond both waits, so a fourth attempt would have shown itself by now.
  p.advance(std::chrono::seconds(5));
  EXPECT_EQ(p.renderer.renderings.size(), 3u);
  EXPECT_TRUE(prewarmer.idle());

  // On demand the used-up cycle starts again at 1; a count of 2 goes on with the third attempt.
  EXPECT_EQ(prewarmer.attemptCount(kQuestion), 3);
  prewarmer.ensureAssets({kQuestion}, englishVoice(), false);
  EXPECT_EQ(prewarmer.inFlight()->attempt, 1);
  p.fail();
  p.advance(milliseconds(100));
  EXPECT_EQ(prewarmer.inFlight()->attempt, 2);
  p.fail();
  // Drops the waiting retry but not the count of 2, so the next request makes the third attempt
  // and does not start a new cycle.
  prewarmer.cancelFixedSpeechRetries();
  p.main.runUntilIdle();
  prewarmer.ensureAssets({kQuestion}, englishVoice(), false);
  EXPECT_EQ(prewarmer.inFlight()->attempt, 3);
}

TEST(FixedSpeechPrewarmerTest, ARetriedAgentEntryPhraseGoesBeforeQueuedLeadIns) {
  Prewarming p;
  auto& prewarmer = p.build();
  prewarmer.prewarmTruthfulConfirmation(false);
  // The failure starts the next phrase at once; the queue does not stand still while the retry
  // waits.
  p.fail();  // the confirmation fails
  p.answer(testing::pcmOf(10));  // "started"
  EXPECT_EQ(p.rendering(), "Roridud has a task progress update.");
  // The retry comes due while another phrase is rendering. It does not interrupt that one but goes
  // ahead of the phrases still queued.
  p.advance(milliseconds(100));
  p.answer(testing::pcmOf(10));  // "progress" ends; the retried confirmation is at the front
  EXPECT_EQ(p.rendering(), "Roridud is confirming the target. Nothing has been sent yet.");
}

TEST(FixedSpeechPrewarmerTest, AnotherFixedVoiceDropsThePreparationOfTheOldAndItsLateCompletion) {
  Prewarming p;
  auto& prewarmer = p.build();
  prewarmer.prewarmTruthfulConfirmation(false);
  // Keeps the callbacks of the first render, so that they can be called after it has been
  // cancelled.
  const auto old = p.renderer.renderings.back();
  // The new voice's confirmation is already on disk.
  FixedSpeechCache::save(testing::pcmOf(50), FixedSpeechPrewarmer::truthfulConfirmationText("en"), secondFixedVoice(),
                         2,
                         *prewarmer.fixedSpeechCacheURL(kConfirmation, secondFixedVoice(), 2));
  p.policy.semanticAllowed = false;  // no new prewarm: only the voice change itself
  p.voice = secondFixedVoice();
  prewarmer.voiceSelectionDidChange();
  EXPECT_EQ(p.renderer.cancels, 1);
  EXPECT_FALSE(prewarmer.inFlight());
  EXPECT_TRUE(prewarmer.queuedJobs().empty());
  // Attempts made for the old voice must not use up those of the new one.
  EXPECT_FALSE(prewarmer.attemptCount(kConfirmation));
  // Found in the cache file saved above; the single render so far belongs to the old voice.
  EXPECT_TRUE(prewarmer.isReady(kConfirmation, secondFixedVoice()));
  EXPECT_TRUE(prewarmer.idle());

  // A renderer may still deliver after a cancel. The audio is valid, so it has to be refused
  // because its render is no longer the current one.
  old.onPCM(testing::pcmOf(10));
  old.completion(true);
  EXPECT_FALSE(prewarmer.isReady(kConfirmation, englishVoice())) << "a late completion of the old render is ignored";
  EXPECT_EQ(p.renderer.renderings.size(), 1u);
}

TEST(FixedSpeechPrewarmerTest, ARenderThePolicyNoLongerAcceptsIsDroppedWithEverythingQueued) {
  Prewarming p;
  auto& prewarmer = p.build();
  prewarmer.prewarmTruthfulConfirmation(false);
  // Changes the policy generation while the confirmation is rendering, so the answer arrives under
  // a policy other than the one it was started with.
  p.policy.generation = 2;
  p.answer(testing::pcmOf(10));
  EXPECT_FALSE(prewarmer.isReady(kConfirmation, englishVoice()));
  EXPECT_FALSE(prewarmer.retryPending(kConfirmation));
  EXPECT_TRUE(prewarmer.idle()) << "no retry, no next job";
  // Giving a phrase up would release its announcements without it; a policy change only ends the
  // preparation, unlike three failed attempts.
  EXPECT_TRUE(p.givenUp.empty()) << "waiting announcements stay for a later prewarm";
}

TEST(FixedSpeechPrewarmerTest, CancelledRetriesCountAsWorkUntilTheirTasksHaveEnded) {
  Prewarming p;
  auto& prewarmer = p.build();
  prewarmer.ensureAssets({kQuestion}, englishVoice(), true);
  p.fail();
  prewarmer.cancelFixedSpeechRetries();
  EXPECT_FALSE(prewarmer.retryPending(kQuestion));
  // The retry is no longer pending, but its cancelled task still sits in the main executor and has
  // to run out first.
  EXPECT_FALSE(prewarmer.idle());
  p.main.runUntilIdle();
  EXPECT_TRUE(prewarmer.idle());
  // Well past the 0.1 s wait, so a retry that survived the cancel would have rendered a second
  // time.
  p.advance(std::chrono::seconds(1));
  EXPECT_EQ(p.renderer.renderings.size(), 1u);
}

TEST(FixedSpeechPrewarmerTest, WithoutARendererWaitingAnnouncementsAreReleasedAtOnce) {
  Prewarming p(false);
  p.build().ensureAssets({kConfirmation}, englishVoice(), false);
  // No retries come first: nothing could ever render the phrase, so its announcement must not wait
  // for it.
  EXPECT_EQ(p.givenUp, std::vector<FixedSpeechAsset>{kConfirmation});
  // Giving up is not enough by itself; the queue is also asked once to go on.
  EXPECT_EQ(p.startNexts, 1);
}

TEST(FixedSpeechPrewarmerTest, ALeadInOfTheOlderLayoutIsMovedIntoTheCurrentOne) {
  Prewarming p;
  const fs::path older = p.root.path() / "event-lead-ins-v1";
  fs::create_directories(older);
  // The folder and the file get owner-only modes, since a cache file the group can read is
  // refused.
  fs::permissions(p.root.path(), fs::perms::owner_all);
  fs::permissions(older, fs::perms::owner_all);
  const fs::path legacyFile = FixedSpeechPrewarmer::speechLeadInCacheURL(older, SpeechKind::question);
  const Bytes pcm = testing::pcmOf(480);
  // The older file holds the English text for this lead-in, so it matches what the prewarmer looks
  // for under the question asset.
  std::ofstream(legacyFile, std::ios::binary)
      << testing::runResponseOracle("fixed-speech-cache-v1 'Roridud needs your answer.'", pcm);
  fs::permissions(legacyFile, fs::perms::owner_read | fs::perms::owner_write);

  auto& prewarmer = p.build();
  // The older file is served right away, without a render and before anything has been moved.
  EXPECT_EQ(prewarmer.cachedPCM(kQuestion, englishVoice(), 2)->pcm, pcm);
  EXPECT_TRUE(fs::exists(legacyFile));  // until the move's write has run
  p.files.runUntilIdle();
  // The older file goes only once the write has run, so there is a usable copy on disk up to that
  // point.
  EXPECT_FALSE(fs::exists(legacyFile));
  const auto current = *prewarmer.fixedSpeechCacheURL(kQuestion, englishVoice(), 2);
  EXPECT_EQ(FixedSpeechCache::load(current, "Roridud needs your answer.", englishVoice(), 2), pcm);
}

// The coordinator and the prewarmer together: a first-talk announcement waits for the confirmation phrase, which
// is rendered on demand and then played in front of it; the explicit stop ends the preparation.
TEST(FixedSpeechPrewarmerTest, AFirstTalkAnnouncementWaitsForItsPhraseAndTheExplicitStopEndsThePreparation) {
  testing::CoordinatorHarness harness;
  testing::ScriptedRenderer cacheRenderer;
  // No cache locations are given, so the phrase cannot come from disk and has to be rendered. The
  // policy is read from the harness at each call, the same one the coordinator sees.
  FixedSpeechPrewarmer prewarmer(FixedSpeechPrewarmer::Dependencies{
      &cacheRenderer, [](const std::string&, const std::optional<ResolvedVoiceSnapshot>&) { return englishVoice(); },
      [&] { return harness.policy; }, harness.clock, harness.main, harness.main, FixedSpeechPrewarmer::Locations::none()});
  // Destroys the harness's own coordinator first; assigning directly would build the new one while
  // the old still used the same player and renderer.
  harness.coordinator.reset();
  harness.coordinator = std::make_unique<SpeechCoordinator>(SpeechCoordinator::Dependencies{
      harness.renderer, [](const std::string&, const std::optional<ResolvedVoiceSnapshot>&) { return englishVoice(); },
      [&] { return harness.policy; }, harness.player, harness.languages, harness.clock, harness.main, nullptr,
      &prewarmer});

  harness.coordinator->enqueueInternal(testing::CoordinatorHarness::announcement("f", Priority::firstTalk));
  ASSERT_TRUE(prewarmer.inFlight());
  EXPECT_EQ(prewarmer.inFlight()->asset, kConfirmation);
  // The announcement is held back, not dropped: the completion below starts it without a second
  // enqueue.
  EXPECT_FALSE(harness.coordinator->active());
  const auto confirmation = cacheRenderer.renderings.back();
  confirmation.onPCM(testing::pcmOf(1'200));
  confirmation.completion(true);
  ASSERT_TRUE(harness.coordinator->active()) << "the ready phrase lets the announcement start";
  ASSERT_FALSE(harness.player.played.empty());
  EXPECT_EQ(harness.player.played.front().pcm, testing::pcmOf(1'200)) << "the confirmation is played first";

  // Starts another render, so that the explicit stop has something in flight to cancel.
  prewarmer.ensureAssets({kQuestion}, englishVoice(), true);
  ASSERT_TRUE(prewarmer.inFlight());
  harness.coordinator->interruptForExplicitStop();
  EXPECT_EQ(cacheRenderer.cancels, 1);
  EXPECT_FALSE(prewarmer.inFlight());
  // The coordinator refers to the prewarmer, a local declared after the harness and so destroyed
  // before it. Without this reset the coordinator would outlive it.
  harness.coordinator.reset();
}

}  // namespace
}  // namespace roridud
