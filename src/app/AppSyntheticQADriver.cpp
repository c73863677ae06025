// The synthetic turn's driver: the start after the campaign's delay once the fixed phrases are ready, the press
// through the dictation key's own entry, the fixture fed by the voice engine's synthetic capture, and the release
// on the intent lane once it was fed. Everything after the press is the program's own.
#include <chrono>
#include <exception>

#include "app/AppSyntheticQA.hpp"

namespace roridud {

namespace {

constexpr auto kFixedSpeechRetry = std::chrono::milliseconds(100);
constexpr std::uint64_t kFixedSpeechWaitLimitNanoseconds = 20'000'000'000ULL;
constexpr auto kCampaignTimeout = std::chrono::seconds(130);

bool requestsIdle(const FishProviderRequestLifecycle::Counts& counts) {
  return counts.active == 0 && counts.resumed == counts.settled;
}

}  // namespace

void AppSyntheticQA::scheduleStart() {
  const auto& driver = d_.driver;
  if (startScheduled_ || driver.main == nullptr || driver.clock == nullptr) return;
  startScheduled_ = true;
  const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(d_.campaign.startDelaySeconds));
  startTimer_ = driver.clock->scheduleAfter(delay, *driver.main, [this, alive = std::weak_ptr<char>(alive_)] {
    if (!alive.expired()) startTurn();
  });
}

void AppSyntheticQA::startTurn() {
  const auto& driver = d_.driver;
  SyntheticQACampaign& qa = d_.campaign;
  if (finalizing_) return;
  if (!driver.configured || !driver.configured()) return fail("configuration_unavailable");

  const auto now = static_cast<std::uint64_t>(driver.clock->uptime().count());
  const bool first = !fixedSpeechWaitStartedAt_;
  if (first) fixedSpeechWaitStartedAt_ = now;
  const std::uint64_t waited = now >= *fixedSpeechWaitStartedAt_ ? now - *fixedSpeechWaitStartedAt_ : 0;
  const bool ready = driver.fixedSpeechReady() && driver.fixedSpeechPrewarmIdle() && requestsIdle(d_.answerRequests()) &&
                     requestsIdle(d_.phraseRequests());
  if (!ready) {
    if (waited >= kFixedSpeechWaitLimitNanoseconds) {
      fixedSpeechWaitTimer_.cancel();
      fixedSpeechWaitStartedAt_.reset();
      return fail("fixed_speech_cache_unavailable");
    }
    if (first) driver.prewarmAgentEntry();
    if (!fixedSpeechWaitTimer_.isActive()) {
      fixedSpeechWaitTimer_ =
          driver.clock->scheduleAfter(kFixedSpeechRetry, *driver.main, [this, alive = std::weak_ptr<char>(alive_)] {
            if (!alive.expired()) startTurn();
          });
    }
    return;
  }
  fixedSpeechWaitTimer_.cancel();
  fixedSpeechWaitStartedAt_.reset();

  if (!qa.providerBaselineObserved) {
    noteProviderBaseline();
    // A baseline that was not idle is a recorded failure, which completes the observations.
    if (qa.observationsComplete()) return maybeFinish();
  }
  if (driver.ownerRuntimeExists()) {
    return refuseProhibitedEffect("runtimeInitialization", "owner_runtime_was_initialized");
  }
  if (driver.externalVoiceSurfaceStarted()) {
    return refuseProhibitedEffect("externalVoiceQueue", "external_voice_surface_was_started");
  }
  try {
    driver.armCapture(qa.audio, static_cast<int>(qa.chunkMilliseconds), qa.realTimeFactor,
                      [this, alive = std::weak_ptr<char>(alive_), &main = *driver.main](SyntheticCaptureReceipt receipt) {
                        main.post([this, alive, receipt] {
                          if (!alive.expired()) finishAudio(receipt);
                        });
                      });
  } catch (const std::exception&) {
    return fail("audio_boundary_rejected");
  }
  ++qa.fnDownEdges;
  driver.fnDown(driver.fnPermit());
  if (driver.dictationStarted()) {
    campaignTimeout_.cancel();
    campaignTimeout_ =
        driver.clock->scheduleAfter(kCampaignTimeout, *driver.main, [this, alive = std::weak_ptr<char>(alive_)] {
          if (!alive.expired()) fail("campaign_timeout");
        });
    return;
  }
  // The press started nothing: a later capture must not take the fixture.
  if (!driver.engineCapturing()) driver.disarmCapture();
  fail(driver.fnStartRejectionCode());
}

void AppSyntheticQA::finishAudio(SyntheticCaptureReceipt receipt) {
  const auto& driver = d_.driver;
  if (!driver.dictationCapturing()) return fail("capture_generation_changed");
  SyntheticQACampaign& qa = d_.campaign;
  qa.emittedBytes = receipt.deliveredBytes;
  qa.emittedChunks = receipt.deliveredChunks;
  ++qa.fnUpEdges;
  // The end of the synthetic speech, which the reply's first talk is measured from.
  endOfSpeech_ = static_cast<std::uint64_t>(driver.clock->uptime().count());
  driver.fnUp(driver.fnPermit(), *endOfSpeech_, VoiceTurnCommitLane::intent);
}

void AppSyntheticQA::resultSlipVisible(const ResultSlipExplicitVisibilityBoundary& boundary) {
  if (d_.projection.markResultSlipVisible) {
    d_.projection.markResultSlipVisible(boundary.turnID + ":" + std::to_string(boundary.generation) + ":" +
                                        boundary.responseID);
  }
  completeSyntheticQAProjection();
}

}  // namespace roridud
