#include "speech/model/VoiceProfileCertificationLifetime.hpp"

#include <limits>

#include "speech/model/VoiceProfileError.hpp"

namespace roridud {

namespace {

constexpr std::int64_t maximumClockSkewMilliseconds = 86'400'000;
// The longest window whose length in nanoseconds still fits 64 unsigned bits.
constexpr std::uint64_t maximumLifetimeMilliseconds = 18'446'744'073'709;

}  // namespace

VoiceProfileCertificationLifetime::VoiceProfileCertificationLifetime(std::int64_t verifiedAtWall,
                                                                     std::uint64_t verifiedAtContinuous,
                                                                     std::int64_t validUntilWall,
                                                                     std::uint64_t validUntilContinuous,
                                                                     std::int64_t allowedSkew)
    : verifiedAtWall_(verifiedAtWall),
      verifiedAtContinuous_(verifiedAtContinuous),
      validUntilWall_(validUntilWall),
      validUntilContinuous_(validUntilContinuous),
      allowedSkew_(allowedSkew) {}

std::shared_ptr<VoiceProfileCertificationLifetime> VoiceProfileCertificationLifetime::make(
    std::int64_t verifiedAtWallClockUnixMilliseconds, std::uint64_t verifiedAtContinuousNanoseconds,
    std::int64_t validUntilWallClockUnixMilliseconds, std::int64_t allowedClockSkewMilliseconds) {
  const auto invalid = [] { return VoiceProfileFailure(VoiceProfileError::invalidProfile); };
  if (verifiedAtWallClockUnixMilliseconds < 1 ||
      verifiedAtWallClockUnixMilliseconds >= validUntilWallClockUnixMilliseconds) {
    throw invalid();
  }
  if (allowedClockSkewMilliseconds < 0 || allowedClockSkewMilliseconds > maximumClockSkewMilliseconds) throw invalid();
  // Both ends are positive here, so the difference cannot overflow.
  const auto duration =
      static_cast<std::uint64_t>(validUntilWallClockUnixMilliseconds - verifiedAtWallClockUnixMilliseconds);
  if (duration > maximumLifetimeMilliseconds) throw invalid();
  const std::uint64_t durationNanoseconds = duration * 1'000'000;
  if (verifiedAtContinuousNanoseconds > std::numeric_limits<std::uint64_t>::max() - durationNanoseconds) {
    throw invalid();
  }
  return std::shared_ptr<VoiceProfileCertificationLifetime>(new VoiceProfileCertificationLifetime(
      verifiedAtWallClockUnixMilliseconds, verifiedAtContinuousNanoseconds, validUntilWallClockUnixMilliseconds,
      verifiedAtContinuousNanoseconds + durationNanoseconds, allowedClockSkewMilliseconds));
}

bool VoiceProfileCertificationLifetime::authorizes(std::int64_t wallClockUnixMilliseconds,
                                                   std::uint64_t continuousNanoseconds) {
  std::lock_guard lock(mutex_);
  if (revoked_) return false;
  // Skew is allowed only before the verification (a clock slightly behind), never past the end.
  const std::int64_t low = verifiedAtWall_ - allowedSkew_;
  const bool afterStart = low > 0 ? wallClockUnixMilliseconds >= low : wallClockUnixMilliseconds >= 1;
  const bool valid = afterStart && wallClockUnixMilliseconds < validUntilWall_ &&
                     continuousNanoseconds >= verifiedAtContinuous_ && continuousNanoseconds < validUntilContinuous_;
  if (!valid) revoked_ = true;
  return valid;
}

bool VoiceProfileCertificationLifetime::irrevocablyRevoked() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}

bool operator==(const VoiceProfileCertificationLifetime& a, const VoiceProfileCertificationLifetime& b) {
  return a.verifiedAtWall_ == b.verifiedAtWall_ && a.verifiedAtContinuous_ == b.verifiedAtContinuous_ &&
         a.validUntilWall_ == b.validUntilWall_ && a.validUntilContinuous_ == b.validUntilContinuous_ &&
         a.allowedSkew_ == b.allowedSkew_;
}

}  // namespace roridud
