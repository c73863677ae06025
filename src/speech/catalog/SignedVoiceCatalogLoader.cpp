/*
 * Loading brackets the save of the freshness state between two verifications of the same envelope
 * and returns the result of the second. The clock functions supply the times for both and can be
 * replaced through the constructor.
 */
#include "speech/catalog/SignedVoiceCatalogLoader.hpp"

#include <time.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace roridud {

SignedVoiceCatalogLoader::SignedVoiceCatalogLoader(VoiceCatalogVerifier verifier,
                                                   std::shared_ptr<VoiceCatalogFreshnessPersisting> persistence,
                                                   WallClock clock, ContinuousClock continuousClock)
    : verifier_(std::move(verifier)),
      persistence_(std::move(persistence)),
      clock_(std::move(clock)),
      continuousClock_(std::move(continuousClock)) {}

VerifiedVoiceCatalog SignedVoiceCatalogLoader::load(ByteView envelope) const {
  // Each clock is read once and both verifications share the readings, so only the freshness state
  // differs between them.
  const std::int64_t now = clock_();
  const std::uint64_t continuousNow = continuousClock_();
  VoiceCatalogVerificationContext context;
  context.nowUnixMilliseconds = now;
  context.continuousNowNanoseconds = continuousNow;
  context.maximumCatalogLifetimeMilliseconds = maximumCatalogLifetimeMilliseconds;
  context.allowedClockSkewMilliseconds = allowedClockSkewMilliseconds;
  context.freshnessState = persistence_->loadVoiceCatalogFreshnessState();
  const VerifiedVoiceCatalog first = verifier_.verify(envelope, context);
  persistence_->saveVoiceCatalogFreshnessState(first.nextFreshnessState);
  auto stored = persistence_->loadVoiceCatalogFreshnessState();
  // Nothing stored right after a save means the persistence did not keep the state, so the load
  // fails instead of verifying without one.
  if (!stored) throw VoiceCatalogTrustFailure(VoiceCatalogTrustError::invalidFreshness);
  context.freshnessState = std::move(stored);
  return verifier_.verify(envelope, context);
}

std::int64_t SignedVoiceCatalogLoader::wallClockMilliseconds(double secondsSinceEpoch) {
  // Truncation comes before the range check, so 0.0004 seconds becomes 0 and is refused. The check
  // must precede the cast, which is undefined for NaN or values out of range.
  const double milliseconds = std::trunc(secondsSinceEpoch * 1000.0);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (!std::isfinite(milliseconds) || milliseconds <= 0 || milliseconds >= 9'223'372'036'854'775'808.0) {
    throw VoiceCatalogTrustFailure(VoiceCatalogTrustError::invalidFreshness);
  }
  return static_cast<std::int64_t>(milliseconds);
}

std::int64_t SignedVoiceCatalogLoader::defaultWallClock() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return wallClockMilliseconds(std::chrono::duration<double>(since).count());
}

std::uint64_t SignedVoiceCatalogLoader::defaultContinuousClock() {
  timespec reading{};
  if (clock_gettime(CLOCK_BOOTTIME, &reading) != 0 || reading.tv_sec < 0) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  const auto seconds = static_cast<std::uint64_t>(reading.tv_sec);
  // The bound leaves room for the nanoseconds: 18,446,744,072 seconds still fits, while one more
  // could wrap past 64 bits to a small reading.
  if (seconds > (std::numeric_limits<std::uint64_t>::max() - 999'999'999) / 1'000'000'000) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return seconds * 1'000'000'000 + static_cast<std::uint64_t>(reading.tv_nsec);
}

}  // namespace roridud
