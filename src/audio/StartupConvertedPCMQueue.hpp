#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.hpp"
#include "platform/TimedAudioCaptureBuffer.hpp"

namespace roridud {

// Holds the converted microphone PCM that arrives before a capture start is committed, refuses the commit unless
// some nonzero sample was heard, then flushes the held PCM in order and from then on lets chunks through.
// One queue serves one physical start attempt.
// Threading: one std::mutex guards every field; it is never held while a chunk is delivered.
class StartupConvertedPCMQueue {
 public:
  // Room for 12.8 s of the sound server's 20 ms reads: a start waits for main, which a busy machine can hold
  // for seconds, and at 128 reads (2.56 s) such a start lost the dictation. The byte bound caps the memory.
  static constexpr std::size_t kMaximumItems = 640;
  static constexpr std::size_t kMaximumBytes = 2'097'152;

  enum class State : std::uint8_t { buffering, sealed, flushing, forwarding, invalidated };

  struct Item {
    Bytes data;
    std::int16_t peak = 0;
    MonotonicPCMSampleInterval sampleInterval;
  };

  // What the microphone callback does with a converted chunk after offering it.
  enum class Admission : std::uint8_t {
    held,         // kept for the flush
    forward,      // deliver it now
    dropped,      // the queue is full after the commit; the flush reports the overflow when it ends
    invalidated,  // the queue is (or has just become) invalidated: report "startup_pcm_queue_invalidated"
  };

  StartupConvertedPCMQueue();

  // Takes the item only when it holds it; a chunk to forward is left with the caller to deliver.
  Admission admit(Item& item);
  Admission admit(Item&& item) { return admit(item); }
  // Records the first failure; before the commit it also invalidates the queue.
  void fail(std::string reason);
  // Nothing when the start may commit; otherwise the reason it may not.
  [[nodiscard]] std::optional<std::string> sealAdmission();
  // Drops every held chunk for good: the start's authorization was revoked or the start failed.
  void invalidate();
  // Delivers the held chunks in order, including those that arrive while it runs, then switches to forwarding.
  // Returns the failure to report, if any: "startup_pcm_flush_failed" when the queue left the flushing states, or
  // the failure recorded while the queue held PCM.
  [[nodiscard]] std::optional<std::string> flush(const std::function<void(const Item&)>& deliver);

  [[nodiscard]] State state() const;

 private:
  mutable std::mutex mutex_;
  State state_ = State::buffering;
  std::vector<Item> items_;
  std::size_t bufferedBytes_ = 0;
  bool sawNonzeroPCM_ = false;
  std::optional<std::string> failureReason_;
};

}  // namespace roridud
