#include "audio/MicrophoneCaptureCallback.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace roridud {

MicrophoneCaptureCallback::MicrophoneCaptureCallback(std::uint64_t tapGeneration,
                                                     std::shared_ptr<DynamicInputConverter> converter,
                                                     std::shared_ptr<StartupConvertedPCMQueue> startupQueue,
                                                     std::shared_ptr<MicrophoneCallbackDrainFence> fence, Hooks hooks)
    : tapGeneration_(tapGeneration),
      converter_(std::move(converter)),
      startupQueue_(std::move(startupQueue)),
      fence_(std::move(fence)),
      hooks_(std::move(hooks)) {}

void MicrophoneCaptureCallback::operator()(const TimedAudioCaptureBuffer& buffer) const {
  if (hooks_.isAuthorized && !hooks_.isAuthorized()) return;
  const bool entered = fence_->enter(tapGeneration_);
  // Before a start commits no generation is admitted, yet its PCM must still reach the startup queue.
  if (!entered && !buffer.sampleInterval) return;
  handleInsideFence(buffer, entered);
  if (entered) fence_->leave();
}

void MicrophoneCaptureCallback::handleInsideFence(const TimedAudioCaptureBuffer& buffer, bool entered) const {
  if (!buffer.sampleInterval || !buffer.buffer) return;
  std::lock_guard lock(order_->mutex);
  auto result = converter_->convert(*buffer.buffer);
  if (auto* failed = std::get_if<DynamicInputConverter::Failed>(&result)) {
    startupQueue_->fail(failed->reason);
    if (entered && hooks_.reportFailure) hooks_.reportFailure(failed->reason);
    return;
  }
  auto* converted = std::get_if<DynamicInputConverter::Converted>(&result);
  if (converted == nullptr) return;
  order_->lastSampleEnd = buffer.sampleInterval->endNanoseconds;
  StartupConvertedPCMQueue::Item item{std::move(converted->pcm16), converted->peak, *buffer.sampleInterval};
  switch (startupQueue_->admit(item)) {
    case StartupConvertedPCMQueue::Admission::forward:
      if (entered && hooks_.deliver) hooks_.deliver(item.data, item.peak, item.sampleInterval);
      break;
    case StartupConvertedPCMQueue::Admission::invalidated:
      if (entered && hooks_.reportFailure) hooks_.reportFailure("startup_pcm_queue_invalidated");
      break;
    case StartupConvertedPCMQueue::Admission::held:
    case StartupConvertedPCMQueue::Admission::dropped:
      break;
  }
}

void MicrophoneCaptureCallback::deliverTail() const {
  // Main never waits for the audio thread: a buffer inside conversion or delivery right now (a matter of
  // microseconds, unless its consumer is stuck) keeps the tail, which the closing admission then drops.
  std::unique_lock lock(order_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  auto result = converter_->finish();
  auto* converted = std::get_if<DynamicInputConverter::Converted>(&result);
  if (converted == nullptr || !order_->lastSampleEnd || converted->pcm16.size() < 2) return;
  // The tail continues the last converted buffer, at the output rate.
  const std::uint64_t start = *order_->lastSampleEnd;
  const std::uint64_t length =
      static_cast<std::uint64_t>(converted->pcm16.size() / 2) * 1'000'000'000ull /
      static_cast<std::uint64_t>(DynamicInputConverter::kOutputSampleRate);
  StartupConvertedPCMQueue::Item item{std::move(converted->pcm16), converted->peak,
                                      MonotonicPCMSampleInterval{start, start + std::max<std::uint64_t>(length, 1)}};
  if (startupQueue_->admit(item) == StartupConvertedPCMQueue::Admission::forward && hooks_.deliver) {
    hooks_.deliver(item.data, item.peak, item.sampleInterval);
  }
}

}  // namespace roridud
