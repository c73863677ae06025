#pragma once

#include <cstdint>

namespace roridud {

// Why the early (semantic) speech of an answer was revoked; one-way, the first reason stays. Speech output and the
// voice turn both name it, so it lives with the response's own values.
enum class SemanticResponseStreamRevocation : std::uint8_t {
  cancelled,
  terminalError,
  modeGenerationChanged,
  privacyGenerationChanged,
  environmentBecameUnsafe,
  protocolViolation,
  finalMismatch,
  sealedEnvelopeMismatch,
};

}  // namespace roridud
