#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bounded/core/PrivacyPillProjection.hpp"
#include "bounded/pill/BoundedSessionPrivacyPillController.hpp"
#include "response/envelope/model/ResponseMode.hpp"

namespace roridud {

// The one gate the two bounded session kinds pass. A recording and a conversation share the microphone and the
// privacy pill, and only one of them may run: a kind that holds a session, or a start staged or under way, keeps
// the other kind's start out before that kind's bridge is asked (a bridge asked to present a session beside the
// other kind would refuse it and keep that refusal as its poison). The single pill is the gate's: it shows the kind
// that holds it, a projection of the other kind is dropped meanwhile, and its stop reaches that kind's session
// only; a stop for a session that has ended is dropped.
// Threading: main executor.
// Lifetime: built before both kinds, which register their side; `stop` before either goes.
class AppBoundedSessionGate {
 public:
  using Kind = BoundedSessionArbiter::SessionKind;
  using Projection = std::optional<BoundedSessionArbiter::PrivacyPillProjection>;

  struct Side {
    // A session of this kind exists, or a start of it is staged or under way.
    std::function<bool()> holdsSession;
    // The pill's stop for the session it shows: the side checks that the session is still its own.
    std::function<void(const BoundedSessionArbiter::SessionID&)> stop;
  };

  AppBoundedSessionGate(std::function<std::unique_ptr<BoundedSessionPrivacyPillController>()> makePill,
                        std::function<ResponseMode()> responseMode);
  AppBoundedSessionGate(const AppBoundedSessionGate&) = delete;
  AppBoundedSessionGate& operator=(const AppBoundedSessionGate&) = delete;

  void setSide(Kind kind, Side side);

  // Whether a start of `kind` may be staged now: the other kind holds nothing.
  [[nodiscard]] bool admitsStart(Kind kind) const;
  [[nodiscard]] bool holds(Kind kind) const;

  // The pill, made once on the first call (nothing without a maker); absent: none is shown.
  BoundedSessionPrivacyPillController* ensurePill();
  [[nodiscard]] BoundedSessionPrivacyPillController* pill() const { return pill_.get(); }
  // `kind`'s projection: shown while the other kind does not hold the pill.
  void applyPill(Kind kind, const Projection& projection);
  void dismissPill(Kind kind);
  // `kind`'s session `last` showed ended without a stop: the pill says it was stopped, and `why`, unless the other
  // kind holds it. `dismissStopped` takes that down unless a presentation replaced it since.
  void showStopped(Kind kind, const BoundedSessionArbiter::PrivacyPillProjection& last, std::string why);
  void dismissStopped(const BoundedSessionArbiter::SessionID& session);

  // No stop reaches either kind any more, and the pill is gone from the screen.
  void stop();

 private:
  [[nodiscard]] static Kind other(Kind kind) { return kind == Kind::recording ? Kind::conversation : Kind::recording; }
  [[nodiscard]] const Side& side(Kind kind) const { return kind == Kind::recording ? recording_ : conversation_; }
  void routeStop(const BoundedSessionPrivacyPillStopRequest& request);

  std::function<std::unique_ptr<BoundedSessionPrivacyPillController>()> makePill_;
  std::function<ResponseMode()> responseMode_;
  Side recording_;
  Side conversation_;
  std::unique_ptr<BoundedSessionPrivacyPillController> pill_;
  bool pillMade_ = false;
  // The kind whose session the pill shows now.
  std::optional<Kind> shown_;
  std::optional<BoundedSessionArbiter::SessionID> shownSession_;
  // The pill shows `shownSession_` stopped.
  bool stoppedShown_ = false;
  bool stopped_ = false;
};

}  // namespace roridud
