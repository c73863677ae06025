#include "app/AppAudioPolicy.hpp"

#include <utility>

#include "audio/AudioOutputRouteMonitor.hpp"
#include "base/async/Executor.hpp"

namespace roridud {

AppAudioPolicy::AppAudioPolicy(Dependencies dependencies)
    : main_(dependencies.main),
      log_(dependencies.log ? std::move(dependencies.log) : [](std::string_view) {}),
      productEvents_(dependencies.productEvents),
      responseModes_(dependencies.responseModeFile
                         ? std::make_shared<ResponseModeFilePersistence>(*dependencies.responseModeFile)
                         : nullptr) {
  if (dependencies.routeResolver && dependencies.routeListener) {
    routeMonitor_ = AudioOutputRouteMonitor::make(std::move(dependencies.routeResolver),
                                                  std::move(dependencies.routeListener), routeResolution_, main_);
  }
}

AppAudioPolicy::~AppAudioPolicy() {
  weakFactory_.invalidateWeakPtrs();
  stop();
}

void AppAudioPolicy::start() {
  if (!routeMonitor_) {
    // The snapshot then never finds an acceptable route, so nothing is ever spoken.
    log_(kRouteUnwatchedLine);
    tellSpeechOutputAvailability(false);
    markRouteResolved();
    return;
  }
  // The sound server's connection and the first resolution take round trips that a busy or frozen server can
  // stretch to seconds: they run on the resolution queue while the launch goes on. Until the first resolution no
  // route is acceptable, so nothing can be speaking on one when it arrives.
  routeWatched_ = true;
  starting_ = true;
  routeMonitor_->startInBackground(
      [weak = weakFactory_.weakPtr()](AudioOutputRouteSnapshot route) {
        if (AppAudioPolicy* self = weak.get()) self->routeDidChange(route);
      },
      // The first resolution's publication reached main before this: it is already the observed generation.
      [weak = weakFactory_.weakPtr()](std::optional<AudioOutputRouteListenerError> error) {
        AppAudioPolicy* self = weak.get();
        if (self == nullptr) return;
        self->starting_ = false;
        // Stopped meanwhile: there is nothing left to tell.
        if (!self->routeWatched_) return;
        if (error) {
          self->log_(kRouteUnwatchedLine);
          self->tellSpeechOutputAvailability(false);
          self->markRouteResolved();
          return;
        }
        // No server yet (or no device): the watch goes on, and speech starts once one appears.
        const bool available = snapshotOf({}, self->currentRoute()).audioRouteAcceptable;
        if (!available) {
          self->log_(kNoOutputLine);
          self->saidNoOutput_ = true;
        }
        self->tellSpeechOutputAvailability(available);
        self->markRouteResolved();
      });
}

void AppAudioPolicy::whenRouteResolved(std::function<void()> then) {
  if (routeResolved_) {
    then();
    return;
  }
  routeResolvedWaiters_.push_back(std::move(then));
}

void AppAudioPolicy::markRouteResolved() {
  routeResolved_ = true;
  for (auto& waiter : std::exchange(routeResolvedWaiters_, {})) waiter();
}

void AppAudioPolicy::stop() {
  routeResolvedWaiters_.clear();
  if (!std::exchange(routeWatched_, false)) return;
  routeMonitor_->stop();
}

ProductAudioPolicySnapshot AppAudioPolicy::snapshot() const {
  return snapshotOf(responseModes_.snapshot(), routeMonitor_ ? routeMonitor_->snapshot() : AudioOutputRouteSnapshot{});
}

AudioOutputRouteSnapshot AppAudioPolicy::currentRoute() const {
  return routeMonitor_ ? routeMonitor_->snapshot() : AudioOutputRouteSnapshot{};
}

ProductAudioPolicySnapshot AppAudioPolicy::snapshotOf(const ResponseModeSnapshot& mode,
                                                      const AudioOutputRouteSnapshot& route) {
  ProductAudioPolicySnapshot policy;
  policy.generation = mode.generation;
  policy.semanticAllowed = mode.mode == ResponseMode::automatic;
  policy.earconAllowed = mode.mode != ResponseMode::fullySilent;
  policy.audioRouteGeneration = route.generation;
  policy.audioRouteAcceptable = route.generation != 0 && route.acceptable && route.identity.has_value();
  return policy;
}

void AppAudioPolicy::tellSpeechOutputAvailability(bool available) {
  if (toldAvailable_ == available) return;
  toldAvailable_ = available;
  if (onSpeechOutputAvailability) onSpeechOutputAvailability(available);
}

void AppAudioPolicy::routeDidChange(const AudioOutputRouteSnapshot& route) {
  if (route.generation <= lastObservedRouteGeneration_) return;
  lastObservedRouteGeneration_ = route.generation;
  // The first resolution is where the watch begins, not a change.
  if (starting_) return;
  const bool available = snapshotOf({}, route).audioRouteAcceptable;
  if (available && std::exchange(saidNoOutput_, false)) log_(kOutputBackLine);
  tellSpeechOutputAvailability(available);
  // Without an identity the route is already refused by the snapshot; only a device we can name again is new.
  if (!route.identity) return;
  if (productEvents_.loaded()) {
    SignedAppObserverV2Attributes changed;
    changed.reason = "route_change";
    changed.routeDigest = route.identity->digest();
    changed.success = true;
    productEvents_.record(SignedAppObserverV2EventName::audioRouteChanged, std::nullopt, changed);
  }
  if (!stopAllSpeech) return;
  stopAllSpeech([weak = weakFactory_.weakPtr()](AudioPolicyTransitionReceipt receipt) {
    AppAudioPolicy* self = weak.get();
    if (self == nullptr) return;
    if (receipt.kind == AudioPolicyTransitionReceipt::Kind::muted && self->productEvents_.loaded()) {
      SignedAppObserverV2Attributes muted;
      muted.action = "route_change";
      muted.success = true;
      self->productEvents_.record(SignedAppObserverV2EventName::renderMuted, SignedAppObserverV2SourceClass::render,
                                  muted);
    }
    if (receipt.kind != AudioPolicyTransitionReceipt::Kind::unproven) return;
    self->log_("输出路由变化后的物理停音未获证明；保持语音关闭");
  });
}

}  // namespace roridud
