/*
 * Plays a playback graph by script, without sound: scheduled buffers wait in a queue with their
 * callbacks, and the test fires those callbacks by hand. The first schedule without a graph opens
 * one under a new epoch, and retiring it sets the epoch back to 0. A retirement that ends in
 * quarantine poisons the backend, which then refuses to open a graph until a proof of silence
 * lifts it. State is changed or copied under one mutex, and callbacks run after it is released, so
 * they may call back into the backend.
 */
#include "platform/sim/ScriptedAudioPlaybackBackend.hpp"

#include <utility>

#include "base/async/Clock.hpp"

namespace roridud {

ScriptedAudioPlaybackBackend::ScriptedAudioPlaybackBackend(Clock& clock) : clock_(clock) {}

// Serves one schedule call. A call refused because the backend is poisoned does not use it up.
void ScriptedAudioPlaybackBackend::failNextSchedule(AudioPlaybackBackendError error) {
  std::lock_guard guard(mutex_);
  nextScheduleError_ = std::move(error);
}

void ScriptedAudioPlaybackBackend::setStopFails(bool fails) {
  std::lock_guard guard(mutex_);
  stopFails_ = fails;
}

void ScriptedAudioPlaybackBackend::setRetirementQuarantines(bool quarantines) {
  std::lock_guard guard(mutex_);
  retirementQuarantines_ = quarantines;
}

void ScriptedAudioPlaybackBackend::overrideNextGraphEpoch(std::uint64_t epoch) {
  std::lock_guard guard(mutex_);
  nextGraphEpoch_ = epoch;
}

void ScriptedAudioPlaybackBackend::setDuringNextStop(std::function<void()> hook) {
  std::lock_guard guard(mutex_);
  duringNextStop_ = std::move(hook);
}

// The oldest buffer is copied and stays queued, so repeated calls report the same buffer until
// playBackOldest takes it.
bool ScriptedAudioPlaybackBackend::renderAudibleSample(std::uint64_t uptimeNanoseconds) {
  Pending rendering;
  {
    std::lock_guard guard(mutex_);
    if (pending_.empty()) return false;
    rendering = pending_.front();
  }
  if (rendering.onFirstAudibleSample) rendering.onFirstAudibleSample(rendering.identity, uptimeNanoseconds);
  return true;
}

bool ScriptedAudioPlaybackBackend::reportRenderProgress() {
  Pending rendering;
  {
    std::lock_guard guard(mutex_);
    if (pending_.empty()) return false;
    rendering = pending_.front();
  }
  if (rendering.onRenderProgress) rendering.onRenderProgress(rendering.identity);
  return true;
}

bool ScriptedAudioPlaybackBackend::playBackOldest() {
  Pending played;
  {
    std::lock_guard guard(mutex_);
    if (pending_.empty()) return false;
    played = std::move(pending_.front());
    pending_.pop_front();
    // Kept so that a route change can still be raised when the queue has run empty.
    lastRendered_ = played;
  }
  if (played.onPlayedBack) played.onPlayedBack();
  return true;
}

bool ScriptedAudioPlaybackBackend::raiseConfigurationChange(std::optional<PlaybackHardwareRouteFingerprint> baseline,
                                                            std::optional<PlaybackHardwareRouteFingerprint> current,
                                                            bool graphIsRunning) {
  RouteChanged callback;
  PlaybackConfigurationChangeEvent event;
  {
    std::lock_guard guard(mutex_);
    // The newest queued buffer speaks for the graph, or the last one played when none is queued.
    // With neither there is no callback to call and the answer is false.
    const Pending* source = !pending_.empty() ? &pending_.back() : (lastRendered_ ? &*lastRendered_ : nullptr);
    if (source == nullptr || graphEpoch_ == 0) return false;
    callback = source->onRouteChanged;
    // The number is raised for each event and starts again with each graph, so the first event of
    // a new graph carries 1.
    event = PlaybackConfigurationChangeEvent{source->identity, ++configurationEventSequence_, baseline, current,
                                             graphIsRunning};
  }
  if (callback) callback(event);
  return true;
}

// Repeats the completions that the last successful stop already ran, to imitate callbacks that
// arrive late or twice. The list is kept, so this can be done again.
void ScriptedAudioPlaybackBackend::replayFlushedCompletions() {
  std::vector<Pending> flushed;
  {
    std::lock_guard guard(mutex_);
    flushed = flushed_;
  }
  for (const auto& entry : flushed) {
    if (entry.onPlayedBack) entry.onPlayedBack();
  }
}

std::vector<ScriptedAudioPlaybackBackend::ScheduledBuffer> ScriptedAudioPlaybackBackend::scheduled() const {
  std::lock_guard guard(mutex_);
  return scheduled_;
}

std::size_t ScriptedAudioPlaybackBackend::pendingCount() const {
  std::lock_guard guard(mutex_);
  return pending_.size();
}

int ScriptedAudioPlaybackBackend::stopCount() const {
  std::lock_guard guard(mutex_);
  return stops_;
}

int ScriptedAudioPlaybackBackend::suspendCount() const {
  std::lock_guard guard(mutex_);
  return suspends_;
}

int ScriptedAudioPlaybackBackend::reapCount() const {
  std::lock_guard guard(mutex_);
  return reaps_;
}

std::vector<bool> ScriptedAudioPlaybackBackend::retirements() const {
  std::lock_guard guard(mutex_);
  return retirements_;
}

std::uint64_t ScriptedAudioPlaybackBackend::currentGraphEpoch() const {
  std::lock_guard guard(mutex_);
  return graphEpoch_;
}

bool ScriptedAudioPlaybackBackend::poisoned() const {
  std::lock_guard guard(mutex_);
  return poisonReason_.has_value();
}

PlaybackScheduleOutcome ScriptedAudioPlaybackBackend::schedule(ByteView pcm16, bool beginsGeneration,
                                                               std::uint64_t renderEpoch,
                                                               FirstAudibleSample onFirstAudibleSample,
                                                               PlayedBack onPlayedBack, RouteChanged onRouteChanged,
                                                               RenderProgress onRenderProgress) {
  std::lock_guard guard(mutex_);
  // Epoch 0 means no graph. Poison is looked at only here, as it blocks a new graph.
  if (graphEpoch_ == 0) {
    if (poisonReason_) return AudioPlaybackBackendError{18, "backend_poisoned_" + *poisonReason_, kErrorDescription};
    // Drawn from a running count that retirement does not reset, so after epoch 3 is retired the
    // next graph gets 4 and events of the old one can be told apart.
    graphEpoch_ = ++graphEpochSequence_;
    configurationEventSequence_ = 0;
    committedConfigurationEventSequence_ = 0;
  }
  // A scripted failure comes after the graph was built, as a failed schedule call of a real graph does.
  if (nextScheduleError_) {
    auto error = std::move(*nextScheduleError_);
    nextScheduleError_.reset();
    return error;
  }
  PlaybackRenderIdentity identity{graphEpoch_, renderEpoch};
  // Only this buffer's identity gets the other epoch; the graph keeps its own. With graph 1 and an
  // override of 9, a configuration event raised from this buffer carries 9 and its commit is
  // refused.
  if (nextGraphEpoch_) {
    identity.graphEpoch = *nextGraphEpoch_;
    nextGraphEpoch_.reset();
  }
  // The bytes are copied, since the view does not own them and the test may look at them long
  // after this call.
  scheduled_.push_back(ScheduledBuffer{Bytes(pcm16.begin(), pcm16.end()), beginsGeneration, identity});
  pending_.push_back(
      Pending{std::move(onPlayedBack), std::move(onFirstAudibleSample), std::move(onRouteChanged),
              std::move(onRenderProgress), identity});
  return identity;
}

PlaybackGraphRetirementResult ScriptedAudioPlaybackBackend::retire(bool quarantine) {
  std::lock_guard guard(mutex_);
  retirements_.push_back(quarantine);
  // Without a graph, a poisoned backend repeats its stored reason; otherwise the answer is a
  // retirement of epoch 0.
  if (graphEpoch_ == 0) {
    if (poisonReason_) return PlaybackGraphRetirementResult::quarantine(*poisonReason_);
    return PlaybackGraphRetirementResult::retired(0, static_cast<std::uint64_t>(clock_.uptime().count()));
  }
  const std::uint64_t epoch = graphEpoch_;
  graphEpoch_ = 0;
  // Queued buffers are dropped without their completions being run, unlike in stop.
  pending_.clear();
  lastRendered_.reset();
  if (quarantine || retirementQuarantines_) {
    // The first reason is kept. It is not the text returned below: a later schedule reports
    // "backend_poisoned_graph_quarantined", whichever of the two answers this call gave.
    if (!poisonReason_) poisonReason_ = "graph_quarantined";
    return PlaybackGraphRetirementResult::quarantine(quarantine ? "forced_quarantine" : "retirement_receipt_unproved");
  }
  return PlaybackGraphRetirementResult::retired(epoch, static_cast<std::uint64_t>(clock_.uptime().count()));
}

PlaybackStopOutcome ScriptedAudioPlaybackBackend::stop() {
  std::function<void()> hook;
  {
    std::lock_guard guard(mutex_);
    hook = std::move(duringNextStop_);
    // A moved-from std::function may still hold something, so it is emptied explicitly to make the
    // hook run once.
    duringNextStop_ = nullptr;
  }
  // Runs before the queue is flushed and without the lock, so a buffer the hook schedules is
  // flushed by this same stop.
  if (hook) hook();
  std::vector<Pending> flushed;
  {
    std::lock_guard guard(mutex_);
    ++stops_;
    // A failing stop is counted, but the queue stays as it was and no completion runs.
    if (stopFails_) return AudioPlaybackBackendError{16, "callback_drain_timeout", kErrorDescription};
    flushed.assign(pending_.begin(), pending_.end());
    pending_.clear();
    // Stored before the completions run, so one of them may already ask for a replay. The graph's
    // epoch is left alone: the next schedule goes on in the same graph.
    flushed_ = flushed;
  }
  for (const auto& entry : flushed) {
    if (entry.onPlayedBack) entry.onPlayedBack();
  }
  return static_cast<std::uint64_t>(clock_.uptime().count());
}

bool ScriptedAudioPlaybackBackend::commitConfigurationChange(const PlaybackConfigurationChangeEvent& event) {
  std::lock_guard guard(mutex_);
  if (graphEpoch_ == 0 || event.identity.graphEpoch != graphEpoch_) return false;
  // Sequence numbers must rise: after 2 is committed, 2 and 1 are refused and 3 is accepted. Gaps
  // are allowed.
  if (event.eventSequence <= committedConfigurationEventSequence_) return false;
  committedConfigurationEventSequence_ = event.eventSequence;
  return true;
}

// Only counted; the graph and its queued buffers stay as they are.
void ScriptedAudioPlaybackBackend::suspendWhileIdle() {
  std::lock_guard guard(mutex_);
  ++suspends_;
}

void ScriptedAudioPlaybackBackend::reapRetiredGraphs() {
  std::lock_guard guard(mutex_);
  ++reaps_;
}

bool ScriptedAudioPlaybackBackend::reportLateMuteProof(std::uint64_t uptimeNanoseconds, bool proven) {
  std::function<void()> news;
  {
    std::lock_guard guard(mutex_);
    // Recorded before the handler is called, so the handler can lift the quarantine at once. News
    // without proof is still passed on but leaves nothing to lift it with.
    if (proven) provenSilentAt_ = uptimeNanoseconds;
    news = lateMuteNews_;
  }
  if (!news) return false;
  news();
  return true;
}

void ScriptedAudioPlaybackBackend::setOnLateMuteProof(std::function<void()> news) {
  std::lock_guard guard(mutex_);
  lateMuteNews_ = std::move(news);
}

std::optional<std::uint64_t> ScriptedAudioPlaybackBackend::liftQuarantineIfProven() {
  std::lock_guard guard(mutex_);
  // Needs both a poisoned backend and a recorded proof; with one missing, neither is changed.
  if (!poisonReason_ || !provenSilentAt_) return std::nullopt;
  poisonReason_.reset();
  // The proof is taken out as it is returned, so it lifts one quarantine and a second call gets
  // nothing.
  return std::exchange(provenSilentAt_, std::nullopt);
}

}  // namespace roridud
