#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace roridud {

// The window in which a certification may be used, on the wall clock and on the continuous clock (which keeps
// counting through sleep). Shared by every copy of the profile and catalog that holds it, so a revocation is
// seen by all of them; the first refused check revokes it for the life of the object.
// Threading: the revocation flag is guarded by `mutex_`; the numbers are fixed at construction.
class VoiceProfileCertificationLifetime {
 public:
  // Throws VoiceProfileFailure(invalidProfile) for a verification time below 1 or not before the end, a skew
  // outside 0 to one day, or an end that does not fit the continuous clock.
  [[nodiscard]] static std::shared_ptr<VoiceProfileCertificationLifetime> make(
      std::int64_t verifiedAtWallClockUnixMilliseconds, std::uint64_t verifiedAtContinuousNanoseconds,
      std::int64_t validUntilWallClockUnixMilliseconds, std::int64_t allowedClockSkewMilliseconds);

  [[nodiscard]] std::int64_t verifiedAtWallClockUnixMilliseconds() const { return verifiedAtWall_; }
  [[nodiscard]] std::uint64_t verifiedAtContinuousNanoseconds() const { return verifiedAtContinuous_; }
  [[nodiscard]] std::int64_t validUntilWallClockUnixMilliseconds() const { return validUntilWall_; }
  [[nodiscard]] std::uint64_t validUntilContinuousNanoseconds() const { return validUntilContinuous_; }
  [[nodiscard]] std::int64_t allowedClockSkewMilliseconds() const { return allowedSkew_; }

  // True while both readings lie in the window; the first false revokes the lifetime for good.
  [[nodiscard]] bool authorizes(std::int64_t wallClockUnixMilliseconds, std::uint64_t continuousNanoseconds);
  [[nodiscard]] bool irrevocablyRevoked() const;

  // The five numbers; the revocation is not compared.
  friend bool operator==(const VoiceProfileCertificationLifetime& a, const VoiceProfileCertificationLifetime& b);

 private:
  VoiceProfileCertificationLifetime(std::int64_t verifiedAtWall, std::uint64_t verifiedAtContinuous,
                                    std::int64_t validUntilWall, std::uint64_t validUntilContinuous,
                                    std::int64_t allowedSkew);

  const std::int64_t verifiedAtWall_;
  const std::uint64_t verifiedAtContinuous_;
  const std::int64_t validUntilWall_;
  const std::uint64_t validUntilContinuous_;
  const std::int64_t allowedSkew_;
  mutable std::mutex mutex_;
  bool revoked_ = false;
};

}  // namespace roridud
