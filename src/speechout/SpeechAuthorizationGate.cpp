/*
 * Answers whether a class of audio may play now, and later whether an earlier grant still holds.
 * authorize stamps a grant with the current policy and route generations; accepts compares those
 * stamps with a fresh snapshot before it judges the policy again.
 */
#include "speechout/SpeechAuthorizationGate.hpp"

#include <utility>

namespace roridud {

SpeechAuthorizationGate::SpeechAuthorizationGate(SnapshotProvider snapshotProvider)
    : snapshotProvider_(std::move(snapshotProvider)) {}

bool SpeechAuthorizationGate::allows(const ProductAudioPolicySnapshot& snapshot, ProductAudioClass audioClass) {
  if (snapshot.audioRouteGeneration == 0 || !snapshot.audioRouteAcceptable) return false;
  // selfDeclaringMeta has no flag of its own and follows semanticAllowed.
  return audioClass == ProductAudioClass::earcon ? snapshot.earconAllowed : snapshot.semanticAllowed;
}

ProductAudioPolicySnapshot SpeechAuthorizationGate::snapshot() const {
  return snapshotProvider_ ? snapshotProvider_() : deniedSnapshot();
}

std::optional<ProductAudioAuthorization> SpeechAuthorizationGate::authorize(
    ProductAudioClass audioClass, const SpeechAudioPermitting* permit) const {
  const ProductAudioPolicySnapshot current = snapshot();
  if (allows(current, audioClass)) {
    return ProductAudioAuthorization{audioClass, current.generation, current.audioRouteGeneration, std::nullopt};
  }
  // The permit is asked only after the plain policy has refused. Its id in the grant therefore
  // marks a grant that depends on it, and accepts will demand the same permit again.
  if (audioClass == ProductAudioClass::semantic && permit != nullptr && permit->permitsAudioPolicy(current)) {
    return ProductAudioAuthorization{audioClass, current.generation, current.audioRouteGeneration, permit->id()};
  }
  return std::nullopt;
}

bool SpeechAuthorizationGate::accepts(const ProductAudioAuthorization& authorization,
                                      const SpeechAudioPermitting* permit) const {
  const ProductAudioPolicySnapshot current = snapshot();
  // A grant made under generation 4 fails once the snapshot says 5, even if the new policy would
  // allow the same class.
  if (current.generation != authorization.generation ||
      current.audioRouteGeneration != authorization.audioRouteGeneration) {
    return false;
  }
  if (!authorization.turnVoiceAudioPermitID) return allows(current, authorization.audioClass);
  if (authorization.audioClass != ProductAudioClass::semantic || permit == nullptr ||
      permit->id() != *authorization.turnVoiceAudioPermitID) {
    return false;
  }
  return permit->permitsAudioPolicy(current);
}

}  // namespace roridud
