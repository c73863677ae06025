#pragma once

#include <memory>
#include <utility>

namespace roridud {

// A payload of the voice turn's outcome whose type the part of the system that makes it defines (the tool gate's
// review proposals, host-control receipts, the memory review). The voice turn
// only carries it, so it is held by reference to an immutable value and needs no more than the type's
// declaration; comparing two payloads compares the values and needs the type's definition.
template <class T>
class VoiceTurnSharedPayload {
 public:
  explicit VoiceTurnSharedPayload(std::shared_ptr<const T> value) : value_(std::move(value)) {}

  [[nodiscard]] const T& get() const noexcept { return *value_; }
  [[nodiscard]] const T* operator->() const noexcept { return value_.get(); }

  friend bool operator==(const VoiceTurnSharedPayload& a, const VoiceTurnSharedPayload& b) {
    return a.value_ == b.value_ || *a.value_ == *b.value_;
  }

 private:
  std::shared_ptr<const T> value_;
};

}  // namespace roridud
