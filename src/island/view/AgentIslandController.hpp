#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>

class QScreen;

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/Date.hpp"
#include "island/AgentIslandAction.hpp"
#include "island/AgentIslandGeometry.hpp"
#include "island/AgentIslandModel.hpp"
#include "island/AgentIslandPromptHandoffAuthority.hpp"
#include "island/view/AgentIslandContentView.hpp"
#include "island/view/AgentIslandControls.hpp"
#include "platform/DesktopAccessibilitySettings.hpp"
#include "runtime/output/RuntimeOutput.hpp"

class QPropertyAnimation;

namespace roridud {

// One screen as the island places itself on it: Qt's global, top-left geometry.
struct AgentIslandScreen {
  // The output's name; absent when the window system gives none.
  std::optional<std::string> name;
  QRect geometry;
  double backingScaleFactor = 1;

  friend bool operator==(const AgentIslandScreen&, const AgentIslandScreen&) = default;
};

// Another application's top-level window that had keyboard focus before the island took it.
struct AgentIslandFocusTarget {
  std::uint32_t window = 0;
  // 0 when the window does not say which process owns it.
  std::int64_t processID = 0;

  friend bool operator==(const AgentIslandFocusTarget&, const AgentIslandFocusTarget&) = default;
};

// Puts the Agent Island on screen: feeds runtime outputs to the island model and renders the model's presentation
// into one panel at the top of a screen, with its timers, its display tracking and its keyboard focus lease.
// Main thread only; timers, animations and content callbacks come back through queued calls that hold the
// controller weakly.
class AgentIslandController final : public QObject {
 public:
  using AccessibilityOptions = DesktopAccessibilityOptions;

  struct DisplaySignature {
    std::optional<std::string> displayName;
    QRect frame;
    double topAttachmentInset = 0;
    double compositorTopBleed = 0;
    double backingScaleFactor = 1;

    friend bool operator==(const DisplaySignature&, const DisplaySignature&) = default;
  };

  struct Providers {
    std::function<Date()> now;
    // When set, its answer is the screen, even none.
    std::function<std::optional<AgentIslandScreen>()> targetScreenProvider;
    std::function<double(const AgentIslandScreen&)> topAttachmentInsetProvider;
    std::function<double(const AgentIslandScreen&)> compositorTopBleedProvider;
    std::function<AccessibilityOptions()> accessibilityOptionsProvider;
    std::function<std::optional<AgentIslandFocusTarget>()> frontmostApplicationProvider;
    std::function<void(const AgentIslandFocusTarget&)> applicationActivator;
    std::function<bool(const QWidget&)> focusOwnershipProvider;
    bool windowServerPresentationEnabled = true;
  };

  // The prompt review's overlay: while one is up it keeps the panel, and the model's presentations are only
  // stored. Laid out and shown by the prompt review's own controller code.
  struct PromptOverlay {
    enum class Kind { review, handoff };
    Kind kind = Kind::review;
    // The review's surface; a handoff is shown compact.
    AgentIslandGeometry::Surface surface = AgentIslandGeometry::Surface::review;
    // For a handoff: whether an output the model applied ends it.
    std::function<bool(const RuntimeOutput&)> accepts;
  };

  explicit AgentIslandController(AgentIslandModel model);
  AgentIslandController(AgentIslandModel model, Providers providers);
  ~AgentIslandController() override;
  AgentIslandController(const AgentIslandController&) = delete;
  AgentIslandController& operator=(const AgentIslandController&) = delete;

  std::function<void(const AgentIslandAction&)> onAction;
  std::function<bool(const PendingInteractionAuthority&)> interactionActionability;
  // Tells the window system how to keep the panel (on every workspace, above other windows, out of task bars and
  // pagers), each time before the panel is mapped.
  std::function<void(std::uintptr_t window)> declarePanelWindow;

  AgentIslandConsumeResult consume(const RuntimeOutput& output, bool animated);
  void apply(const AgentIslandPresentation& presentation, bool animated);
  void invalidate();
  // Rebuilds the content only when the shown interaction's actionability changed.
  void refreshInteractionActionability();

  // Whether a question or approval can be answered right on the island.
  [[nodiscard]] static bool canRenderInlineInteraction(const std::optional<ProviderInteractionSchema>& schema);
  // Whether `text` laid out in the fixed-width font fits `width` by `height` in at most `lines` lines.
  using TextFit = std::function<bool(const std::string& text, double width, double height, int lines,
                                     double pointSize, QFont::Weight weight)>;
  [[nodiscard]] static bool canRenderInlineInteraction(const std::optional<ProviderInteractionSchema>& schema,
                                                       const TextFit& fits);
  [[nodiscard]] static bool textFits(const std::string& text, double width, double height, int lines,
                                     double pointSize, QFont::Weight weight);

  [[nodiscard]] static std::optional<AgentIslandGeometry::Surface> surface(AgentIslandStateKind state);
  [[nodiscard]] static double defaultCompositorTopBleed(const AgentIslandScreen& screen);

  [[nodiscard]] const AgentIslandModel& model() const { return model_; }
  [[nodiscard]] const AgentIslandPresentation& presentation() const { return presentation_; }
  [[nodiscard]] AgentIslandPanel* panel() const { return panel_; }
  [[nodiscard]] AgentIslandContentView* content() const { return content_; }
  [[nodiscard]] std::optional<AgentIslandGeometry::Surface> lastRenderedSurface() const { return lastRenderedSurface_; }
  [[nodiscard]] const std::unordered_map<PendingInteractionAuthority, std::string>& answerDrafts() const {
    return answerDrafts_;
  }
  std::unordered_set<PendingInteractionAuthority>& disabledInteractions() { return disabledInteractions_; }
  [[nodiscard]] bool invalidated() const { return invalidated_; }
  [[nodiscard]] std::uint64_t frameAnimationGeneration() const { return frameAnimationGeneration_; }
  [[nodiscard]] const std::optional<AgentIslandFocusTarget>& focusLease() const { return previousFrontmostApplication_; }

  // Puts up (or replaces) the overlay with its root view and the view that takes focus in it, and holds the
  // presentation clock while it is up. The caller lays the view out in the panel.
  void setPromptOverlay(PromptOverlay overlay, QWidget* content, QWidget* responder);
  // Takes the overlay down and lets the clock run again; the caller renders what comes next.
  void clearPromptOverlay();
  [[nodiscard]] const std::optional<PromptOverlay>& promptOverlay() const { return promptOverlay_; }
  [[nodiscard]] QWidget* promptOverlayContent() const { return promptOverlayContent_; }
  [[nodiscard]] double currentTopAttachmentInset() const { return currentTopAttachmentInset_; }

  // The prompt review over the island and its handoff after Send (AgentIslandPromptOverlay.cpp).
  void presentPromptReview(QWidget* root, AgentIslandGeometry::Surface surface, QWidget* preferredResponder,
                           bool animated);
  void updatePromptReviewSurface(AgentIslandGeometry::Surface surface, bool animated);
  void beginPromptReviewHandoff(const AgentIslandPromptHandoffAuthority& authority, const std::string& destination,
                                bool animated);
  void dismissPromptHandoffIfPending(const AgentIslandPromptHandoffAuthority& authority, bool animated);
  void dismissPromptReview(bool animated);
  bool focusPromptReview(QWidget* view);
  // The panel a review is built in, created when needed.
  AgentIslandPanel& promptReviewPanel() { return ensurePanel(); }
  std::function<void()> onPromptReviewVisible;

  // Moves keyboard focus to the shown question's or approval's preferred control; whether focus arrived.
  bool focusInteractionControls();
  // Shift+Super+I, whatever Caps Lock and Num Lock say.
  [[nodiscard]] static bool isFocusShortcut(int key, Qt::KeyboardModifiers modifiers);

  // Focus lease. A window manager grants focus some time after it is asked; until it does, or for at most
  // `focusGrantBound` seconds, the request counts as held, so that neither a display check nor a rebuild drops
  // the lease meanwhile and ending focus still gives it back.
  static constexpr double focusGrantBound = 5;
  void beginTextFocus();
  void endTextFocus(bool restore);

  // Desktop changes Qt does not report, handed in by whoever watches the window system.
  void activeSpaceDidChange();
  void activeApplicationDidChange();
  void accessibilityDisplayOptionsDidChange();

 protected:
  // The shortcut inside this application: a match is swallowed and focuses the island.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  AgentIslandPanel& ensurePanel();
  void hide(bool animated);
  void replaceContent(const AgentIslandPresentation& presentation);
  void handle(const AgentIslandIntent& intent);
  void releaseFocusIfHeld();
  void orderFront();
  void orderOut();
  [[nodiscard]] bool actionability(const AgentIslandPresentation& presentation) const;
  [[nodiscard]] bool panelOwnsFocus() const;
  // The panel owns focus, or asked the window manager for it moments ago and the grant has not come yet.
  [[nodiscard]] bool holdsFocus();
  [[nodiscard]] AccessibilityOptions accessibilityOptions() const;
  [[nodiscard]] std::optional<AgentIslandScreen> targetScreen() const;
  [[nodiscard]] Date presentationClock() const;
  // The frame for `surface` on `screen` in Qt coordinates, with the inset and bleed stored; empty when none fits.
  [[nodiscard]] QRect layoutFrame(AgentIslandGeometry::Surface surface, const AgentIslandScreen& screen);
  [[nodiscard]] DisplaySignature displaySignature(const AgentIslandScreen& screen) const;
  void updateTimers();
  void advanceDwellClock();
  void pollTargetDisplay();
  void revokeFocusLeaseIfLost();
  void observeDisplayChanges();
  void observeScreen(QScreen* screen);
  void relocateWithoutAnimation(bool forceContentRebuild);
  [[nodiscard]] std::optional<AgentIslandGeometry::Surface> requestedSurface() const;
  void advanceWorkPhase();
  void beginPromptOverlayClockPause();
  void endPromptOverlayClockPause();
  void installPromptOverlayView();
  void renderPromptOverlay(QWidget* view, AgentIslandGeometry::Surface surface, bool animated);
  // The panel's move to `frame` on the island's spatial curve, over `duration` seconds; not started yet. It is the
  // running frame animation from now on.
  QPropertyAnimation* frameAnimation(AgentIslandPanel& panel, const QRect& frame, double duration);
  // A newer frame for the panel: the running move stops where it is, so that it never overwrites what comes
  // next, and its completion belongs to an older generation. Returns the new generation.
  std::uint64_t beginFrameChange();
  // Fades the panel to `opacity` over 100 ms, replacing a running fade; started.
  QPropertyAnimation* fadePanel(AgentIslandPanel& panel, double opacity);
  // Stops a running fade and sets `opacity` at once.
  void setPanelOpacity(AgentIslandPanel& panel, double opacity);
  void post(std::function<void(AgentIslandController&)> task);

  AgentIslandModel model_;
  Providers providers_;
  QPointer<AgentIslandPanel> panel_;
  QPointer<AgentIslandContentView> content_;
  AgentIslandPresentation presentation_ = AgentIslandPresentation::hidden();
  QTimer* workTimer_ = nullptr;
  QTimer* dwellTimer_ = nullptr;
  double workPhase_ = 0;
  std::optional<AgentIslandFocusTarget> previousFrontmostApplication_;
  // A focus request the window manager has not been seen to grant: until `deadline` it counts as held. Qt
  // reports a focus-out some time after the window manager moved focus away, so right after a lease was given back
  // Qt may still call the panel active while the desktop's active window is another application's; such ownership
  // (`staleOwnership`) proves no grant until Qt has been seen to lose it.
  struct FocusGrantWait {
    Date deadline;
    bool staleOwnership = false;
  };
  std::optional<FocusGrantWait> focusGrant_;
  std::unordered_map<PendingInteractionAuthority, std::string> answerDrafts_;
  std::unordered_set<PendingInteractionAuthority> disabledInteractions_;
  std::optional<bool> renderedInteractionActionability_;
  // The schema last measured for inline display, and whether it fits.
  mutable std::optional<std::pair<std::optional<ProviderInteractionSchema>, bool>> inlineFit_;
  double currentTopAttachmentInset_ = 0;
  std::optional<DisplaySignature> lastDisplaySignature_;
  int overviewOffset_ = 0;
  bool wantsVisible_ = false;
  bool isReplacingContent_ = false;
  bool invalidated_ = false;
  std::uint64_t frameAnimationGeneration_ = 0;
  QPointer<QPropertyAnimation> runningFrameAnimation_;
  QPointer<QPropertyAnimation> runningFade_;
  double presentationClockOffset_ = 0;
  std::optional<Date> promptOverlayPauseStartedAt_;
  std::optional<PromptOverlay> promptOverlay_;
  QPointer<QWidget> promptOverlayContent_;
  QPointer<QWidget> promptReviewResponder_;
  std::optional<AgentIslandPromptHandoffAuthority> promptHandoffAuthority_;
  std::optional<AgentIslandGeometry::Surface> lastRenderedSurface_;
  std::vector<QMetaObject::Connection> observers_;
};

}  // namespace roridud
