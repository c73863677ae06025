#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "foundation/AppProcessMode.hpp"
#include "speech/catalog/VoiceProfileCatalogFileLoader.hpp"
#include "speech/model/ResolvedVoiceSnapshot.hpp"
#include "speech/model/VoicePreference.hpp"
#include "speech/model/VoicePreferencePersisting.hpp"
#include "speech/model/VoicePreferenceStore.hpp"
#include "speech/model/VoiceProfileAvailability.hpp"
#include "speech/model/VoiceProfileCatalog.hpp"

namespace roridud {

class Clock;

// The application's one voice state, built once at launch and kept for the life of the process: the catalog
// loaded at launch, the owner's preference store, and whether the voice settings are durable. It answers what
// the voice menu shows, which exact voice a speech attempt may use, and changes the owner's default voice.
// Nothing here ever falls back to another voice: a voice that may not be spoken leaves the answer as text.
// A runtime whose catalog is loaded away from its caller (a signed catalog's freshness record may wait on a
// keyring's unlock prompt) answers with the built-in catalog, as for a catalog that cannot be verified, until
// the load has settled once.
//
// Threading: used from the main thread, safe from any. Three locks, never nested: the preference store's
// (every read and every whole change), `mutex_` (the health flag and which catalog is in force, taken after the
// store's lock is released) and each certification lifetime's own. A catalog is immutable and read without a lock.
class AppVoiceRuntime {
 public:
  // Loads the voice catalog; throws on any failure.
  using CatalogLoader = std::function<VoiceProfileCatalog()>;

  struct MenuProfile {
    VoiceProfileID id = VoiceProfileID::femaleOriginal;
    std::string displayName;
    // The effective availability: a certified voice whose lifetime refuses the clocks shows as a candidate.
    VoiceProfileAvailability availability = VoiceProfileAvailability::unavailable;
    bool selected = false;

    friend bool operator==(const MenuProfile&, const MenuProfile&) = default;
  };

  struct MenuSnapshot {
    VoiceProfileID selectedID = VoiceProfileID::femaleOriginal;
    std::string selectedName;
    VoiceProfileAvailability selectedAvailability = VoiceProfileAvailability::unavailable;
    std::uint64_t preferenceRevision = 0;
    bool persistenceHealthy = false;
    // femaleOriginal first, then malePrimary.
    std::vector<MenuProfile> profiles;

    friend bool operator==(const MenuSnapshot&, const MenuSnapshot&) = default;
  };

  // Never fails: a catalog that does not load is replaced by the built-in one, a preference persistence that
  // does not open by a volatile one, and either turns the health flag false. `clock` outlives the runtime.
  [[nodiscard]] static std::unique_ptr<AppVoiceRuntime> production(
      std::string_view ownerID, const CatalogLoader& catalogLoader,
      std::shared_ptr<VoicePreferencePersisting> preferencePersistence, const Clock& clock);
  // As production() before its catalog is loaded: the built-in catalog until settleCatalog(), healthy as far as the
  // preference persistence goes.
  [[nodiscard]] static std::unique_ptr<AppVoiceRuntime> awaitingCatalog(
      std::string_view ownerID, std::shared_ptr<VoicePreferencePersisting> preferencePersistence, const Clock& clock);
  // The catalog through `catalogLoader`, or nothing when it failed.
  [[nodiscard]] static std::optional<VoiceProfileCatalog> loadCatalog(const CatalogLoader& catalogLoader);
  // The built-in catalog and a preference kept only in memory for the owner "isolated-runtime"; healthy outside
  // the full process modes, not healthy in one (where durable settings were expected).
  [[nodiscard]] static std::unique_ptr<AppVoiceRuntime> isolated(AppProcessMode mode, const Clock& clock);

  // The built-in catalog with no male voice configured.
  [[nodiscard]] static CatalogLoader builtInCatalogLoader();
  // The catalog through `loader`, which reads the file at `url`: a missing file is its built-in catalog, and no
  // failure.
  [[nodiscard]] static CatalogLoader fileCatalogLoader(VoiceProfileCatalogFileLoader loader, std::filesystem::path url);
  // "Library/Application Support/Roridud/VoicePreferences".
  [[nodiscard]] static std::filesystem::path preferenceDirectory();
  // The continuous clock in nanoseconds; the largest value (which no lifetime authorizes) when unreadable.
  [[nodiscard]] static std::uint64_t continuousNanoseconds(const Clock& clock);
  // Ticks of a clock whose tick is numerator/denominator nanoseconds, in nanoseconds, without an intermediate
  // product beyond 64 bits: the ticks are split into a quotient and a remainder of the denominator. The largest
  // value for a zero numerator or denominator and for a result beyond 64 bits. (Linux's CLOCK_BOOTTIME counts
  // nanoseconds, a timebase of 1/1.)
  [[nodiscard]] static std::uint64_t scaledContinuousNanoseconds(std::uint64_t ticks, std::uint32_t numerator,
                                                                 std::uint32_t denominator);

  [[nodiscard]] MenuSnapshot menuSnapshot(Date at, std::uint64_t continuousNanoseconds) const;
  [[nodiscard]] MenuSnapshot menuSnapshot() const;

  // The fresh snapshot of the requested voice's profile and scope (the owner's current default without one or
  // for owner scope), at the current readings; nothing when no certified voice fits.
  [[nodiscard]] std::optional<ResolvedVoiceSnapshot> resolveForSpeechAttempt(
      std::string_view language, const std::optional<ResolvedVoiceSnapshot>& requestedSnapshot) const;

  // Throws VoiceProfileFailure exactly as the resolver does.
  [[nodiscard]] ResolvedVoiceSnapshot resolve(std::string_view language, std::optional<VoiceProfileID> turnOverride,
                                              std::optional<VoiceProfileID> sessionOverride, Date at,
                                              std::uint64_t continuousNanoseconds) const;
  [[nodiscard]] ResolvedVoiceSnapshot resolve(std::string_view language, std::optional<VoiceProfileID> turnOverride,
                                              std::optional<VoiceProfileID> sessionOverride) const;

  // Throws as VoicePreferenceStore::set does; a failure turns the health flag false for good.
  VoicePreference selectOwnerProfile(VoiceProfileID id, Date at);

  // The outcome of the catalog's load: a catalog takes the built-in one's place, none (it did not load) keeps the
  // built-in catalog and turns the health flag false. Only the first call counts.
  void settleCatalog(std::optional<VoiceProfileCatalog> loaded);

  [[nodiscard]] VoiceProfileCatalog catalog() const { return *currentCatalog(); }
  [[nodiscard]] VoicePreference preference() const { return preferenceStore_->preference(); }
  [[nodiscard]] bool persistenceHealthy() const;

 private:
  AppVoiceRuntime(VoiceProfileCatalog catalog, std::unique_ptr<VoicePreferenceStore> preferenceStore,
                  bool persistenceHealthy, const Clock& clock);

  [[nodiscard]] VoiceProfileAvailability effectiveAvailability(const VoiceProfile& profile, std::int64_t wall,
                                                               std::uint64_t continuousNanoseconds) const;
  [[nodiscard]] std::shared_ptr<const VoiceProfileCatalog> currentCatalog() const;

  const std::unique_ptr<VoicePreferenceStore> preferenceStore_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::shared_ptr<const VoiceProfileCatalog> catalog_;
  bool catalogSettled_ = false;
  bool persistenceHealthy_;
};

}  // namespace roridud
