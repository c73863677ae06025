#pragma once

// The only way to make a TlsTrust other than the system trust store: tests trust a CA made on the fly.

#include <string>

#include "platform/linux/net/TlsTrust.hpp"

namespace roridud::testing {

struct TlsTrustForTests {
  // Trusts the PEM certificates in `file` instead of the system trust store.
  [[nodiscard]] static TlsTrust anchors(std::string file) {
    TlsTrust trust;
    trust.anchorsFile_ = std::move(file);
    return trust;
  }
};

}  // namespace roridud::testing
