#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/PlaybackMuteReceipt.hpp"
#include "base/Bytes.hpp"
#include "base/Uuid.hpp"
#include "speech/model/ResolvedVoiceSnapshot.hpp"
#include "speech/model/SpeechKind.hpp"
#include "speech/model/SpeechRenderSpec.hpp"
#include "response/envelope/model/ResponseProjectionLease.hpp"
#include "speechout/ProductAudio.hpp"
#include "response/envelope/model/SemanticResponseStreamRevocation.hpp"

// What the speech coordinator needs of objects other subsystems own: early semantic speech's authority and playback tracker, the fixed phrases, the text-to-speech renderer and the
// live-performance recorder. Each is the coordinator's own small interface; the owner's type implements it (or an
// adapter in the composition does). Threading: every call comes from the main executor.

namespace roridud {

// The per-turn permit for reply audio, as the gate and the coordinator ask it (TurnVoiceAudioPermit implements
// it). `bindsSpeakableText` answers whether the text is, byte for byte, one of the speakable forms the permit was
// issued for.
class SpeechAudioPermitting {
 public:
  virtual ~SpeechAudioPermitting() = default;
  [[nodiscard]] virtual Uuid id() const = 0;
  [[nodiscard]] virtual bool permitsAudioPolicy(const ProductAudioPolicySnapshot& snapshot) const = 0;
  [[nodiscard]] virtual bool authorizesPhysicalSpeech(std::string_view exactText,
                                                      const std::optional<ResolvedVoiceSnapshot>& selectedVoice,
                                                      const ResponseProjectionLease* projectionLease) const = 0;
  [[nodiscard]] virtual bool bindsSpeakableText(std::string_view text) const = 0;
};

enum class SemanticEarlyNotPlayedReason { noPlayerAdmission, exactMuteBeforeFirstAudible };
enum class SemanticEarlyPlaybackInterruptionReason {
  providerOrPlaybackFailure,
  playbackRenderStalled,
  timeout,
  bargeIn,
  policyRevoked,
  muteUnproven,
};

// The early playback tracker of one semantic answer: what was provably heard of it.
class SemanticEarlyPlaybackTracking {
 public:
  virtual ~SemanticEarlyPlaybackTracking() = default;
  virtual bool bindAttempt(const std::string& correlationID, const std::string& dynamicSampleReceiptID,
                           std::uint64_t playbackGeneration, bool allowGenerationAdvance) = 0;
  virtual bool recordFirstAudible(const std::string& dynamicSampleReceiptID,
                                  std::uint64_t playedAtMonotonicNanoseconds) = 0;
  virtual bool recordSpoken(const std::string& dynamicSampleReceiptID,
                            std::uint64_t completedAtMonotonicNanoseconds) = 0;
  virtual bool recordNotPlayed(SemanticEarlyNotPlayedReason reason, std::optional<PlaybackMuteReceipt> muteReceipt) = 0;
  virtual bool recordPartialOrUncertain(SemanticEarlyPlaybackInterruptionReason reason,
                                        std::optional<PlaybackMuteReceipt> muteReceipt) = 0;
  virtual bool cancel(SemanticResponseStreamRevocation reason) = 0;
};

// The last gate before early semantic speech: the exact text it may speak, with which voice, and its tracker.
class SemanticSpeechPhysicalAuthorizing {
 public:
  virtual ~SemanticSpeechPhysicalAuthorizing() = default;
  [[nodiscard]] virtual std::string exactText() const = 0;
  [[nodiscard]] virtual bool authorizes(std::string_view exactText,
                                        const std::optional<ResolvedVoiceSnapshot>& selectedVoice) const = 0;
  // Nothing when the answer has no tracker.
  [[nodiscard]] virtual SemanticEarlyPlaybackTracking* earlyPlaybackTracker() const = 0;
};

// A fixed phrase: the truthful confirmation sentence, or the lead-in of a status kind.
struct FixedSpeechAsset {
  enum class Kind { confirmation, leadIn };
  Kind kind = Kind::confirmation;
  std::optional<SpeechKind> leadInKind;

  [[nodiscard]] static FixedSpeechAsset confirmation() { return {}; }
  [[nodiscard]] static FixedSpeechAsset leadIn(SpeechKind kind) { return {Kind::leadIn, kind}; }
  friend bool operator==(const FixedSpeechAsset&, const FixedSpeechAsset&) = default;
};

// The fixed phrases kept rendered for the active fixed voice, and their PCM in memory.
class FixedSpeechPhrases {
 public:
  struct CachedPCM {
    Bytes pcm;
    // The lowercase-hex digest of the phrase's cache identity.
    std::string identityDigest;
  };
  virtual ~FixedSpeechPhrases() = default;
  // The queue's side, given by the coordinator while it lives: `settleWaiting` releases the announcements that
  // wait for a phrase given up; `startNext` lets the playback loop run once a phrase is ready.
  virtual void bindQueue(std::function<void(const FixedSpeechAsset&)> settleWaiting,
                         std::function<void()> startNext) = 0;
  // The explicit stop, `cancelAll` and a policy change: the render in flight, the queued renders and the pending
  // retries end; phrases in memory stay.
  virtual void resetPreparation() = 0;
  virtual void synchronizeActiveFixedVoice() = 0;
  [[nodiscard]] virtual std::optional<ResolvedVoiceSnapshot> activeFixedVoice() const = 0;
  [[nodiscard]] virtual bool isReady(const FixedSpeechAsset& asset, const ResolvedVoiceSnapshot& voice) const = 0;
  virtual void ensureAssets(const std::vector<FixedSpeechAsset>& assets, const ResolvedVoiceSnapshot& voice,
                            bool beginNewAttemptCycle) = 0;
  // The phrase's non-empty PCM for the voice and content-policy revision, when cached.
  [[nodiscard]] virtual std::optional<CachedPCM> cachedPCM(const FixedSpeechAsset& asset,
                                                           const ResolvedVoiceSnapshot& voice,
                                                           std::uint64_t contentPolicyRevision) = 0;
  // Nothing being loaded, rendered, queued or waiting for a retry.
  [[nodiscard]] virtual bool idle() const = 0;
};

// Renders one specification to 16-bit PCM. Chunks and the one completion arrive on the main executor; a
// specification that cannot become a request may complete before `startSpeech` returns. After `cancel` no
// callback of an earlier rendering arrives.
class SpeechStreaming {
 public:
  using OnPCM = std::function<void(Bytes)>;
  using Completion = std::function<void(bool succeeded)>;
  virtual ~SpeechStreaming() = default;
  virtual void startSpeech(const SpeechRenderSpec& spec, OnPCM onPCM, Completion completion) = 0;
  virtual void cancel() = 0;
  // False for the stand-in while no text-to-speech service is configured: its renderings all fail, and nothing
  // went wrong (answers are then shown and kept, not heard, as the launch said once).
  [[nodiscard]] virtual bool hasService() const { return true; }
};

enum class LivePerformanceSampleKind {
  firstTalk,  // "first_talk": the end of the user's speech to the reply's first played sample
  event,      // "event": an event (status, agent event, delegated speech, QA probe) to its first played sample
  bargeIn,    // "barge_in": a detected barge-in to the proven mute of playback
};

// The live-performance recorder's marks: producers of spoken output register a pending sample under the
// correlation identifier they hand the coordinator, and the coordinator completes it or reports a barge-in.
// Times are CLOCK_MONOTONIC nanoseconds.
class SpeechPerformanceRecording {
 public:
  struct Pending {
    LivePerformanceSampleKind kind = LivePerformanceSampleKind::event;
    std::uint64_t startNanoseconds = 0;
    bool semantic = true;
    bool truthful = true;
  };

  virtual ~SpeechPerformanceRecording() = default;
  virtual void registerSample(std::string_view correlationID, Pending pending) = 0;
  virtual void firstPlayedSample(const std::string& correlationID, std::uint64_t at) = 0;
  virtual void cancel(const std::string& correlationID) = 0;
  // The first sample played under `playedCorrelationID` is also the first sample of the sample registered (or
  // still to be registered) under `sampleCorrelationID`: a streamed answer is heard in clauses of their own before
  // its response is sealed.
  virtual void relate(const std::string& playedCorrelationID, const std::string& sampleCorrelationID) = 0;
  // A barge-in on the announcement of `correlationID` at `at`, whose playback was proven muted at `mutedAt`.
  virtual void recordBargeIn(const std::string& correlationID, std::uint64_t at, std::uint64_t mutedAt) = 0;
};

}  // namespace roridud
