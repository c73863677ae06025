#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/Uuid.hpp"
#include "bounded/pill/BoundedSessionPrivacyPillModel.hpp"

class QWidget;

namespace roridud {

struct BoundedSessionPrivacyPillStopRequest {
  enum class Source { visibleButton, keyboardShortcut };
  BoundedSessionArbiter::SessionID sessionID;
  BoundedSessionArbiter::SessionKind kind = BoundedSessionArbiter::SessionKind::conversation;
  Source source = Source::visibleButton;
  friend bool operator==(const BoundedSessionPrivacyPillStopRequest&,
                         const BoundedSessionPrivacyPillStopRequest&) = default;
};

// The always-visible pill of a running bounded session: a frameless window that stays above the others on every
// workspace and never takes the keyboard, near the bottom of the screen, showing the session's kind, status and
// privacy facts with a stop button; Alt+Super+period (grabbed on the X display while the pill is up) stops too.
// One stop per presentation reaches `onStop`: a presentation lasts while projections keep the same session and
// kind; a stop that comes again, while the session ends, while the stop is hidden, or from a button of an earlier
// presentation is ignored.
// Threading: the Qt main thread only. The chord arrives on the grab's thread and is handed to the main thread;
// a chord that arrives after the controller is gone is dropped.
class BoundedSessionPrivacyPillController {
 public:
  using Source = BoundedSessionPrivacyPillStopRequest::Source;
  // The visible area of the target screen in Qt's coordinates (origin at the top left); absent without a screen.
  using ScreenProvider = std::function<std::optional<privacy_pill::Rect>()>;

  // Without a provider, the primary screen's available geometry.
  explicit BoundedSessionPrivacyPillController(ScreenProvider targetScreenProvider = {}, bool ordersFront = true,
                                               bool installsKeyboardMonitors = true);
  ~BoundedSessionPrivacyPillController();
  BoundedSessionPrivacyPillController(const BoundedSessionPrivacyPillController&) = delete;
  BoundedSessionPrivacyPillController& operator=(const BoundedSessionPrivacyPillController&) = delete;

  // Shows or updates the pill; absent dismisses it.
  void apply(const std::optional<BoundedSessionArbiter::PrivacyPillProjection>& projection, ResponseMode responseMode);
  // Hides the pill and lets go of the chord; the window is kept for the next presentation.
  void dismiss();
  // The session `last` showed ended without a stop: the pill stays, as its own presentation, with the microphone
  // off, no stop and no chord, its status "Stopped · " and `why`, until the next projection or `dismiss`.
  void showStopped(BoundedSessionArbiter::PrivacyPillProjection last, ResponseMode responseMode, std::string why);

  std::function<void(const BoundedSessionPrivacyPillStopRequest&)> onStop;

  // A stop from the given source, for the presentation `expectedPresentationID` names (any presentation when
  // absent); ignored unless every rule above lets it through.
  void requestStop(Source source, std::optional<Uuid> expectedPresentationID = std::nullopt);

  // What the pill shows now, for the application's own checks and its tests.
  [[nodiscard]] std::optional<Uuid> presentationID() const;
  [[nodiscard]] std::optional<privacy_pill::RenderSnapshot> currentSnapshot() const;
  [[nodiscard]] QWidget* panel() const;
  // The stop chord is grabbed: made off the main thread, the grab is held a moment after the pill is shown.
  [[nodiscard]] bool chordGrabbed() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace roridud
