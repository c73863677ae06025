#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.hpp"
#include "base/Uuid.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/SequenceChecker.hpp"
#include "base/async/TimerHandle.hpp"
#include "base/async/WeakPtr.hpp"
#include "speech/model/ResolvedVoiceSnapshot.hpp"
#include "speech/model/SpeechKind.hpp"
#include "speech/model/SpeechRenderSpec.hpp"
#include "speechout/SpeechAuthorizationGate.hpp"
#include "speechout/SpeechOutputPorts.hpp"

namespace roridud {

// Whether agent entry (the confirmation and the "started" lead-in) can be spoken from memory for the fixed voice.
enum class FixedSpeechReadiness { warming, ready, unavailable };

// One render of a fixed phrase.
struct FixedSpeechJob {
  FixedSpeechAsset asset;
  int attempt = 1;
  SpeechRenderSpec spec;
};

// Keeps the fixed phrases (the truthful confirmation and the seven lead-ins) rendered for one voice, the active
// fixed voice: loads them from the cache files, renders what is missing through a renderer of its own, one at a
// time, accepts only audible PCM within 8 seconds, retries a failed render twice (after 0.1 s and 0.4 s), stores
// what it accepts in memory and in its cache file, and reports the readiness of agent entry.
//
// Everything that renders asks the product audio gate first and again at every chunk and at completion: the
// renderer reaches the outside service, which the response mode may forbid.
//
// Threading: main executor only. The renderer reports on main; its callbacks and the retry timers hold the
// prewarmer weakly and re-check the job they were made for. `clock` and `main` outlive it.
class FixedSpeechPrewarmer final : public FixedSpeechPhrases {
 public:
  // (concrete language, requested voice) to a voice.
  using VoiceSnapshotResolver = std::function<std::optional<ResolvedVoiceSnapshot>(
      const std::string& language, const std::optional<ResolvedVoiceSnapshot>& requested)>;

  // Where the phrases are kept: the root's "profiles-v1" tree, and the older layout's two locations, which are
  // moved into it as they are read.
  struct Locations {
    std::optional<std::filesystem::path> confirmationCacheURL;
    std::optional<std::filesystem::path> speechLeadInCacheDirectoryURL;

    // "com.internal.roridud"/"fixed-tts" in the user's cache folder, with its older layout's files; the folder
    // and "event-lead-ins-v1" are made owner-only here (a failure leaves them to the cache files' own writes).
    [[nodiscard]] static Locations production();
    // The same layout below `root` (a QA campaign's own folder, so that it never touches the user's cache).
    [[nodiscard]] static Locations under(const std::filesystem::path& root);
    // None: the phrases live in memory only.
    [[nodiscard]] static Locations none() { return {}; }
  };

  struct Dependencies {
    // Null: nothing is rendered, and announcements waiting for a missing phrase are released at once.
    SpeechStreaming* cacheRenderer = nullptr;
    VoiceSnapshotResolver voiceSnapshotResolver;
    SpeechAuthorizationGate::SnapshotProvider audioPolicy;
    Clock& clock;
    Executor& main;
    // Runs the cache files' writes, in order: each ends with an fsync, which a busy disk may hold for a second,
    // while the main thread has the microphone's audio to drain.
    Executor& cacheWrites;
    Locations locations;
  };

  static constexpr std::size_t maximumPCMBytes = 384'000;
  static constexpr std::uint64_t contentPolicyRevision = 2;
  static constexpr int maximumAttempts = 3;
  static constexpr std::chrono::nanoseconds retryDelays[] = {std::chrono::milliseconds(100),
                                                             std::chrono::milliseconds(400)};
  static constexpr std::string_view fixedVoiceLanguage = "en";

  // Resolves the fixed voice and loads its phrases from the cache files. Renders nothing.
  explicit FixedSpeechPrewarmer(Dependencies dependencies);
  ~FixedSpeechPrewarmer() override;
  FixedSpeechPrewarmer(const FixedSpeechPrewarmer&) = delete;
  FixedSpeechPrewarmer& operator=(const FixedSpeechPrewarmer&) = delete;

  // ---- The phrases ----
  // The phrase in the language's column ("en", "zh-Hans", "zh-Hant", "ja", "ko" after concrete normalization);
  // empty for any other language: such a voice has no fixed phrases.
  [[nodiscard]] static std::string truthfulConfirmationText(std::string_view language);
  [[nodiscard]] static std::string speechLeadInText(SpeechKind kind, std::string_view language);
  [[nodiscard]] static std::string text(const FixedSpeechAsset& asset, std::string_view language);
  // The confirmation, the agent-entry lead-in ("started"), then the other lead-ins in kind order.
  [[nodiscard]] static const std::vector<FixedSpeechAsset>& orderedFixedSpeechAssets();
  [[nodiscard]] static const std::vector<FixedSpeechAsset>& agentEntryAssets();

  // ---- Cache files ----
  [[nodiscard]] const std::optional<std::filesystem::path>& fixedSpeechCacheRootURL() const { return root_; }
  // root/"profiles-v1"/profile/"r<revision>"/"p<content policy>"/<identity digest>.vuzuze; nothing without a
  // root or a phrase.
  [[nodiscard]] std::optional<std::filesystem::path> fixedSpeechCacheURL(const FixedSpeechAsset& asset,
                                                                         const ResolvedVoiceSnapshot& voice,
                                                                         std::uint64_t revision) const;
  // The older layout's file of a lead-in.
  [[nodiscard]] static std::filesystem::path speechLeadInCacheURL(const std::filesystem::path& directory,
                                                                  SpeechKind kind);
  // The eight phrases of the voice into memory; nothing already there is removed.
  void loadFixedSpeechCaches(const ResolvedVoiceSnapshot& voice);

  // ---- FixedSpeechPhrases ----
  void bindQueue(std::function<void(const FixedSpeechAsset&)> settleWaiting, std::function<void()> startNext) override;
  void synchronizeActiveFixedVoice() override;
  [[nodiscard]] std::optional<ResolvedVoiceSnapshot> activeFixedVoice() const override { return activeFixedVoice_; }
  [[nodiscard]] bool isReady(const FixedSpeechAsset& asset, const ResolvedVoiceSnapshot& voice) const override;
  void ensureAssets(const std::vector<FixedSpeechAsset>& assets, const ResolvedVoiceSnapshot& voice,
                    bool beginNewAttemptCycle) override;
  [[nodiscard]] std::optional<CachedPCM> cachedPCM(const FixedSpeechAsset& asset, const ResolvedVoiceSnapshot& voice,
                                                   std::uint64_t revision) override;
  // No render loop, no job in flight or queued, no retry pending and no retry timer left to end.
  [[nodiscard]] bool idle() const override;
  // Cancels the render, drops the jobs and cancels the retries; what is in memory and the attempt counts stay.
  void resetPreparation() override;

  // ---- Prewarming ----
  // The agent-entry phrases, or all eight; nothing at all unless the policy allows semantic audio on a known,
  // acceptable route.
  void prewarmTruthfulConfirmation(bool agentEntryOnly);
  // After the voice preference was stored: the fixed voice again, and all eight phrases for it.
  void voiceSelectionDidChange();
  void cancelFixedSpeechRetries();

  [[nodiscard]] FixedSpeechReadiness readiness() const { return readiness_; }
  // Called on main with each new readiness; not for the first one, computed when built.
  std::function<void(FixedSpeechReadiness)> onReadinessChange;

  // What the tests look at.
  [[nodiscard]] const std::deque<FixedSpeechJob>& queuedJobs() const { return queue_; }
  [[nodiscard]] const std::optional<FixedSpeechJob>& inFlight() const { return inFlight_; }
  [[nodiscard]] std::optional<int> attemptCount(const FixedSpeechAsset& asset) const;
  [[nodiscard]] bool retryPending(const FixedSpeechAsset& asset) const;

 private:
  struct RetryTask {
    TimerHandle timer;
    bool cancelled = false;
  };

  [[nodiscard]] std::optional<Bytes> loadFixedSpeechCache(const FixedSpeechAsset& asset,
                                                          const ResolvedVoiceSnapshot& voice,
                                                          const std::optional<std::filesystem::path>& legacyURL);
  [[nodiscard]] const Bytes* fixedPCM(const FixedSpeechAsset& asset, const ResolvedVoiceSnapshot& voice,
                                      std::uint64_t revision) const;
  [[nodiscard]] bool prewarmPermitted() const;
  [[nodiscard]] FixedSpeechReadiness computedAgentEntryReadiness() const;
  void publish();
  [[nodiscard]] bool pending(const FixedSpeechAsset& asset) const;
  [[nodiscard]] std::optional<SpeechRenderSpec> makeFixedSpeechSpec(const FixedSpeechAsset& asset,
                                                                    const ResolvedVoiceSnapshot& voice, int attempt);
  void prewarmNextFixedSpeech();
  void stopRenderLoop();
  void renderFinished(const FixedSpeechJob& job, const ProductAudioAuthorization& authorization,
                      const std::shared_ptr<Bytes>& pcm, bool succeeded);
  void scheduleFixedSpeechRetry(const FixedSpeechAsset& asset, const ResolvedVoiceSnapshot& voice, int afterAttempt);
  void runRetry(const Uuid& id, const FixedSpeechAsset& asset, const ResolvedVoiceSnapshot& voice, int afterAttempt);
  bool retireFixedSpeechRetry(const Uuid& id, const FixedSpeechAsset& asset);
  void settleWaiting(const FixedSpeechAsset& asset);
  void startNext();

  SpeechStreaming* cacheRenderer_;
  VoiceSnapshotResolver voiceSnapshotResolver_;
  SpeechAuthorizationGate gate_;
  Clock& clock_;
  Executor& main_;
  Executor& cacheWrites_;
  const std::optional<std::filesystem::path> confirmationCacheURL_;
  const std::optional<std::filesystem::path> leadInDirectoryURL_;
  const std::optional<std::filesystem::path> root_;
  std::function<void(const FixedSpeechAsset&)> settleWaiting_;
  std::function<void()> startNext_;

  std::optional<ResolvedVoiceSnapshot> activeFixedVoice_;
  std::map<std::string, Bytes> fixedSpeechPCM_;
  std::deque<FixedSpeechJob> queue_;
  std::optional<FixedSpeechJob> inFlight_;
  bool loading_ = false;
  std::uint64_t generation_ = 0;
  std::vector<std::pair<FixedSpeechAsset, int>> attemptCounts_;
  std::vector<std::pair<FixedSpeechAsset, Uuid>> retryIDs_;
  std::map<Uuid, RetryTask> retryTasks_;
  FixedSpeechReadiness readiness_ = FixedSpeechReadiness::unavailable;
  [[no_unique_address]] SequenceChecker sequence_checker_;
  WeakPtrFactory<FixedSpeechPrewarmer> weakFactory_{this};
};

}  // namespace roridud
