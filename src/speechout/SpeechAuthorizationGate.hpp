#pragma once

#include <functional>
#include <optional>

#include "speechout/ProductAudio.hpp"
#include "speechout/SpeechOutputPorts.hpp"

namespace roridud {

// Decides whether product audio may play under the current policy: the response mode (what may be heard) and the
// output route (known and acceptable). Both carry generations, so an authorization is void as soon as either
// moves. A turn's audio permit may carry semantic audio the policy alone refuses, bound to the policy and route
// generations it was issued for.
//
// The gate fails closed: it has no provider of its own, and an empty provider reads as a policy that allows
// nothing on an unknown route.
// Threading: main executor only; each answer takes exactly one snapshot.
class SpeechAuthorizationGate {
 public:
  using SnapshotProvider = std::function<ProductAudioPolicySnapshot()>;

  explicit SpeechAuthorizationGate(SnapshotProvider snapshotProvider);

  // Route generation 0, nothing allowed.
  [[nodiscard]] static ProductAudioPolicySnapshot deniedSnapshot() { return {}; }
  [[nodiscard]] static bool allows(const ProductAudioPolicySnapshot& snapshot, ProductAudioClass audioClass);

  [[nodiscard]] ProductAudioPolicySnapshot snapshot() const;
  [[nodiscard]] std::optional<ProductAudioAuthorization> authorize(ProductAudioClass audioClass,
                                                                   const SpeechAudioPermitting* permit) const;
  [[nodiscard]] bool accepts(const ProductAudioAuthorization& authorization,
                             const SpeechAudioPermitting* permit) const;

 private:
  SnapshotProvider snapshotProvider_;
};

}  // namespace roridud
