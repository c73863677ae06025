/*
 * Decides which bounded session kind may start and whose state the shared pill displays. Holds are
 * not stored here: each check asks the callbacks given to `setSide`, so the answer is always
 * current. `applyPill` and `showStopped` record the kind and session on display, and `routeStop`
 * and `dismissStopped` act only when their request matches that record. Nothing is displayed until
 * `ensurePill` has made the pill, and `stop` is final.
 */
#include "app/AppBoundedSessionGate.hpp"

#include <utility>

namespace roridud {

AppBoundedSessionGate::AppBoundedSessionGate(
    std::function<std::unique_ptr<BoundedSessionPrivacyPillController>()> makePill,
    std::function<ResponseMode()> responseMode)
    : makePill_(std::move(makePill)), responseMode_(std::move(responseMode)) {}

void AppBoundedSessionGate::setSide(Kind kind, Side side) {
  (kind == Kind::recording ? recording_ : conversation_) = std::move(side);
}

// A side not yet registered counts as holding nothing, so the other kind is admitted until
// `setSide` has run.
bool AppBoundedSessionGate::holds(Kind kind) const {
  const Side& asked = side(kind);
  return asked.holdsSession && asked.holdsSession();
}

bool AppBoundedSessionGate::admitsStart(Kind kind) const { return !stopped_ && !holds(other(kind)); }

BoundedSessionPrivacyPillController* AppBoundedSessionGate::ensurePill() {
  if (pillMade_ || stopped_) return pill_.get();
  // Set before the maker runs, so a maker that returns null is not asked again.
  pillMade_ = true;
  if (makePill_) pill_ = makePill_();
  if (pill_) {
    pill_->onStop = [this](const BoundedSessionPrivacyPillStopRequest& request) { routeStop(request); };
  }
  return pill_.get();
}

// An empty projection never clears the other kind's pill; a real one replaces it once that kind
// holds nothing, for example over a recording's leftover stopped notice.
void AppBoundedSessionGate::applyPill(Kind kind, const Projection& projection) {
  if (stopped_ || !pill_) return;
  // The other kind's session is on the pill: this kind has nothing to say there.
  if (shown_ && *shown_ != kind && (!projection || holds(*shown_))) return;
  stoppedShown_ = false;
  if (projection) {
    shown_ = kind;
    shownSession_ = projection->sessionID;
  } else {
    shown_.reset();
    shownSession_.reset();
  }
  pill_->apply(projection, responseMode_ ? responseMode_() : ResponseMode::automatic);
}

void AppBoundedSessionGate::dismissPill(Kind kind) {
  if (stopped_ || !pill_ || (shown_ && *shown_ != kind)) return;
  shown_.reset();
  shownSession_.reset();
  stoppedShown_ = false;
  pill_->dismiss();
}

void AppBoundedSessionGate::showStopped(Kind kind, const BoundedSessionArbiter::PrivacyPillProjection& last,
                                        std::string why) {
  if (stopped_ || !pill_ || (shown_ && *shown_ != kind && holds(*shown_))) return;
  shown_ = kind;
  shownSession_ = last.sessionID;
  stoppedShown_ = true;
  pill_->showStopped(last, responseMode_ ? responseMode_() : ResponseMode::automatic, std::move(why));
}

void AppBoundedSessionGate::dismissStopped(const BoundedSessionArbiter::SessionID& session) {
  // `applyPill` clears `stoppedShown_`, so a late call cannot take down a newer live presentation,
  // even of the same session.
  if (stopped_ || !pill_ || !stoppedShown_ || shownSession_ != session) return;
  dismissPill(*shown_);
}

void AppBoundedSessionGate::routeStop(const BoundedSessionPrivacyPillStopRequest& request) {
  if (stopped_ || !shown_ || request.kind != *shown_ || shownSession_ != request.sessionID) return;
  if (const Side& owner = side(request.kind); owner.stop) owner.stop(request.sessionID);
}

void AppBoundedSessionGate::stop() {
  if (stopped_) return;
  stopped_ = true;
  recording_ = {};
  conversation_ = {};
  if (pill_) {
    pill_->onStop = nullptr;
    pill_->dismiss();
  }
}

}  // namespace roridud
