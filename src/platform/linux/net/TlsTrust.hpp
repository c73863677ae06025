#pragma once

#include <optional>
#include <string>

namespace roridud {

namespace testing {
struct TlsTrustForTests;
}

// Which certificate authorities the TLS clients of the network adapters trust. Application code can name only
// the system trust store; a replacement set of anchors (a CA made on the fly) is made by the test support alone,
// so that no configuration value can ever swap the trust store of the gateway connection.
// Threading: an immutable value.
class TlsTrust {
 public:
  [[nodiscard]] static TlsTrust system() { return TlsTrust(); }

  // PEM certificates that replace the system trust store, when set.
  [[nodiscard]] const std::optional<std::string>& anchorsFile() const noexcept { return anchorsFile_; }

 private:
  TlsTrust() = default;
  friend struct testing::TlsTrustForTests;
  std::optional<std::string> anchorsFile_;
};

}  // namespace roridud
