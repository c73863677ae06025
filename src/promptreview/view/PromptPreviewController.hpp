/*
 * Holds one review's state and widgets, and the calls that move it from presentation through
 * decision to handoff. A caller starts with show, which brings the draft, the possible
 * destinations and the Completion. Calls about later results carry a TurnReference, which
 * matchesDraft also takes, and the handoff carries its own authority. The controls tie user
 * actions to a presentation by its generation number, and the widget-free rules for destinations,
 * titles and Send live in PromptReviewRules.
 */
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gateway/PromptDraft.hpp"
#include "gateway/TurnReference.hpp"
#include "island/AgentIslandPromptHandoffAuthority.hpp"
#include "island/view/AgentIslandController.hpp"
#include "promptreview/ContextCapsuleSnapshot.hpp"
#include "promptreview/view/PromptReviewRules.hpp"
#include "promptreview/view/PromptReviewControls.hpp"

class QLabel;
class QScrollArea;

namespace roridud {

// A pointer is all this header needs of the type; code that calls into one of the returned labels
// needs the full definition.
class AgentIslandLabel;

// The one prompt review of the process: shows one Agent Prompt at a time on the Agent Island as an editable text
// with an exact destination, an optional screen-context card and a state line, and reports the user's decision
// at most once per presentation. After Send it turns into the island's handoff until the runtime takes over.
// Main thread only; the deferred handoff check and the freshness timer hold the controller weakly.
class PromptPreviewController final : public QObject {
 public:
  using Completion = std::function<void(const PromptPreviewDecision&)>;
  using Clock = std::function<Date()>;

  struct HandoffIdentity {
    AgentIslandPromptHandoffAuthority authority;
    // Compares the wrapped authority by value. The defaulted operator becomes deleted if
    // AgentIslandPromptHandoffAuthority loses its own equality.
    friend bool operator==(const HandoffIdentity&, const HandoffIdentity&) = default;
  };

  // Builds the scene inside the island's panel and becomes the panel's close watcher.
  explicit PromptPreviewController(AgentIslandController& islandController, Clock now = {});
  ~PromptPreviewController() override;
  // A copy would duplicate the raw widget pointers and the completion, leaving two objects able to
  // report the same decision.
  PromptPreviewController(const PromptPreviewController&) = delete;
  PromptPreviewController& operator=(const PromptPreviewController&) = delete;

  // In PromptReviewRules::destinations the disposition outranks the route: a valid creation
  // request offers just its one new session, even when the route lists three existing ones.
  void show(const PromptDraft& draft, const SessionRoute& route, const VoiceSessionCreationReviewDisposition& disposition,
            const std::optional<ContextCapsuleSnapshot>& contextCapsule, bool cancelOnly, Completion completion);
  // Carries no turn, unlike the two calls after it, so the caller must make it while the draft it
  // means is the current one.
  void noteEnrichmentPending();
  bool applyEnrichedText(const std::string& text, const TurnReference& turn);
  void noteEnrichmentSettled(const TurnReference& turn);
  bool updateContextCapsule(const ContextCapsuleSnapshot& capsule, const TurnReference& turn, Date now);
  void beginHandoff(const AgentIslandPromptHandoffAuthority& authority, const std::string& destination, bool animated);
  void settleHandoffAwaitingRuntime(double timeoutSeconds);
  void dismissSettledHandoff();
  void dismissSuperseded();

  // Observer QA: an editable review with a live decision is on screen.
  [[nodiscard]] bool hasEditableDraftForSignedObserverDriver() const;
  // Synthetic QA: proves a cancel-only review was composited, then cancels it through Cancel.
  using VisibilityCheck = std::function<bool(QWidget& window)>;
  // The delay lets this call return before the callbacks run, so whatever they capture by
  // reference has to outlive the wait.
  void observeAndCancelSyntheticQA(double delaySeconds, VisibilityCheck visibilityCheck,
                                   std::function<void(bool)> observation);

  // State, for the application and tests.
  [[nodiscard]] std::uint64_t presentationGeneration() const { return presentationGeneration_; }
  [[nodiscard]] bool reviewPresented() const { return reviewPresented_; }
  [[nodiscard]] bool reviewCommitting() const { return reviewCommitting_; }
  [[nodiscard]] bool hasCompletion() const { return static_cast<bool>(completion_); }
  // Refers to the live member, so copy the list if it must survive the next presentation.
  [[nodiscard]] const std::vector<PromptReviewDestination>& destinations() const { return destinations_; }
  [[nodiscard]] std::optional<std::size_t> selectedDestinationIndex() const { return selectedDestinationIndex_; }
  [[nodiscard]] bool includeScreenContextSelection() const { return includeScreenContextSelection_; }
  [[nodiscard]] const std::optional<HandoffIdentity>& handoffIdentity() const { return handoffIdentity_; }
  [[nodiscard]] const std::optional<std::string>& learningBaseline() const { return learningBaseline_; }
  // The pointer doubles as the flag, so dropping the timer has to null contextFreshnessTimer_ as
  // well, or this keeps answering true.
  [[nodiscard]] bool hasFreshnessTimer() const { return contextFreshnessTimer_ != nullptr; }

  // The scene.
  [[nodiscard]] PromptReviewIslandRoot* reviewRoot() const { return reviewRoot_; }
  [[nodiscard]] PromptReviewEditor* editor() const { return editor_; }
  [[nodiscard]] PromptReviewPopUpButton* sessionPopup() const { return sessionPopup_; }
  [[nodiscard]] PromptReviewActionButton* sendButton() const { return sendButton_; }
  [[nodiscard]] PromptReviewActionButton* rawButton() const { return rawButton_; }
  [[nodiscard]] PromptReviewActionButton* cancelButton() const { return cancelButton_; }
  [[nodiscard]] PromptReviewCheckBox* contextToggle() const { return contextToggle_; }
  [[nodiscard]] QWidget* contextCard() const { return contextCard_; }
  [[nodiscard]] QWidget* editorCard() const { return editorCard_; }
  [[nodiscard]] AgentIslandLabel* riskLabel() const { return riskLabel_; }
  [[nodiscard]] AgentIslandLabel* enrichLabel() const { return enrichLabel_; }
  [[nodiscard]] AgentIslandLabel* contextSourceLabel() const { return contextSourceLabel_; }
  [[nodiscard]] AgentIslandLabel* contextMetadataLabel() const { return contextMetadataLabel_; }
  [[nodiscard]] AgentIslandLabel* contextDestinationLabel() const { return contextDestinationLabel_; }
  [[nodiscard]] QWidget* window() const;

 protected:
  // Qt stops the event from reaching the watched object when this returns true; false lets it
  // through.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildScene();
  void layoutReviewScene();
  // An absent generation refuses every action, because the gate's accepts() needs both numbers.
  // With 5 bound, a press that began under 4 is refused too.
  void bindPresentationActions(std::optional<std::uint64_t> generation);
  void renderContextCapsule(const std::optional<ContextCapsuleSnapshot>& capsule, Date now, bool preserveSelection);
  void refreshSendAvailability(Date now);
  [[nodiscard]] bool contextAllowsSend(Date now) const;
  // Expiry arrives without any user event, so Send needs a timed recheck. An included ready
  // capsule expiring at 12:00:30 passes the rule at 12:00:29 and fails it at exactly 12:00:30.
  void scheduleContextFreshnessRefresh(const ContextCapsuleSnapshot& capsule, Date now);
  void dropFreshnessTimer();
  void restyleSend(bool enabled);
  void showRiskLine(const QString& text, const QString& tooltip, const QColor& colour);
  [[nodiscard]] std::string editorText() const;
  void setEditorText(const std::string& text);
  [[nodiscard]] bool matchesDraft(const TurnReference& turn) const;
  // Points at a destination instead of copying it, so do not keep the result while destinations_
  // changes. PromptReviewRules::sendTitle accepts null and then reads "Send to Agent".
  [[nodiscard]] const PromptReviewDestination* selectedDestination() const;

  void selectionChanged(int index);
  void contextToggleChanged();
  void useRaw();
  void send();
  void cancel();
  void textDidChange();

  // Held by reference and not owned: the island controller must outlive this object.
  AgentIslandController& islandController_;
  Clock now_;

  std::vector<PromptReviewDestination> destinations_;
  // An index into destinations_, so the two must change together. Absent differs from 0, which is
  // a real choice.
  std::optional<std::size_t> selectedDestinationIndex_;
  VoiceSessionCreationReviewDisposition creationDisposition_ = VoiceSessionCreationReviewDisposition::notRequested();
  std::optional<PromptDraft> draft_;
  std::optional<ContextCapsuleSnapshot> contextCapsule_;
  // Kept apart from the choice itself, since a false that the user picked and a false nobody
  // touched look the same in includeScreenContextSelection_.
  bool contextSelectionTouched_ = false;
  bool includeScreenContextSelection_ = false;
  QTimer* contextFreshnessTimer_ = nullptr;
  // Emptiness is what hasCompletion tests. Moving from a std::function leaves its state
  // unspecified, so clear it explicitly.
  Completion completion_;
  bool cancelOnlyPresentation_ = false;
  bool reviewPresented_ = false;
  bool reviewCommitting_ = false;
  // The gates compare this for equality only, so a reused number would let an action from an
  // earlier presentation through.
  std::uint64_t presentationGeneration_ = 0;
  std::optional<HandoffIdentity> handoffIdentity_;
  std::optional<std::string> enrichBaseline_;
  std::optional<std::string> learningBaseline_;
  // QPlainTextEdit emits textChanged for programmatic changes as well as typing; this flag is
  // there to tell the two apart.
  bool settingEditorText_ = false;

  // Becomes null by itself when Qt destroys the root, whereas the raw widget pointers below would
  // dangle once their widgets are deleted.
  QPointer<PromptReviewIslandRoot> reviewRoot_;
  PromptReviewEditor* editor_ = nullptr;
  QScrollArea* editorScroll_ = nullptr;
  QWidget* editorCard_ = nullptr;
  AgentIslandActivityGlyphView* reviewGlyph_ = nullptr;
  AgentIslandLabel* reviewTitle_ = nullptr;
  AgentIslandLabel* riskLabel_ = nullptr;
  AgentIslandLabel* enrichLabel_ = nullptr;
  PromptReviewPopUpButton* sessionPopup_ = nullptr;
  PromptReviewActionButton* sendButton_ = nullptr;
  PromptReviewActionButton* rawButton_ = nullptr;
  PromptReviewActionButton* cancelButton_ = nullptr;
  QWidget* contextCard_ = nullptr;
  PromptReviewCheckBox* contextToggle_ = nullptr;
  AgentIslandLabel* contextSourceLabel_ = nullptr;
  AgentIslandLabel* contextMetadataLabel_ = nullptr;
  AgentIslandLabel* contextDestinationLabel_ = nullptr;
  QPointer<QWidget> panel_;
};

}  // namespace roridud
