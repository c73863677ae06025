#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/Bytes.hpp"
#include "speech/catalog/VerifiedVoiceCatalog.hpp"
#include "speech/catalog/VoiceCatalogVerifier.hpp"

namespace roridud {

// The anti-rollback store: a saved state is what later loads return, merged monotonically with anything else
// stored. Threading: implementations serialize their own calls.
class VoiceCatalogFreshnessPersisting {
 public:
  virtual ~VoiceCatalogFreshnessPersisting() = default;
  [[nodiscard]] virtual std::optional<VoiceCatalogFreshnessState> loadVoiceCatalogFreshnessState() = 0;
  virtual void saveVoiceCatalogFreshnessState(const VoiceCatalogFreshnessState& state) = 0;
};

// Verifies a signed catalog against the clocks and the stored anti-rollback state, saves the next state, reads it
// back and verifies again against what was actually stored: a newer catalog saved by another process in between
// makes the second verification fail, so the catalog handed out never trails the store.
// Threading: immutable; load() from any thread (the persistence serializes itself).
class SignedVoiceCatalogLoader {
 public:
  static constexpr std::int64_t maximumCatalogLifetimeMilliseconds = 2'592'000'000;  // 30 days
  static constexpr std::int64_t allowedClockSkewMilliseconds = 300'000;               // 5 minutes

  using WallClock = std::function<std::int64_t()>;  // Unix milliseconds; may throw
  using ContinuousClock = std::function<std::uint64_t()>;

  SignedVoiceCatalogLoader(VoiceCatalogVerifier verifier, std::shared_ptr<VoiceCatalogFreshnessPersisting> persistence,
                           WallClock clock = defaultWallClock, ContinuousClock continuousClock = defaultContinuousClock);

  // Throws VoiceCatalogTrustFailure, or the failure of a clock or of the persistence.
  [[nodiscard]] VerifiedVoiceCatalog load(ByteView envelope) const;

  // The system time in whole milliseconds; throws invalidFreshness at or before 1970 or when out of range.
  [[nodiscard]] static std::int64_t defaultWallClock();
  // Nanoseconds of a clock that keeps counting through suspend; the largest value when it cannot be read.
  [[nodiscard]] static std::uint64_t defaultContinuousClock();
  // The wall-clock rule over a reading in seconds, for readings the system would not give.
  [[nodiscard]] static std::int64_t wallClockMilliseconds(double secondsSinceEpoch);

 private:
  VoiceCatalogVerifier verifier_;
  std::shared_ptr<VoiceCatalogFreshnessPersisting> persistence_;
  WallClock clock_;
  ContinuousClock continuousClock_;
};

}  // namespace roridud
