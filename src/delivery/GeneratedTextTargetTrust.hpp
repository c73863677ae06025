#pragma once

#include <optional>
#include <string>

#include "delivery/TargetFingerprint.hpp"

namespace roridud {

class CodeIdentityInspector;

// Generated text may be written directly only into a trusted editor's text area whose code identity, computed
// now, is the one recorded when the target was captured: proven, not named.
// Threading: stateless.
class GeneratedTextTargetTrust {
 public:
  GeneratedTextTargetTrust() = delete;
  [[nodiscard]] static bool permits(const TargetFingerprint& target,
                                    const std::optional<std::string>& currentIdentityDigest,
                                    const CodeIdentityInspector& inspector);
};

}  // namespace roridud
