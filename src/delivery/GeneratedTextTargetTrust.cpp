/*
 * Lets generated text through only when every check on the recorded target and the freshly read
 * identity holds.
 */
#include "delivery/GeneratedTextTargetTrust.hpp"

#include "platform/CodeIdentityInspector.hpp"

namespace roridud {

bool GeneratedTextTargetTrust::permits(const TargetFingerprint& target,
                                       const std::optional<std::string>& currentIdentityDigest,
                                       const CodeIdentityInspector& inspector) {
  // Both digests are tested before they are dereferenced, so two absent ones refuse instead of
  // comparing equal.
  return target.bundleID && inspector.isTrustedApplication(target.bundleID) &&
         target.role == TargetFingerprint::kTrustedRole && target.pid >= 1 && target.codeIdentityDigest &&
         currentIdentityDigest && *target.codeIdentityDigest == *currentIdentityDigest;
}

}  // namespace roridud
