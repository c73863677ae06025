#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace roridud {

// Proves which code runs in a process. `identityDigest` is 64 lowercase hex digits, present only when the
// process runs a trusted text editor, and changes whenever the process or its executable changes.
// Threading: every method may be called from any thread.
class CodeIdentityInspector {
 public:
  virtual ~CodeIdentityInspector() = default;
  // Whether an application identifier names a trusted editor; naming is not proof, the digest is.
  [[nodiscard]] virtual bool isTrustedApplication(const std::optional<std::string>& bundleID) const = 0;
  [[nodiscard]] virtual std::optional<std::string> identityDigest(std::int32_t pid) const = 0;
};

}  // namespace roridud
