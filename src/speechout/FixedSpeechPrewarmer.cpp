/*
 * Supplies the fixed phrases in five languages and keeps their rendered PCM in a map keyed by
 * identity digest. Construction and voice changes fill the map from cache files; ensureAssets
 * queues what is missing, prewarmNextFixedSpeech hands the renderer one job at a time, and
 * renderFinished stores the result, plans a retry or gives up before moving the loop on. The
 * queue, the job in flight and the retry IDs together make a phrase pending, and publish derives
 * the agent-entry readiness from that. Until bindQueue has run, waiting announcements are neither
 * released nor started from here.
 */
#include "speechout/FixedSpeechPrewarmer.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/AppPaths.hpp"
#include "base/RawValueEnum.hpp"
#include "base/SecureLocalFile.hpp"
#include "speech/model/VoiceLanguageContract.hpp"
#include "speechout/FixedSpeechCache.hpp"

namespace roridud {

namespace {

// Columns: "en", "zh-Hans", "zh-Hant", "ja", "ko".
constexpr std::string_view kLanguages[] = {"en", "zh-Hans", "zh-Hant", "ja", "ko"};

// Entries follow the order of kLanguages, because column() yields one index for both tables. The
// wording is part of the cache identity, so an edited phrase no longer matches its old audio and
// is rendered again.
constexpr std::string_view kConfirmation[] = {
    "Roridud is confirming the target. Nothing has been sent yet.",
    "Roridud 正在确认目标，尚未发送任何内容。",
    "Roridud 正在確認目標，尚未傳送任何內容。",
    "Roridud は送信先を確認中です。まだ何も送信していません。",
    "Roridud이 대상을 확인하고 있습니다. 아직 아무것도 보내지 않았습니다.",
};

// Rows in SpeechKind order.
constexpr std::string_view kLeadIns[][5] = {
    {"Roridud accepted the task.", "Roridud 已接收任务。", "Roridud 已接收任務。", "Roridud がタスクを受け付けました。",
     "Roridud이 작업을 접수했습니다."},
    {"Roridud has a task progress update.", "Roridud 有一条任务进展。", "Roridud 有一則任務進展。",
     "Roridud からタスクの進捗があります。", "Roridud에서 작업 진행 상황을 알립니다."},
    {"Roridud needs your answer.", "Roridud 需要你的回答。", "Roridud 需要你的回答。", "Roridud が回答を求めています。",
     "Roridud이 답변을 요청합니다."},
    {"Roridud needs your approval.", "Roridud 需要你的批准。", "Roridud 需要你的批准。", "Roridud が承認を求めています。",
     "Roridud이 승인을 요청합니다."},
    {"Roridud completed the task.", "Roridud 已完成任务。", "Roridud 已完成任務。", "Roridud がタスクを完了しました。",
     "Roridud이 작업을 완료했습니다."},
    {"Roridud reports that the task failed.", "Roridud 报告任务失败。", "Roridud 回報任務失敗。",
     "Roridud がタスクの失敗を報告しました。", "Roridud이 작업 실패를 보고했습니다."},
    {"Roridud reports that the task was redirected.", "Roridud 报告任务已转向。", "Roridud 回報任務已轉向。",
     "Roridud がタスクの変更を報告しました。", "Roridud이 작업 변경을 보고했습니다."},
};

// Sets the order in which lead-ins are loaded and prewarmed. A kind left out here would have a
// text in kLeadIns but would never be loaded from a file or put in the full prewarm list.
constexpr SpeechKind kAllKinds[] = {SpeechKind::started,   SpeechKind::progress, SpeechKind::question,
                                    SpeechKind::approval,  SpeechKind::completed, SpeechKind::failed,
                                    SpeechKind::cancelled};

// Normalizes before comparing, so the table needs just one spelling per language. A language that
// does not normalize and one without a column give the same empty result, which callers turn into
// an empty phrase.
std::optional<std::size_t> column(std::string_view language) {
  const auto concrete = VoiceLanguageContract::normalizeConcrete(language);
  if (!concrete) return std::nullopt;
  for (std::size_t i = 0; i < std::size(kLanguages); ++i) {
    if (*concrete == kLanguages[i]) return i;
  }
  return std::nullopt;
}

// An empty text counts as blank too, since the search then finds nothing either.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

// Recovers the common root from whichever older location is set, the confirmation file first. With
// "x/confirming.vuzuze" the root is "x"; with only "x/event-lead-ins-v1" it is also "x", while a
// directory of another name is taken as the root itself. With neither there is no root, and no
// current cache file is read or written.
std::optional<std::filesystem::path> rootOf(const std::optional<std::filesystem::path>& confirmation,
                                            const std::optional<std::filesystem::path>& leadIns) {
  if (confirmation) return confirmation->parent_path();
  if (!leadIns) return std::nullopt;
  return leadIns->filename() == "event-lead-ins-v1" ? leadIns->parent_path() : *leadIns;
}

// The pointer leads into the vector, so adding or erasing an entry may invalidate it; callers
// write through it before they change the list.
template <typename Value>
Value* findIn(std::vector<std::pair<FixedSpeechAsset, Value>>& entries, const FixedSpeechAsset& asset) {
  for (auto& [candidate, value] : entries) {
    if (candidate == asset) return &value;
  }
  return nullptr;
}

template <typename Value>
void eraseIn(std::vector<std::pair<FixedSpeechAsset, Value>>& entries, const FixedSpeechAsset& asset) {
  std::erase_if(entries, [&](const auto& entry) { return entry.first == asset; });
}

// Decides which retried phrases overtake the rest of the queue. A confirmation asset qualifies by
// its kind; for the others an empty leadInKind equals neither value and the phrase goes to the
// back.
bool frontOfQueueWhenRetried(const FixedSpeechAsset& asset) {
  return asset.kind == FixedSpeechAsset::Kind::confirmation ||
         asset.leadInKind == SpeechKind::started || asset.leadInKind == SpeechKind::progress;
}

}  // namespace

// ---- The phrases ----

std::string FixedSpeechPrewarmer::truthfulConfirmationText(std::string_view language) {
  const auto at = column(language);
  return at ? std::string(kConfirmation[*at]) : std::string();
}

// The enumerator's numeric value picks the row, so the enumerators have to run from 0 in table
// order; a new kind needs its row here, or the lookup reads past the table.
std::string FixedSpeechPrewarmer::speechLeadInText(SpeechKind kind, std::string_view language) {
  const auto at = column(language);
  return at ? std::string(kLeadIns[static_cast<std::size_t>(kind)][*at]) : std::string();
}

// A lead-in asset that carries no kind falls back to the confirmation, so the dereference below
// always has a value.
std::string FixedSpeechPrewarmer::text(const FixedSpeechAsset& asset, std::string_view language) {
  if (asset.kind == FixedSpeechAsset::Kind::confirmation || !asset.leadInKind) {
    return truthfulConfirmationText(language);
  }
  return speechLeadInText(*asset.leadInKind, language);
}

// Built once on first use and kept until the program ends, so callers may hold the reference.
const std::vector<FixedSpeechAsset>& FixedSpeechPrewarmer::agentEntryAssets() {
  static const std::vector<FixedSpeechAsset> assets{FixedSpeechAsset::confirmation(),
                                                    FixedSpeechAsset::leadIn(SpeechKind::started)};
  return assets;
}

const std::vector<FixedSpeechAsset>& FixedSpeechPrewarmer::orderedFixedSpeechAssets() {
  static const std::vector<FixedSpeechAsset> assets = [] {
    std::vector<FixedSpeechAsset> ordered = agentEntryAssets();
    for (SpeechKind kind : kAllKinds) {
      // The "started" lead-in already came with the agent-entry assets; adding it again would list
      // it twice. The result is the confirmation, started, progress, question, approval,
      // completed, failed, cancelled.
      if (kind != SpeechKind::started) ordered.push_back(FixedSpeechAsset::leadIn(kind));
    }
    return ordered;
  }();
  return assets;
}

// ---- Cache files ----

FixedSpeechPrewarmer::Locations FixedSpeechPrewarmer::Locations::production() {
  // The user's cache folder itself, as the application's own "roridud" folder sits in it.
  return under(AppPaths::caches().parent_path() / "com.internal.roridud" / "fixed-tts");
}

FixedSpeechPrewarmer::Locations FixedSpeechPrewarmer::Locations::under(const std::filesystem::path& root) {
  const std::filesystem::path leadIns = root / "event-lead-ins-v1";
  for (const auto& directory : {root, leadIns}) {
    // The root comes first because the lead-in folder lies inside it. The descriptor is closed at
    // once, as only the effect of opening matters, and the try block sits inside the loop so that
    // a failure on one directory does not skip the other.
    try {
      ::close(SecureLocalFile::openDirectory(directory, true, SecureLocalFile::LeafDirectoryPolicy::repairOwnerOnly));
    } catch (const SecureLocalFileFailure&) {
      // The cache files' own writes create what they need, or fail and leave the phrase in memory.
    }
  }
  return {root / "confirming-s2-pro-24k-v1.vuzuze", leadIns};
}

// For profile revision 3 and content policy revision 2 the path ends in "r3/p2/" and 64
// hexadecimal digits. The digest covers the phrase as well, so the languages and phrases of one
// voice share a folder without colliding.
std::optional<std::filesystem::path> FixedSpeechPrewarmer::fixedSpeechCacheURL(const FixedSpeechAsset& asset,
                                                                               const ResolvedVoiceSnapshot& voice,
                                                                               std::uint64_t revision) const {
  if (!root_) return std::nullopt;
  const std::string phrase = text(asset, voice.language);
  if (phrase.empty()) return std::nullopt;
  return *root_ / "profiles-v1" / std::string(rawValue(voice.profileID)) /
         ("r" + std::to_string(voice.profileRevision)) / ("p" + std::to_string(revision)) /
         (FixedSpeechCacheIdentity::of(phrase, voice, revision).digestHex() + ".vuzuze");
}

std::filesystem::path FixedSpeechPrewarmer::speechLeadInCacheURL(const std::filesystem::path& directory,
                                                                 SpeechKind kind) {
  return directory / (std::string(rawValue(kind)) + "-s2-pro-24k-v1.vuzuze");
}

// Tries the current location first, then the older layout's file, and schedules the move of
// whatever the older file yields. The PCM is returned without waiting for that move.
std::optional<Bytes> FixedSpeechPrewarmer::loadFixedSpeechCache(const FixedSpeechAsset& asset,
                                                                const ResolvedVoiceSnapshot& voice,
                                                                const std::optional<std::filesystem::path>& legacyURL) {
  const std::string phrase = text(asset, voice.language);
  if (phrase.empty()) return std::nullopt;
  const auto current = fixedSpeechCacheURL(asset, voice, contentPolicyRevision);
  if (current) {
    if (auto pcm = FixedSpeechCache::load(*current, phrase, voice, contentPolicyRevision)) return pcm;
  }
  if (!legacyURL) return std::nullopt;
  // loadLegacy goes first because it never deletes. FixedSpeechCache::load removes a readable file
  // that fails its check, so in the other order a file that only loadLegacy accepts could be gone
  // before it was tried.
  auto pcm = FixedSpeechCache::loadLegacy(*legacyURL, phrase, voice);
  if (!pcm) pcm = FixedSpeechCache::load(*legacyURL, phrase, voice, contentPolicyRevision);
  // Without a current location there is nowhere to move the file, so it stays where it is and its
  // PCM is still used.
  if (!pcm || !current) return pcm;
  // Moved: a phrase that no file holds afterwards is rendered again.
  cacheWrites_.post([pcm = *pcm, phrase, voice, current = *current, legacy = *legacyURL] {
    // The new file is written before the old one is removed, so an interruption between the two
    // steps leaves both. The task holds copies and no pointer to the prewarmer, and can therefore
    // run after the prewarmer is gone.
    FixedSpeechCache::save(pcm, phrase, voice, contentPolicyRevision, current);
    // The overload with an error code keeps a failed removal from throwing on the write executor.
    std::error_code ignored;
    std::filesystem::remove(legacy, ignored);
  });
  return pcm;
}

// Each phrase is stored under the same digest that fixedPCM computes later. Phrases of another
// voice have other digests and stay in the map beside the new ones.
void FixedSpeechPrewarmer::loadFixedSpeechCaches(const ResolvedVoiceSnapshot& voice) {
  const auto store = [&](const FixedSpeechAsset& asset, std::optional<Bytes> pcm) {
    if (!pcm) return;
    fixedSpeechPCM_[FixedSpeechCacheIdentity::of(text(asset, voice.language), voice, contentPolicyRevision)
                        .digestHex()] = std::move(*pcm);
  };
  const auto confirmation = FixedSpeechAsset::confirmation();
  store(confirmation, loadFixedSpeechCache(confirmation, voice, confirmationCacheURL_));
  for (SpeechKind kind : kAllKinds) {
    const auto asset = FixedSpeechAsset::leadIn(kind);
    std::optional<std::filesystem::path> legacy;
    // Without the older lead-in directory the path stays empty, and just the current location is
    // tried.
    if (leadInDirectoryURL_) legacy = speechLeadInCacheURL(*leadInDirectoryURL_, kind);
    store(asset, loadFixedSpeechCache(asset, voice, legacy));
  }
}

// ---- Construction ----

FixedSpeechPrewarmer::FixedSpeechPrewarmer(Dependencies dependencies)
    : cacheRenderer_(dependencies.cacheRenderer),
      voiceSnapshotResolver_(std::move(dependencies.voiceSnapshotResolver)),
      gate_(std::move(dependencies.audioPolicy)),
      clock_(dependencies.clock),
      main_(dependencies.main),
      cacheWrites_(dependencies.cacheWrites),
      confirmationCacheURL_(std::move(dependencies.locations.confirmationCacheURL)),
      leadInDirectoryURL_(std::move(dependencies.locations.speechLeadInCacheDirectoryURL)),
      root_(rootOf(confirmationCacheURL_, leadInDirectoryURL_)) {
  // Loading needs root_ and cacheWrites_, which the initializer list has set by now. root_ is
  // computed from the two location members, so it must stay declared after them.
  if (voiceSnapshotResolver_) activeFixedVoice_ = voiceSnapshotResolver_(std::string(fixedVoiceLanguage), std::nullopt);
  if (activeFixedVoice_) loadFixedSpeechCaches(*activeFixedVoice_);
  // The observer is installed afterwards and copies this itself.
  readiness_ = computedAgentEntryReadiness();
}

// Callbacks that still arrive after this hold the prewarmer weakly and do nothing. The renderer is
// cancelled only while the render loop is active.
FixedSpeechPrewarmer::~FixedSpeechPrewarmer() {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  for (auto& [id, task] : retryTasks_) task.timer.cancel();
  if (loading_ && cacheRenderer_ != nullptr) cacheRenderer_->cancel();
}

// Both functions may be empty, and they are until this is called; the wrappers below then do
// nothing.
void FixedSpeechPrewarmer::bindQueue(std::function<void(const FixedSpeechAsset&)> settleWaiting,
                                     std::function<void()> startNext) {
  settleWaiting_ = std::move(settleWaiting);
  startNext_ = std::move(startNext);
}

void FixedSpeechPrewarmer::settleWaiting(const FixedSpeechAsset& asset) {
  if (settleWaiting_) settleWaiting_(asset);
}

void FixedSpeechPrewarmer::startNext() {
  if (startNext_) startNext_();
}

// ---- Lookups and readiness ----

const Bytes* FixedSpeechPrewarmer::fixedPCM(const FixedSpeechAsset& asset, const ResolvedVoiceSnapshot& voice,
                                            std::uint64_t revision) const {
  const std::string phrase = text(asset, voice.language);
  if (phrase.empty()) return nullptr;
  const auto found = fixedSpeechPCM_.find(FixedSpeechCacheIdentity::of(phrase, voice, revision).digestHex());
  // An empty entry counts as missing. The pointer leads into a std::map, so inserting other
  // phrases does not invalidate it, but a new render of the same phrase overwrites the bytes it
  // points to.
  return found == fixedSpeechPCM_.end() || found->second.empty() ? nullptr : &found->second;
}

bool FixedSpeechPrewarmer::isReady(const FixedSpeechAsset& asset, const ResolvedVoiceSnapshot& voice) const {
  return fixedPCM(asset, voice, contentPolicyRevision) != nullptr;
}

std::optional<FixedSpeechPhrases::CachedPCM> FixedSpeechPrewarmer::cachedPCM(const FixedSpeechAsset& asset,
                                                                             const ResolvedVoiceSnapshot& voice,
                                                                             std::uint64_t revision) {
  const Bytes* pcm = fixedPCM(asset, voice, revision);
  if (pcm == nullptr) return std::nullopt;
  return CachedPCM{*pcm, FixedSpeechCacheIdentity::of(text(asset, voice.language), voice, revision).digestHex()};
}

// A phrase is pending while it is rendered, queued or waiting for its retry. retryIDs_ is
// consulted rather than retryTasks_, because a cancelled task remains in the latter for a while
// and must not block a new job.
bool FixedSpeechPrewarmer::pending(const FixedSpeechAsset& asset) const {
  if (inFlight_ && inFlight_->asset == asset) return true;
  if (std::ranges::any_of(queue_, [&](const FixedSpeechJob& job) { return job.asset == asset; })) return true;
  return std::ranges::any_of(retryIDs_, [&](const auto& entry) { return entry.first == asset; });
}

// Ready needs both agent-entry phrases in memory, whatever else is still queued. If one is in
// memory and the other has failed for good, nothing is pending and the result is unavailable, not
// warming.
FixedSpeechReadiness FixedSpeechPrewarmer::computedAgentEntryReadiness() const {
  if (!activeFixedVoice_) return FixedSpeechReadiness::unavailable;
  const auto& entry = agentEntryAssets();
  if (std::ranges::all_of(entry, [&](const FixedSpeechAsset& asset) { return isReady(asset, *activeFixedVoice_); })) {
    return FixedSpeechReadiness::ready;
  }
  if (std::ranges::any_of(entry, [&](const FixedSpeechAsset& asset) { return pending(asset); })) {
    return FixedSpeechReadiness::warming;
  }
  return FixedSpeechReadiness::unavailable;
}

void FixedSpeechPrewarmer::publish() {
  const FixedSpeechReadiness computed = computedAgentEntryReadiness();
  if (computed == readiness_) return;
  // Stored before the callback runs, so a listener that reads readiness() sees the new value and a
  // nested publish does not report it twice.
  readiness_ = computed;
  if (onReadinessChange) onReadinessChange(computed);
}

// retryTasks_ is checked as well as retryIDs_: cancelling clears the IDs at once, while each
// cancelled task leaves only when its posted removal runs on main.
bool FixedSpeechPrewarmer::idle() const {
  return !loading_ && !inFlight_ && queue_.empty() && retryIDs_.empty() && retryTasks_.empty();
}

// Empty for a phrase not tried since the voice changed or since its last successful render. After
// the final failure the count stays at 3.
std::optional<int> FixedSpeechPrewarmer::attemptCount(const FixedSpeechAsset& asset) const {
  for (const auto& [candidate, count] : attemptCounts_) {
    if (candidate == asset) return count;
  }
  return std::nullopt;
}

bool FixedSpeechPrewarmer::retryPending(const FixedSpeechAsset& asset) const {
  return std::ranges::any_of(retryIDs_, [&](const auto& entry) { return entry.first == asset; });
}

// All three conditions must hold; a route generation of 0 stands for a route that is not known
// yet.
bool FixedSpeechPrewarmer::prewarmPermitted() const {
  const ProductAudioPolicySnapshot snapshot = gate_.snapshot();
  return snapshot.semanticAllowed && snapshot.audioRouteAcceptable && snapshot.audioRouteGeneration != 0;
}

// ---- The fixed voice and prewarming ----

void FixedSpeechPrewarmer::synchronizeActiveFixedVoice() {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  std::optional<ResolvedVoiceSnapshot> resolved;
  if (voiceSnapshotResolver_) resolved = voiceSnapshotResolver_(std::string(fixedVoiceLanguage), std::nullopt);
  // An unchanged voice returns before anything is dropped, so repeated prewarm calls do not
  // disturb a running render or its retries.
  if (resolved == activeFixedVoice_) return;
  if (loading_ && cacheRenderer_ != nullptr) cacheRenderer_->cancel();
  loading_ = false;
  // With inFlight_ empty, a late completion of the cancelled render is ignored by renderFinished.
  inFlight_.reset();
  queue_.clear();
  cancelFixedSpeechRetries();
  // Counts belong to the old voice; kept, they would cost the new voice some of its attempts.
  attemptCounts_.clear();
  activeFixedVoice_ = std::move(resolved);
  if (activeFixedVoice_) loadFixedSpeechCaches(*activeFixedVoice_);
  publish();
}

void FixedSpeechPrewarmer::prewarmTruthfulConfirmation(bool agentEntryOnly) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  if (!prewarmPermitted()) return;
  synchronizeActiveFixedVoice();
  if (!activeFixedVoice_) return publish();
  // A copy, so that the reference passed on stays valid even if a callback made during
  // ensureAssets replaces activeFixedVoice_.
  const ResolvedVoiceSnapshot voice = *activeFixedVoice_;
  ensureAssets(agentEntryOnly ? agentEntryAssets() : orderedFixedSpeechAssets(), voice, true);
}

void FixedSpeechPrewarmer::voiceSelectionDidChange() {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  // Runs before the permission check, unlike in prewarmTruthfulConfirmation, so the new voice's
  // cached phrases are loaded even when rendering is not permitted.
  synchronizeActiveFixedVoice();
  if (!prewarmPermitted() || !activeFixedVoice_) return publish();
  const ResolvedVoiceSnapshot voice = *activeFixedVoice_;
  ensureAssets(orderedFixedSpeechAssets(), voice, true);
}

void FixedSpeechPrewarmer::ensureAssets(const std::vector<FixedSpeechAsset>& assets,
                                        const ResolvedVoiceSnapshot& voice, bool beginNewAttemptCycle) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  // Jobs are made for the active fixed voice alone; a request for another voice is ignored and
  // releases no waiting announcement.
  if (!activeFixedVoice_ || !(voice == *activeFixedVoice_)) return;
  if (cacheRenderer_ == nullptr) {
    for (const FixedSpeechAsset& asset : assets) {
      if (!isReady(asset, voice)) settleWaiting(asset);
    }
    publish();
    startNext();
    return;
  }
  for (const FixedSpeechAsset& asset : assets) {
    if (isReady(asset, voice) || pending(asset)) continue;
    int* count = findIn(attemptCounts_, asset);
    // A new cycle, an unknown phrase or a used-up count starts at 1. Otherwise the cycle
    // continues: a count of 2 left behind by resetPreparation gives attempt 3, whose failure is
    // final, and a count of 3 gives 1 again.
    const int attempt = beginNewAttemptCycle || count == nullptr || *count > 2 ? 1 : *count + 1;
    if (count != nullptr) {
      *count = attempt;
    } else {
      attemptCounts_.emplace_back(asset, attempt);
    }
    if (auto spec = makeFixedSpeechSpec(asset, voice, attempt)) {
      queue_.push_back({asset, attempt, std::move(*spec)});
    } else {
      // No spec means that the voice's language has no phrase. No later render could change that,
      // so the announcements waiting for it are released now.
      settleWaiting(asset);
    }
  }
  publish();
  // A running loop reaches the new jobs by itself; starting a second one would put two renders on
  // the one renderer.
  if (!loading_ && !queue_.empty()) {
    loading_ = true;
    prewarmNextFixedSpeech();
  }
}

std::optional<SpeechRenderSpec> FixedSpeechPrewarmer::makeFixedSpeechSpec(const FixedSpeechAsset& asset,
                                                                          const ResolvedVoiceSnapshot& voice,
                                                                          int attempt) {
  // Runs from 1 to the maximum and then back to 1, so 0 is never handed out. The number goes into
  // attemptID, which lets a repeated attempt at the same phrase differ from the earlier one.
  generation_ = generation_ == 0 || generation_ == std::numeric_limits<std::uint64_t>::max() ? 1 : generation_ + 1;
  const std::string phrase = text(asset, voice.language);
  if (phrase.empty() || blank(phrase)) return std::nullopt;
  SpeechRenderSpec spec;
  // Stays the same across the attempts at a phrase, while attemptID changes: generation 7 on the
  // second attempt gives "fixed:7:2".
  spec.speechJobID = "fixed:" + std::string(rawValue(voice.profileID)) + ":" + std::to_string(voice.profileRevision) +
                     ":" + phrase;
  spec.attemptID = "fixed:" + std::to_string(generation_) + ":" + std::to_string(attempt);
  spec.playbackGeneration = generation_;
  spec.text = phrase;
  spec.language = voice.language;
  spec.voice = voice;
  spec.contentPolicyRevision = contentPolicyRevision;
  return spec;
}

// Drops the queued jobs without settling them or touching attempt counts and retry timers. A later
// ensureAssets call that begins no new cycle therefore counts on from where the phrase stood.
void FixedSpeechPrewarmer::stopRenderLoop() {
  loading_ = false;
  inFlight_.reset();
  queue_.clear();
  publish();
}

// Takes jobs until one can be rendered, starts it and returns; renderFinished calls this again for
// the next. loading_ stays true in between and falls only when the queue is empty or the loop is
// stopped.
void FixedSpeechPrewarmer::prewarmNextFixedSpeech() {
  while (true) {
    if (queue_.empty()) {
      loading_ = false;
      inFlight_.reset();
      publish();
      startNext();
      return;
    }
    FixedSpeechJob job = std::move(queue_.front());
    queue_.pop_front();
    // The job may be outdated by the time its turn comes: the voice has changed, or the phrase has
    // reached memory another way.
    if (!activeFixedVoice_ || !(job.spec.voice == *activeFixedVoice_) || isReady(job.asset, job.spec.voice)) continue;
    // Asked anew for every job, since permission may have changed while the previous one was
    // rendered.
    const auto authorization = gate_.authorize(ProductAudioClass::semantic, nullptr);
    // Waiting announcements stay queued: a later prewarm or request may still bring their phrase.
    if (!authorization) return stopRenderLoop();
    // Set before startSpeech, because renderFinished accepts only the job recorded here, even if
    // the renderer reported at once.
    inFlight_ = job;
    publish();
    // Each render gets a buffer of its own, shared by its two callbacks, so late chunks of a
    // replaced render cannot end up in the next phrase.
    auto pcm = std::make_shared<Bytes>();
    const auto weak = weakFactory_.weakPtr();
    cacheRenderer_->startSpeech(
        job.spec,
        weak.bind([authorization = *authorization, pcm](FixedSpeechPrewarmer& self, Bytes chunk) {
          if (!self.gate_.accepts(authorization, nullptr) || pcm->size() >= maximumPCMBytes) return;
          // With 383,000 bytes held, a chunk of 4,000 adds just the 1,000 that still fit, so the
          // buffer never exceeds the limit.
          const std::size_t fits = std::min(chunk.size(), maximumPCMBytes - pcm->size());
          pcm->insert(pcm->end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(fits));
        }),
        weak.bind([job, authorization = *authorization, pcm](FixedSpeechPrewarmer& self, bool succeeded) {
          self.renderFinished(job, authorization, pcm, succeeded);
        }));
    return;
  }
}

void FixedSpeechPrewarmer::renderFinished(const FixedSpeechJob& job, const ProductAudioAuthorization& authorization,
                                          const std::shared_ptr<Bytes>& pcm, bool succeeded) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  // A render replaced meanwhile (another voice, a reset) is not this prewarmer's any more.
  if (!inFlight_ || !(inFlight_->spec == job.spec)) return;
  // Permission was withdrawn during the render: the PCM is not kept, no retry is planned and the
  // loop ends.
  if (!gate_.accepts(authorization, nullptr)) return stopRenderLoop();
  // From here the phrase no longer counts as pending. `job` belongs to the callback, not to
  // inFlight_, so it outlives this reset.
  inFlight_.reset();
  if (succeeded && !pcm->empty() && pcm->size() <= maximumPCMBytes && FixedSpeechCache::containsAudiblePCM16(*pcm)) {
    const ResolvedVoiceSnapshot& voice = job.spec.voice;
    const std::uint64_t revision = job.spec.contentPolicyRevision;
    // Memory is filled before startNext, so an announcement waiting for this phrase can find it;
    // the file follows on the write executor and its outcome is not awaited.
    fixedSpeechPCM_[FixedSpeechCacheIdentity::of(text(job.asset, voice.language), voice, revision).digestHex()] = *pcm;
    if (const auto url = fixedSpeechCacheURL(job.asset, voice, revision)) {
      cacheWrites_.post([pcm = *pcm, phrase = job.spec.text, voice, revision, url = *url] {
        FixedSpeechCache::save(pcm, phrase, voice, revision, url);
      });
    }
    eraseIn(attemptCounts_, job.asset);
    startNext();
  } else if (job.attempt > 2) {
    settleWaiting(job.asset);
  } else {
    scheduleFixedSpeechRetry(job.asset, job.spec.voice, job.attempt);
  }
  publish();
  prewarmNextFixedSpeech();
}

// ---- Retries ----

void FixedSpeechPrewarmer::scheduleFixedSpeechRetry(const FixedSpeechAsset& asset, const ResolvedVoiceSnapshot& voice,
                                                    int afterAttempt) {
  if (retryPending(asset)) return;
  // A failed first attempt waits 100 ms (index 0), a failed second one 400 ms (index 1). The clamp
  // keeps the index inside the two entries.
  const auto delay = retryDelays[std::clamp(afterAttempt - 1, 0, 1)];
  // Identifies this one retry, so that a timer firing late is not taken for a newer retry of the
  // same phrase.
  const Uuid id = Uuid::random();
  retryIDs_.emplace_back(asset, id);
  publish();
  retryTasks_[id].timer = clock_.scheduleAfter(
      delay, main_, weakFactory_.weakPtr().bind([id, asset, voice, afterAttempt](FixedSpeechPrewarmer& self) {
        self.runRetry(id, asset, voice, afterAttempt);
      }));
}

void FixedSpeechPrewarmer::runRetry(const Uuid& id, const FixedSpeechAsset& asset, const ResolvedVoiceSnapshot& voice,
                                    int afterAttempt) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  const auto task = retryTasks_.find(id);
  // The timer may have fired just before it was cancelled; such a run only removes its own entry.
  if (task == retryTasks_.end() || task->second.cancelled) {
    if (task != retryTasks_.end()) retryTasks_.erase(task);
    return;
  }
  // The retry is retired before permission is checked. In the other order a refused retry would
  // keep its ID, and the phrase would count as pending with no timer left to end that.
  if (!retireFixedSpeechRetry(id, asset) || !prewarmPermitted()) return;
  if (!activeFixedVoice_ || !(voice == *activeFixedVoice_) || isReady(asset, voice)) return publish();
  int* count = findIn(attemptCounts_, asset);
  // Normally the stored count moves on, from 1 to 2 for the first retry; without one, the attempt
  // that planned this retry is the base.
  const int attempt = (count != nullptr ? *count : afterAttempt) + 1;
  if (count != nullptr) {
    *count = attempt;
  } else {
    attemptCounts_.emplace_back(asset, attempt);
  }
  auto spec = makeFixedSpeechSpec(asset, voice, attempt);
  if (!spec) {
    settleWaiting(asset);
    return publish();
  }
  FixedSpeechJob job{asset, attempt, std::move(*spec)};
  if (frontOfQueueWhenRetried(asset)) {
    queue_.push_front(std::move(job));
  } else {
    queue_.push_back(std::move(job));
  }
  publish();
  // If the loop is already running for other phrases, the job waits in the queue and is taken when
  // the current render ends.
  if (cacheRenderer_ != nullptr && !loading_) {
    loading_ = true;
    prewarmNextFixedSpeech();
  }
}

// Removes the task in any case, but returns true only if this ID is still the phrase's current
// retry. After a cancellation or a newer retry the caller has to stop.
bool FixedSpeechPrewarmer::retireFixedSpeechRetry(const Uuid& id, const FixedSpeechAsset& asset) {
  retryTasks_.erase(id);
  const Uuid* current = findIn(retryIDs_, asset);
  if (current == nullptr || *current != id) return false;
  eraseIn(retryIDs_, asset);
  publish();
  return true;
}

void FixedSpeechPrewarmer::cancelFixedSpeechRetries() {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  for (auto& [id, task] : retryTasks_) {
    // A task cancelled earlier already has its removal posted.
    if (task.cancelled) continue;
    task.cancelled = true;
    task.timer.cancel();
    // The cancelled retry ends on main like any other turn of it, and only then stops counting as work left.
    main_.post(weakFactory_.weakPtr().bind([id](FixedSpeechPrewarmer& self) { self.retryTasks_.erase(id); }));
  }
  // Cleared at once, unlike the tasks, so the phrases stop being pending and can be queued again
  // straight away.
  retryIDs_.clear();
  publish();
}

void FixedSpeechPrewarmer::resetPreparation() {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  if (cacheRenderer_ != nullptr) cacheRenderer_->cancel();
  loading_ = false;
  inFlight_.reset();
  queue_.clear();
  // Comes last because it publishes: by then the job and the queue are gone, and the readiness
  // reflects only what is in memory. Waiting announcements are not settled here.
  cancelFixedSpeechRetries();
}

}  // namespace roridud
