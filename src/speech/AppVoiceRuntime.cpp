/*
 * Joins a voice catalog and the owner's preference store to answer the menu and each speech
 * attempt. Both production paths start on the built-in catalog, and the first settleCatalog() call
 * decides whether a loaded one replaces it. Answers take a shared pointer to the catalog in force
 * and judge certification against a wall and a continuous reading taken together. The health flag
 * starts from how the store was opened and can later only turn false, through a failed catalog
 * load or a failed preference change.
 */
#include "speech/AppVoiceRuntime.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "base/AppPaths.hpp"
#include "base/async/Clock.hpp"
#include "speech/VolatileVoicePreferencePersistence.hpp"
#include "speech/model/VoiceSelectionResolver.hpp"

namespace roridud {

namespace {

// A date no lifetime authorizes stands in for one outside the signed 64-bit millisecond range.
std::int64_t menuWallClockMilliseconds(Date date) {
  return VoiceSelectionResolver::wallClockMilliseconds(date).value_or(std::numeric_limits<std::int64_t>::max());
}

VoiceProfileCatalog fallbackVoiceCatalog() { return VoiceProfileCatalog::builtIn(std::nullopt, 1, 1); }

}  // namespace

AppVoiceRuntime::AppVoiceRuntime(VoiceProfileCatalog catalog, std::unique_ptr<VoicePreferenceStore> preferenceStore,
                                 bool persistenceHealthy, const Clock& clock)
    : preferenceStore_(std::move(preferenceStore)),
      clock_(clock),
      catalog_(std::make_shared<const VoiceProfileCatalog>(std::move(catalog))),
      persistenceHealthy_(persistenceHealthy) {}

std::unique_ptr<AppVoiceRuntime> AppVoiceRuntime::production(
    std::string_view ownerID, const CatalogLoader& catalogLoader,
    std::shared_ptr<VoicePreferencePersisting> preferencePersistence, const Clock& clock) {
  // The preference store is opened before the loader runs. Nobody else holds the runtime until it
  // is returned, so callers never see the provisional catalog on this path.
  std::unique_ptr<AppVoiceRuntime> runtime = awaitingCatalog(ownerID, std::move(preferencePersistence), clock);
  runtime->settleCatalog(loadCatalog(catalogLoader));
  return runtime;
}

std::optional<VoiceProfileCatalog> AppVoiceRuntime::loadCatalog(const CatalogLoader& catalogLoader) {
  try {
    // Whatever the loader throws ends here, including std::bad_function_call from an empty
    // function; the reason is dropped and only the absence of a catalog is passed on.
    return catalogLoader();
  } catch (...) {
    return std::nullopt;
  }
}

std::unique_ptr<AppVoiceRuntime> AppVoiceRuntime::awaitingCatalog(
    std::string_view ownerID, std::shared_ptr<VoicePreferencePersisting> preferencePersistence, const Clock& clock) {
  bool healthy = true;
  const Date now = clock.wallNow();
  std::unique_ptr<VoicePreferenceStore> store;
  try {
    // A throwing constructor leaves `store` null, which is what selects the volatile store below.
    // The persistence may already have been moved from by then, so it must not be used again after
    // this line.
    store = std::make_unique<VoicePreferenceStore>(std::string(ownerID), std::move(preferencePersistence), now);
  } catch (...) {
    healthy = false;
  }
  // The volatile store can still refuse an owner id the preference rules reject; that is a caller's fault
  // (the runtime identity makes ids of a few dozen bytes), so it is left to throw.
  if (!store) {
    store = std::make_unique<VoicePreferenceStore>(std::string(ownerID),
                                                   std::make_shared<VolatileVoicePreferencePersistence>(), now);
  }
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<AppVoiceRuntime>(
      new AppVoiceRuntime(fallbackVoiceCatalog(), std::move(store), healthy, clock));
}

void AppVoiceRuntime::settleCatalog(std::optional<VoiceProfileCatalog> loaded) {
  // Moved in outside the lock, which every answer takes.
  std::shared_ptr<const VoiceProfileCatalog> catalog;
  if (loaded) catalog = std::make_shared<const VoiceProfileCatalog>(std::move(*loaded));
  std::lock_guard lock(mutex_);
  // Even a failed load uses up the one settlement: after settleCatalog(std::nullopt), a later call
  // with a good catalog changes neither the catalog nor the health flag.
  if (std::exchange(catalogSettled_, true)) return;
  if (catalog) {
    // Only the pointer is swapped. An answer that fetched the earlier catalog keeps it alive
    // through its own shared pointer and finishes on it.
    catalog_ = std::move(catalog);
  } else {
    persistenceHealthy_ = false;
  }
}

std::shared_ptr<const VoiceProfileCatalog> AppVoiceRuntime::currentCatalog() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, and the catalog is then read without it. Profile references
  // taken from the catalog stay valid only while the caller holds this pointer.
  return catalog_;
}

std::unique_ptr<AppVoiceRuntime> AppVoiceRuntime::isolated(AppProcessMode mode, const Clock& clock) {
  auto store = std::make_unique<VoicePreferenceStore>(
      "isolated-runtime", std::make_shared<VolatileVoicePreferencePersistence>(), clock.wallNow());
  return std::unique_ptr<AppVoiceRuntime>(
      new AppVoiceRuntime(fallbackVoiceCatalog(), std::move(store), !isFullMode(mode), clock));
}

AppVoiceRuntime::CatalogLoader AppVoiceRuntime::builtInCatalogLoader() { return fallbackVoiceCatalog; }

AppVoiceRuntime::CatalogLoader AppVoiceRuntime::fileCatalogLoader(VoiceProfileCatalogFileLoader loader,
                                                                  std::filesystem::path /*url*/) {
  // The loader moves into the function, which can therefore outlive this call and be run more than
  // once.
  return [loader = std::move(loader)] {
    // No file is the built-in catalog (the file loader's own answer): a user who never installed one has lost no
    // setting.
    return loader.load();
  };
}

std::filesystem::path AppVoiceRuntime::preferenceDirectory() {
  return AppPaths::applicationSupport() / "VoicePreferences";
}

std::uint64_t AppVoiceRuntime::continuousNanoseconds(const Clock& clock) {
  const auto reading = clock.continuous().count();
  // A negative reading has to be caught before the cast: -5 would wrap to 2^64 - 5, a huge but
  // seemingly ordinary reading, instead of the one value that means unreadable.
  if (reading < 0) return std::numeric_limits<std::uint64_t>::max();
  return scaledContinuousNanoseconds(static_cast<std::uint64_t>(reading), 1, 1);
}

std::uint64_t AppVoiceRuntime::scaledContinuousNanoseconds(std::uint64_t ticks, std::uint32_t numerator,
                                                          std::uint32_t denominator) {
  constexpr std::uint64_t unavailable = std::numeric_limits<std::uint64_t>::max();
  if (numerator == 0 || denominator == 0) return unavailable;
  // With ticks = quotient * denominator + remainder, the result is quotient * numerator plus the
  // scaled remainder, rounded down just as the full product would be. For 10 ticks at 125/3, the
  // quotient is 3 and the remainder 1, giving 375 + 41 = 416, which is 1250 / 3 without its
  // fraction.
  const std::uint64_t quotient = ticks / denominator;
  const std::uint64_t remainder = ticks % denominator;
  // Tested by division because the product itself could wrap; quotient * numerator fits exactly
  // when the quotient is no larger than this limit.
  if (quotient > unavailable / numerator) return unavailable;
  const std::uint64_t whole = quotient * numerator;
  // Both factors are below 2^32, so this product fits.
  const std::uint64_t part = remainder * numerator / denominator;
  // The sum is tested by subtraction for the same reason: whole + part could wrap before it was
  // compared.
  if (whole > unavailable - part) return unavailable;
  return whole + part;
}

bool AppVoiceRuntime::persistenceHealthy() const {
  std::lock_guard lock(mutex_);
  return persistenceHealthy_;
}

VoiceProfileAvailability AppVoiceRuntime::effectiveAvailability(const VoiceProfile& profile, std::int64_t wall,
                                                                std::uint64_t continuousNanoseconds) const {
  const auto& lifetime = profile.certificationLifetime();
  // Only a certified profile with a lifetime depends on the clocks. The result can be lowered from
  // certified to candidate but never raised, and a certified profile without a lifetime keeps its
  // status.
  if (profile.availability() != VoiceProfileAvailability::certified || !lifetime) return profile.availability();
  return lifetime->authorizes(wall, continuousNanoseconds) ? VoiceProfileAvailability::certified
                                                           : VoiceProfileAvailability::candidate;
}

AppVoiceRuntime::MenuSnapshot AppVoiceRuntime::menuSnapshot(Date at, std::uint64_t continuousNanoseconds) const {
  // The preference is read once, so the selected voice, the revision and the `selected` marks
  // below all describe the same choice even if the owner changes it meanwhile.
  const VoicePreference preference = preferenceStore_->preference();
  const std::int64_t wall = menuWallClockMilliseconds(at);
  // This local pointer must live to the end of the method, since `selected` and `profile` refer
  // into the catalog while settleCatalog() may replace it on another thread.
  const std::shared_ptr<const VoiceProfileCatalog> catalog = currentCatalog();
  const VoiceProfile& selected = catalog->profile(preference.defaultProfileID);

  MenuSnapshot snapshot;
  snapshot.selectedID = selected.id();
  snapshot.selectedName = selected.displayName();
  snapshot.selectedAvailability = effectiveAvailability(selected, wall, continuousNanoseconds);
  snapshot.preferenceRevision = preference.revision;
  snapshot.persistenceHealthy = persistenceHealthy();
  // The order of this list is the order of the menu entries.
  for (VoiceProfileID id : {VoiceProfileID::femaleOriginal, VoiceProfileID::malePrimary}) {
    const VoiceProfile& profile = catalog->profile(id);
    snapshot.profiles.push_back(MenuProfile{id, profile.displayName(),
                                            effectiveAvailability(profile, wall, continuousNanoseconds),
                                            id == preference.defaultProfileID});
  }
  return snapshot;
}

AppVoiceRuntime::MenuSnapshot AppVoiceRuntime::menuSnapshot() const {
  // Each clock is read once, so all entries are judged at the same moment.
  return menuSnapshot(clock_.wallNow(), continuousNanoseconds(clock_));
}

std::optional<ResolvedVoiceSnapshot> AppVoiceRuntime::resolveForSpeechAttempt(
    std::string_view language, const std::optional<ResolvedVoiceSnapshot>& requestedSnapshot) const {
  // Only the requested voice and scope carry over; revision, digests and certification are this moment's.
  std::optional<VoiceProfileID> turnChoice;
  std::optional<VoiceProfileID> sessionChoice;
  // At most one override is set. A session request for malePrimary fills only sessionChoice; no
  // request, or one of owner scope, leaves both empty so that the owner's default decides.
  if (requestedSnapshot && requestedSnapshot->selectionScope == VoiceSelectionScope::session) {
    sessionChoice = requestedSnapshot->profileID;
  } else if (requestedSnapshot && requestedSnapshot->selectionScope == VoiceSelectionScope::turn) {
    turnChoice = requestedSnapshot->profileID;
  }
  try {
    return resolve(language, turnChoice, sessionChoice);
  } catch (...) {
    // Every failure becomes the same empty answer; a caller that needs the reason has to use
    // resolve().
    return std::nullopt;
  }
}

ResolvedVoiceSnapshot AppVoiceRuntime::resolve(std::string_view language, std::optional<VoiceProfileID> turnOverride,
                                               std::optional<VoiceProfileID> sessionOverride, Date at,
                                               std::uint64_t continuousNanoseconds) const {
  const VoiceSelectionResolver resolver{*currentCatalog(), preferenceStore_->preference()};
  return resolver.resolve(VoiceSelectionRequest{std::string(language), turnOverride, sessionOverride}, at,
                          continuousNanoseconds);
}

ResolvedVoiceSnapshot AppVoiceRuntime::resolve(std::string_view language, std::optional<VoiceProfileID> turnOverride,
                                               std::optional<VoiceProfileID> sessionOverride) const {
  return resolve(language, turnOverride, sessionOverride, clock_.wallNow(), continuousNanoseconds(clock_));
}

VoicePreference AppVoiceRuntime::selectOwnerProfile(VoiceProfileID id, Date at) {
  try {
    return preferenceStore_->set(id, at);
  } catch (...) {
    // The store's call has ended by now, so the two locks are not nested. Any exception marks the
    // settings unhealthy, and the rethrow hands the caller the original one.
    std::lock_guard lock(mutex_);
    persistenceHealthy_ = false;
    throw;
  }
}

}  // namespace roridud
