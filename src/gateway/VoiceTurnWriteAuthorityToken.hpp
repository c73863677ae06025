#pragma once

#include <cstdint>
#include <string>

namespace roridud {

// The application's permission to write into the one focused text target it was issued for: the turn (its
// lower-case UUID text and generation), the privacy epoch it was issued under and the SHA-256 (lower-case
// hexadecimal) of the target fingerprint's canonical JSON. Issued by the unified voice turn
// (`makeVoiceTurnWriteAuthority`), kept by dictation for the capture, compared again by every writer.
// Threading: a plain value.
struct VoiceTurnWriteAuthorityToken {
  std::string turnID;
  std::uint64_t generation = 0;
  std::uint64_t privacyEpoch = 0;
  std::string targetDigest;

  friend bool operator==(const VoiceTurnWriteAuthorityToken&, const VoiceTurnWriteAuthorityToken&) = default;
};

}  // namespace roridud
