#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "audio/AudioOutputRouteSnapshot.hpp"
#include "base/async/ManualClock.hpp"
#include "speech/AppVoiceRuntime.hpp"
#include "speech/VoiceTestSupport.hpp"
#include "speech/VolatileVoicePreferencePersistence.hpp"

namespace roridud::voice_test {

// The owner's voice runtime with a certified male voice (English and Chinese) on a manual clock inside its
// certification, and an acceptable output route with an identity: what a turn's speech is planned against.
struct CertifiedVoices {
  static constexpr std::int64_t verifiedMs = 1'765'000'000'000;

  CertifiedVoices() {
    voices = AppVoiceRuntime::production(
        "owner_a", [this] { return certifiedMaleCatalog(lifetime); },
        std::make_shared<VolatileVoicePreferencePersistence>(), clock);
    route.generation = 4;
    route.acceptable = true;
    route.identity = AudioOutputRouteIdentity::deterministicFixture();
  }

  ManualClock clock{Date::fromUnixSeconds(static_cast<double>(verifiedMs) / 1000.0), std::chrono::seconds(1000),
                    std::chrono::seconds(1000)};
  std::shared_ptr<VoiceProfileCertificationLifetime> lifetime =
      VoiceProfileCertificationLifetime::make(verifiedMs, 1'000'000'000'000, verifiedMs + 3'600'000, 0);
  std::unique_ptr<AppVoiceRuntime> voices;
  AudioOutputRouteSnapshot route;
};

}  // namespace roridud::voice_test
