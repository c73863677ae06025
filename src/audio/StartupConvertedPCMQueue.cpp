/*
 * Buffers early PCM behind a small state machine. admit holds chunks until flush has emptied the
 * queue, sealAdmission decides whether the start may commit, and flush must follow a successful
 * seal. Invalidation is final: no method leads out of that state.
 */
#include "audio/StartupConvertedPCMQueue.hpp"

#include <utility>

#include "platform/AudioCaptureBackendStartError.hpp"

namespace roridud {

namespace {
constexpr const char* kStartupQueueFlushFailed = "startup_pcm_flush_failed";
}  // namespace

StartupConvertedPCMQueue::StartupConvertedPCMQueue() { items_.reserve(kMaximumItems); }

StartupConvertedPCMQueue::Admission StartupConvertedPCMQueue::admit(Item& item) {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case State::forwarding:
      return Admission::forward;
    case State::invalidated:
      return Admission::invalidated;
    case State::buffering:
    case State::sealed:
    case State::flushing:
      break;
  }
  if (items_.size() < kMaximumItems && bufferedBytes_ + item.data.size() <= kMaximumBytes) {
    // The size is counted before the move below empties the item.
    bufferedBytes_ += item.data.size();
    if (item.peak > 0) sawNonzeroPCM_ = true;
    items_.push_back(std::move(item));
    return Admission::held;
  }
  if (!failureReason_) failureReason_ = std::string(capture_start_code::startupQueueOverflow);
  // After the seal the start is already committed, so the held audio is kept and just this chunk
  // is lost. Before it, the overflow invalidates the whole queue.
  if (state_ != State::buffering) return Admission::dropped;
  items_.clear();
  bufferedBytes_ = 0;
  state_ = State::invalidated;
  return Admission::invalidated;
}

void StartupConvertedPCMQueue::fail(std::string reason) {
  std::lock_guard lock(mutex_);
  if (!failureReason_) failureReason_ = std::move(reason);
  if (state_ == State::buffering) {
    items_.clear();
    bufferedBytes_ = 0;
    state_ = State::invalidated;
  }
}

std::optional<std::string> StartupConvertedPCMQueue::sealAdmission() {
  std::lock_guard lock(mutex_);
  // A start that already failed reports its first recorded reason in preference to the generic
  // one.
  if (state_ != State::buffering) return failureReason_.value_or(std::string(capture_start_code::startupQueueNotBuffering));
  if (failureReason_) return failureReason_;
  if (!sawNonzeroPCM_) return std::string(capture_start_code::startupAudioIsZero);
  state_ = State::sealed;
  return std::nullopt;
}

void StartupConvertedPCMQueue::invalidate() {
  std::lock_guard lock(mutex_);
  items_.clear();
  bufferedBytes_ = 0;
  state_ = State::invalidated;
}

std::optional<std::string> StartupConvertedPCMQueue::flush(const std::function<void(const Item&)>& deliver) {
  for (;;) {
    std::vector<Item> batch;
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::sealed && state_ != State::flushing) return kStartupQueueFlushFailed;
      state_ = State::flushing;
      // Testing for empty and switching to forwarding under one lock means no chunk can be held
      // after the last batch and stay behind.
      if (items_.empty()) {
        state_ = State::forwarding;
        return failureReason_;
      }
      // Swapping the batch out lets admit keep queueing while delivery runs unlocked.
      batch.swap(items_);
      items_.reserve(kMaximumItems);
      bufferedBytes_ = 0;
    }
    for (const Item& item : batch) {
      // Checked before each chunk, so an invalidation stops the rest of the batch.
      if (state() == State::invalidated) return kStartupQueueFlushFailed;
      deliver(item);
    }
  }
}

StartupConvertedPCMQueue::State StartupConvertedPCMQueue::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace roridud
