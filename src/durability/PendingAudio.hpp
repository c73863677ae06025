#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "base/Bytes.hpp"

namespace roridud {

// Captured audio, immutable once made: a pending utterance's, and a checkpoint segment's in the recovery queue. An
// upload builds its body from it on a worker while the main thread keeps it for a retry or a salvage, so up to
// 14.4 MB are shared, not copied.
// Threading: a value; the bytes it shares are never changed.
class PendingAudio {
 public:
  PendingAudio() = default;
  // Implicit: the audio moves in.
  PendingAudio(Bytes pcm16)  // NOLINT(google-explicit-constructor)
      : bytes_(pcm16.empty() ? nullptr : std::make_shared<const Bytes>(std::move(pcm16))) {}
  // Takes shared bytes without allocating.
  explicit PendingAudio(std::shared_ptr<const Bytes> bytes) noexcept : bytes_(std::move(bytes)) {}

  [[nodiscard]] ByteView view() const noexcept { return bytes_ ? ByteView(*bytes_) : ByteView(); }
  [[nodiscard]] bool empty() const noexcept { return view().empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return view().size(); }
  [[nodiscard]] std::shared_ptr<const Bytes> shared() const noexcept { return bytes_; }
  [[nodiscard]] Bytes copy() const {
    const ByteView bytes = view();
    return Bytes(bytes.begin(), bytes.end());
  }

  friend bool operator==(const PendingAudio& audio, const Bytes& bytes) {
    const ByteView held = audio.view();
    return std::equal(held.begin(), held.end(), bytes.begin(), bytes.end());
  }
  friend bool operator==(const PendingAudio& a, const PendingAudio& b) {
    const ByteView left = a.view();
    const ByteView right = b.view();
    return std::equal(left.begin(), left.end(), right.begin(), right.end());
  }

 private:
  std::shared_ptr<const Bytes> bytes_;
};

}  // namespace roridud
