/*
 * Hand-driven doubles stand in for the coordinator's renderer, player, fixed phrases, delivery
 * ledger and semantic tracker, so a test decides when each chunk, receipt or completion arrives.
 * The renderer and player doubles keep the callbacks they are given, and the test later fires them
 * to push the coordinator on. The harness owns the renderer, player, clock and executor, hands
 * them to one coordinator and logs its outcomes, speaking changes and drains. The ledger and
 * tracker doubles turn calls into short strings that a test compares in order. An attempt must
 * have started before its chunks or receipts can be played out.
 */
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "response_envelope/EnvelopeFixtures.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"
#include "speechout/SpeechCoordinator.hpp"

namespace roridud {

// Short names the coordinator tests share.
using Said = SpeechCoordinatorOutcome;
using Priority = SpeechQueuePriority;

}  // namespace roridud

namespace roridud::testing {

// A voice whose language is the requested one.
inline ResolvedVoiceSnapshot voiceFor(const std::string& language) {
  // Both the spoken language and the supported list come from the argument, so the two agree for
  // whatever language a test passes.
  ResolvedVoiceSnapshot voice;
  voice.profileRevision = 1;
  voice.provider = "fish";
  voice.providerModel = "s2-pro";
  voice.providerReferenceID = "ref-1";
  voice.sampleRate = 24'000;
  voice.supportedLanguages = {language};
  voice.language = language;
  return voice;
}

// PCM16 of `samples` samples, all at `value`.
inline Bytes pcmOf(std::size_t samples, std::int16_t value = 8'000) {
  Bytes bytes(samples * 2);
  // Each sample is copied as two bytes in host byte order, so 100 samples give 200 bytes. Zero
  // samples give an empty buffer and the loop does not run.
  for (std::size_t i = 0; i < samples; ++i) std::memcpy(bytes.data() + 2 * i, &value, 2);
  return bytes;
}

// The renderer as a script: each start is kept; the test hands out chunks and the completion.
class ScriptedRenderer final : public SpeechStreaming {
 public:
  struct Rendering {
    SpeechRenderSpec spec;
    OnPCM onPCM;
    Completion completion;
  };
  // Nothing is rendered here. A later start is appended, so `renderings.size()` tells how many
  // attempts reached the renderer.
  void startSpeech(const SpeechRenderSpec& spec, OnPCM onPCM, Completion completion) override {
    renderings.push_back({spec, std::move(onPCM), std::move(completion)});
  }
  // Cancelling only counts. The stored callbacks stay callable, which lets a test deliver a late
  // chunk to an attempt that is already being stopped.
  void cancel() override { ++cancels; }
  [[nodiscard]] bool hasService() const override { return service; }

  // This and `finish` address the newest start, so at least one must have been made.
  void chunk(Bytes pcm) { renderings.back().onPCM(std::move(pcm)); }
  void finish(bool succeeded = true) { renderings.back().completion(succeeded); }

  std::vector<Rendering> renderings;
  int cancels = 0;
  bool service = true;
};

// The player as a script: accepts or refuses chunks, keeps the stop completion for the test to answer, and
// reports receipts when told.
class ScriptedPlayer final : public PCMPlaying {
 public:
  struct Played {
    Bytes pcm;
    std::optional<std::string> correlationID;
    std::optional<std::string> sampleReceiptID;
  };
  void setOnFirstPlaybackSample(FirstPlaybackSample callback) override { first = std::move(callback); }
  void setOnPlaybackDrained(PlaybackDrained callback) override { drained = std::move(callback); }
  void setOnPlaybackRenderStalled(PlaybackRenderStalled callback) override { stalled = std::move(callback); }
  bool play(Bytes pcm16, std::optional<std::string> correlationID,
            std::optional<std::string> sampleReceiptID) override {
    // The limit is compared with the chunks recorded so far, so 0 refuses the very first one.
    // These refusals leave `refused` and `refuseNext` as they were.
    if (refuseAfter && played.size() >= *refuseAfter) return false;
    if (refuseNext > 0) {
      --refuseNext;
      ++refused;
      return false;
    }
    // The receipt id has to be copied here, before the next line moves it into `played`.
    current = {sampleReceiptID, generation};
    // With recording off a chunk is still accepted and makes the player busy; it is only not kept.
    if (recordsPlayed) played.push_back({std::move(pcm16), std::move(correlationID), std::move(sampleReceiptID)});
    idle = false;
    return true;
  }
  // Two modes: with `muteAtOnce` the completion runs inside this call with a receipt; otherwise it
  // is parked until `answerStop`, and the player's idle state stays as it was.
  void stopPlayback(std::function<void(std::optional<PlaybackMuteReceipt>)> completion) override {
    ++stops;
    if (muteAtOnce) {
      // Idle is set first, so code run by the completion that asks `playbackIdle` already sees a
      // silent player.
      idle = true;
      completion(PlaybackMuteReceipt{generation, 5});
      return;
    }
    pendingStops.push_back(std::move(completion));
  }
  [[nodiscard]] bool playbackIdle() const override { return idle; }
  [[nodiscard]] CurrentPlayback currentPlayback() const override { return current; }

  // Answers the oldest stop: proven (a receipt) or not.
  void answerStop(bool proven) {
    // The completion leaves the queue before it runs, so a stop requested from inside it is parked
    // as a new entry. There must be a parked stop, since `front()` on an empty deque is undefined.
    auto completion = std::move(pendingStops.front());
    pendingStops.pop_front();
    // An unproven stop hands over no receipt and leaves `idle` untouched, so a playing player
    // still counts as busy.
    if (proven) idle = true;
    completion(proven ? std::optional(PlaybackMuteReceipt{generation, 7}) : std::nullopt);
  }
  // The id is passed on unchecked, which lets a test report a receipt that belongs to no chunk.
  void reportFirst(const std::string& id, std::uint64_t at = 1'000) { first(id, at); }
  // The player turns idle before the callback runs. To report a drain while audio still waits in
  // the player, call `drained` directly, which leaves `idle` alone.
  void reportDrained(const std::string& id, bool audible = true) {
    idle = true;
    drained(id, audible);
  }

  FirstPlaybackSample first;
  PlaybackDrained drained;
  PlaybackRenderStalled stalled;
  std::vector<Played> played;
  std::deque<std::function<void(std::optional<PlaybackMuteReceipt>)>> pendingStops;
  std::optional<std::size_t> refuseAfter;
  // The next so many chunks are refused (a stop not yet proven), and how many were.
  int refuseNext = 0;
  // Counts only the refusals made through `refuseNext`.
  int refused = 0;
  bool recordsPlayed = true;
  bool muteAtOnce = true;
  bool idle = true;
  int stops = 0;
  // Stamped on mute receipts and on the current playback. The semantic tracker test expects this
  // same 3 in its bind entries.
  std::uint64_t generation = 3;
  CurrentPlayback current;
};

// Fixed phrases held in memory: a voice, and the PCM of the assets the test marks cached.
class ScriptedFixedPhrases final : public FixedSpeechPhrases {
 public:
  // Both callbacks are dropped, so adding to `cached` wakes nobody; the test has to call
  // `startNextIfNeeded` itself.
  void bindQueue(std::function<void(const FixedSpeechAsset&)>, std::function<void()>) override {}
  void resetPreparation() override {}
  void synchronizeActiveFixedVoice() override {}
  [[nodiscard]] std::optional<ResolvedVoiceSnapshot> activeFixedVoice() const override { return voice; }
  // Readiness depends on the asset alone. The voice is ignored, here as in `cachedPCM`.
  [[nodiscard]] bool isReady(const FixedSpeechAsset& asset, const ResolvedVoiceSnapshot&) const override {
    return find(asset) != nullptr;
  }
  // A request is only logged and makes nothing ready. Repeated requests stay in the list as
  // duplicates.
  void ensureAssets(const std::vector<FixedSpeechAsset>& assets, const ResolvedVoiceSnapshot&, bool) override {
    ensured.insert(ensured.end(), assets.begin(), assets.end());
  }
  [[nodiscard]] std::optional<CachedPCM> cachedPCM(const FixedSpeechAsset& asset, const ResolvedVoiceSnapshot&,
                                                   std::uint64_t) override {
    if (const auto* found = find(asset)) return CachedPCM{*found, "ab12"};
    return std::nullopt;
  }
  [[nodiscard]] bool idle() const override { return true; }

  // The first match wins. The pointer leads into `cached`, so it is good only until that vector
  // grows or is cleared.
  [[nodiscard]] const Bytes* find(const FixedSpeechAsset& asset) const {
    for (const auto& [candidate, pcm] : cached) {
      if (candidate == asset) return &pcm;
    }
    return nullptr;
  }

  // Empty until a test sets it, and then `activeFixedVoice` reports no voice.
  std::optional<ResolvedVoiceSnapshot> voice;
  std::vector<std::pair<FixedSpeechAsset, Bytes>> cached;
  std::vector<FixedSpeechAsset> ensured;
};

// A projection lease of a sealed answer, active until the test revokes it.
inline std::shared_ptr<ResponseProjectionLease> projectionLease() {
  HeaderFields header;
  header.responseID = "response-1";
  header.turnID = "turn-1";
  header.generation = 1;
  // The sealed text is the same as the harness's default announcement text, so a leased
  // announcement and its envelope agree.
  return std::make_shared<ResponseProjectionLease>(header.seal("The build finished."), 1);
}

// The coordinator on a manual executor and clock with scripted renderer, player and policy; outcomes recorded.
class CoordinatorHarness {
 public:
  // The three collaborators are optional and not owned; tests declare them before the harness so
  // that they outlive it.
  explicit CoordinatorHarness(SpeechDeliveryTracking* ledger = nullptr, FixedSpeechPhrases* fixed = nullptr,
                              SpeechPerformanceRecording* performance = nullptr) {
    // The lambdas here and below capture `this`, so the harness must stay at one address. Building
    // in the body means the members passed in already exist.
    coordinator = std::make_unique<SpeechCoordinator>(SpeechCoordinator::Dependencies{
        renderer,
        [this](const std::string& language, const std::optional<ResolvedVoiceSnapshot>& requested)
            -> std::optional<ResolvedVoiceSnapshot> {
          // The flag is read at each call, so a test can switch voices off after construction. A
          // requested voice takes precedence over the one made for the language.
          if (!resolvesVoices) return std::nullopt;
          return requested ? *requested : voiceFor(language);
        },
        [this] { return policy; },
        player,
        languages,
        clock,
        main,
        ledger,
        fixed,
        performance});
    coordinator->onOutcome = [this](const SpeechAnnouncement& announcement, SpeechCoordinatorOutcome outcome) {
      outcomes.emplace_back(announcement.correlationID, outcome);
    };
    coordinator->onSpeakingChange = [this](bool speaking) { speakingChanges.push_back(speaking); };
    coordinator->onPlaybackDrained = [this] { ++drains; };
  }

  // Fields not set here keep their defaults; tests add a delivery record, a lease or the preserve
  // flag on the returned copy.
  static SpeechAnnouncement announcement(const std::string& id, SpeechQueuePriority priority = SpeechQueuePriority::terminal,
                                         const std::string& text = "The build finished.") {
    SpeechAnnouncement a;
    a.correlationID = id;
    a.text = text;
    a.priority = priority;
    return a;
  }

  // Speaks the active attempt to its end: its audio, the first sample, the drain and the completion.
  void speakActive(std::size_t samples = 2'400) {
    // The id is copied out first, because finishing ends this attempt and may put the next one in
    // `active()`. The drain comes before the completion, so the completion finds an idle player
    // and can settle. An attempt must be active, and the default 2,400 samples are 0.1 s at 24,000
    // per second.
    const auto id = coordinator->active()->dynamicSampleReceiptID;
    renderer.chunk(pcmOf(samples));
    player.reportFirst(id);
    player.reportDrained(id);
    renderer.finish();
  }

  // Returns the first outcome recorded for the id; no value means the announcement has not been
  // settled yet.
  [[nodiscard]] std::optional<SpeechCoordinatorOutcome> outcomeOf(const std::string& id) const {
    for (const auto& [candidate, outcome] : outcomes) {
      if (candidate == id) return outcome;
    }
    return std::nullopt;
  }
  [[nodiscard]] std::vector<std::string> queuedIDs() const {
    std::vector<std::string> ids;
    for (const auto& entry : coordinator->queue()) ids.push_back(entry.announcement.correlationID);
    return ids;
  }

  // The default creation dates of the delivery records below lie before this start: 799,999,990 is
  // 10 less and 799,999,000 is 1,000 less.
  ManualClock clock{Date{800'000'000.0}};
  ManualExecutor main;
  ScriptedRenderer renderer;
  ScriptedPlayer player;
  SpeechLanguagePolicy languages{[](std::string_view) { return std::optional<std::string>(); }};
  // Handed out by the value it has at each query, so changing its `generation` in mid-test is seen
  // the next time the coordinator asks.
  ProductAudioPolicySnapshot policy{1, true, true, 1, true};
  bool resolvesVoices = true;
  // Declared after the renderer, player, clock and executor, so it is destroyed before the objects
  // it was given.
  std::unique_ptr<SpeechCoordinator> coordinator;
  std::vector<std::pair<std::string, SpeechCoordinatorOutcome>> outcomes;
  std::vector<bool> speakingChanges;
  int drains = 0;
};

}  // namespace roridud::testing

namespace roridud::testing {

// Event ids derive from the delivery id: "d-a" gives "event-d-a". Both dates are set to `created`,
// and the state is queued.
inline SpeechDeliveryRecord deliveryRecord(const std::string& id, const std::string& text = "The build finished.",
                                           Date created = Date{799'999'000.0}) {
  return SpeechDeliveryRecord{StableRuntimeID<SpeechDeliveryIDScope>(id),
                              OwnerID("owner_a"),
                              StableRuntimeID<AgentEventIDScope>("event-" + id),
                              AgentRunID("run-1"),
                              text,
                              SpeechDeliveryState::queued,
                              {},
                              created,
                              created};
}

// An announcement with a delivery record "d-<id>" in the ledger.
inline SpeechAnnouncement trackedAnnouncement(const std::string& id, bool preserve = false,
                                              Date created = Date{799'999'990.0}) {
  // The ids differ on purpose of lookup: outcomes are found under "a", ledger calls under "d-a".
  auto a = CoordinatorHarness::announcement(id);
  a.delivery = deliveryRecord("d-" + id, "The build finished.", created);
  a.preserveIfInterrupted = preserve;
  return a;
}

// A ledger that records every call and refuses the kinds of call the test names.
class RecordingLedger final : public SpeechDeliveryTracking {
 public:
  // An entry is a verb, the delivery id and sometimes a detail. Owners, attempt ids and dates are
  // left out of the log.
  void enqueue(const SpeechDeliveryRecord& record) override { note("enqueue " + record.id.rawValue()); }
  SpeechDeliveryRecord beginAttempt(const DeliveryID& id, const OwnerID&, const std::string&,
                                    const std::optional<SpeechRenderAttemptIdentity>&, Date) override {
    note("begin " + id.rawValue());
    // The answer is a fresh queued record with default text and dates; the double carries no state
    // from one call to the next.
    return deliveryRecord(id.rawValue());
  }
  SpeechDeliveryRecord markPlaybackStarted(const DeliveryID& id, const OwnerID&, const std::string&,
                                           const std::string& route, Date) override {
    note("started " + id.rawValue() + " " + route);
    return deliveryRecord(id.rawValue());
  }
  SpeechDeliveryRecord markFirstPlayedSample(const DeliveryID& id, const OwnerID&, const std::string&, std::uint64_t,
                                             Date) override {
    note("first " + id.rawValue());
    return deliveryRecord(id.rawValue());
  }
  SpeechDeliveryRecord completeSpokenAttempt(const DeliveryID& id, const OwnerID&, const std::string&, Date) override {
    note("spoken " + id.rawValue());
    return deliveryRecord(id.rawValue());
  }
  SpeechDeliveryRecord failAttempt(const DeliveryID& id, const OwnerID&, const std::string&, const std::string& code,
                                   Date) override {
    note("fail " + id.rawValue() + " " + code);
    return deliveryRecord(id.rawValue());
  }
  SpeechDeliveryRecord complete(const DeliveryID& id, const OwnerID&, SpeechDeliveryState outcome, Date) override {
    note("complete " + id.rawValue() + " " + std::string(rawValue(outcome)));
    return deliveryRecord(id.rawValue());
  }

  std::vector<std::string> calls;
  // Calls whose first word is here throw after being recorded.
  std::vector<std::string> refusing;

 private:
  void note(std::string call) {
    // Recorded before the check, so a refused call still shows in `calls`. The kind is the text
    // before the first space: "fail d-a tts_stream_failed" is refused by "fail".
    calls.push_back(call);
    const std::string kind = call.substr(0, call.find(' '));
    for (const auto& refused : refusing) {
      // The ledger refuses by throwing, whereas the tracker below refuses by returning false.
      if (refused == kind) throw std::runtime_error("refused " + kind);
    }
  }
};

// A tracker that records its receipts and accepts them all (or refuses the ones named).
class RecordingTracker final : public SemanticEarlyPlaybackTracking {
 public:
  bool bindAttempt(const std::string&, const std::string& receipt, std::uint64_t generation, bool) override {
    return note("bind " + receipt + " " + std::to_string(generation));
  }
  bool recordFirstAudible(const std::string& receipt, std::uint64_t) override { return note("first " + receipt); }
  bool recordSpoken(const std::string& receipt, std::uint64_t) override { return note("spoken " + receipt); }
  bool recordNotPlayed(SemanticEarlyNotPlayedReason reason, std::optional<PlaybackMuteReceipt>) override {
    // Any reason other than `noPlayerAdmission` is logged as exactMute.
    return note(reason == SemanticEarlyNotPlayedReason::noPlayerAdmission ? "notPlayed noPlayerAdmission"
                                                                          : "notPlayed exactMute");
  }
  bool recordPartialOrUncertain(SemanticEarlyPlaybackInterruptionReason reason,
                                std::optional<PlaybackMuteReceipt>) override {
    // The reason is logged as its number, so an expected string depends on the order of the
    // enumerators.
    return note("partial " + std::to_string(static_cast<int>(reason)));
  }
  bool cancel(SemanticResponseStreamRevocation reason) override {
    return note("cancel " + std::to_string(static_cast<int>(reason)));
  }
  std::vector<std::string> calls;
  std::vector<std::string> refusing;

 private:
  // Same matching as in the ledger, with the call logged first and the refusal given as a return
  // value.
  bool note(std::string call) {
    calls.push_back(call);
    const std::string kind = call.substr(0, call.find(' '));
    for (const auto& refused : refusing) {
      if (refused == kind) return false;
    }
    return true;
  }
};

// A semantic authority over one exact text, with a tracker.
class ScriptedAuthority final : public SemanticSpeechPhysicalAuthorizing {
 public:
  explicit ScriptedAuthority(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] std::string exactText() const override { return text_; }
  [[nodiscard]] bool authorizes(std::string_view text, const std::optional<ResolvedVoiceSnapshot>&) const override {
    // The text must match to the last character. The voice is ignored, and clearing `allows`
    // withdraws the authorization at the next query.
    return allows && text == text_;
  }
  // A const method hands out a writable tracker, hence the `mutable` member. The pointer is good
  // only while the authority lives.
  [[nodiscard]] SemanticEarlyPlaybackTracking* earlyPlaybackTracker() const override { return &tracker; }
  bool allows = true;
  mutable RecordingTracker tracker;

 private:
  std::string text_;
};

}  // namespace roridud::testing
