/*
 * Runs one prompt review at a time inside the island panel. Showing a draft stores its completion
 * callback and binds the controls to a fresh generation number, so that clicks left over from an
 * earlier review can be refused. Send and cancel take the callback out of its field before calling
 * it, which keeps a decision from being delivered twice. After a send the review stays up in a
 * committing state until a handoff settles it or it is dismissed. Enrichment and screen-context
 * updates arrive while the user edits and are dropped once the turn differs or the decision is
 * made.
 */
#include "promptreview/view/PromptPreviewController.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/Text.hpp"
#include "foundation/Log.hpp"
#include "island/view/AgentIslandContentView.hpp"
#include "island/view/AgentIslandTheme.hpp"
#include "island/view/ScrollAreaAccessibility.hpp"
#include "promptreview/view/PromptReviewWindowVisibility.hpp"

namespace roridud {

namespace {

using Surface = AgentIslandGeometry::Surface;

// ReviewCard sets this dynamic property and the accessibility factory below reads it, so the
// factory can recognise a card without knowing its class.
constexpr char kGroupProperty[] = "roridudAccessibleGroup";

// Reports marked widgets as groupings to assistive tools. Returning null for other objects lets Qt
// go on to the next installed factory, so their normal interfaces are untouched.
QAccessibleInterface* reviewGroupAccessibleFactory(const QString&, QObject* object) {
  if (object != nullptr && object->isWidgetType() && object->property(kGroupProperty).toBool()) {
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Grouping);
  }
  return nullptr;
}

// Fractional seconds since the Unix epoch. It is the clock used when the constructor is given an
// empty one; a caller can pass its own to control expiry checks.
Date wallClock() {
  return Date::fromUnixSeconds(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// The accessibility identifier: the object's name, and its accessible description, since this Qt publishes no
// AT-SPI identifier of its own.
void identify(QWidget* widget, const char* identifier) {
  widget->setObjectName(QString::fromLatin1(identifier));
  widget->setAccessibleDescription(QString::fromLatin1(identifier));
}

// HexArgb puts the alpha first, as #AARRGGBB, which Qt style sheets accept. The editor's selection
// colour, with alpha 107, therefore starts with #6b and stays translucent.
QString colourCss(const QColor& colour) { return colour.name(QColor::HexArgb); }

// A plain view with the card style: rounded, 1-point divider border.
class ReviewCard final : public QWidget {
 public:
  ReviewCard(QWidget* parent, const QColor& fill) : QWidget(parent) {
    // A plain QWidget subclass does not paint a style sheet background or border by itself; this
    // attribute makes Qt draw them.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("ReviewCard, QWidget#%1 { background-color: %2; border: 1px solid %3; border-radius: 7px; }")
                      .arg(QStringLiteral("card"), colourCss(fill), colourCss(AgentIslandTheme::divider())));
    setProperty(kGroupProperty, true);
  }
};

// Gives the three action buttons their font and first colours. For Send, restyleSend later
// replaces the whole sheet, so what lasts from here on that button is the font.
void styleReviewButton(QAbstractButton* button, bool accent) {
  button->setFont(agentIslandFont(9, QFont::Medium));
  const QColor background = accent ? AgentIslandTheme::activeBlue() : AgentIslandTheme::elevatedRow();
  const QColor foreground = accent ? AgentIslandTheme::silhouette() : AgentIslandTheme::secondaryText();
  button->setStyleSheet(QStringLiteral("QPushButton { border: none; border-radius: 6px; background-color: %1; color: %2; }"
                                       "QPushButton:focus { border: 1px solid %3; }")
                            .arg(colourCss(background), colourCss(foreground), colourCss(AgentIslandTheme::activeBlue())));
}

bool startsWith(const QString& text, const char* prefix) { return text.startsWith(QLatin1String(prefix)); }

}  // namespace

PromptPreviewController::PromptPreviewController(AgentIslandController& islandController, Clock now)
    : islandController_(islandController), now_(now ? std::move(now) : Clock(wallClock)) {
  // The factory list is global to the process, so the static initialiser installs this factory
  // once however many controllers are made.
  static const bool factoryInstalled = [] {
    QAccessible::installFactory(reviewGroupAccessibleFactory);
    return true;
  }();
  (void)factoryInstalled;
  installScrollAreaAccessibility();
  AgentIslandPanel& panel = islandController_.promptReviewPanel();
  panel_ = &panel;
  // The filter is how a close request on the panel reaches eventFilter, which turns it into a
  // cancelled decision.
  panel.installEventFilter(this);
  buildScene();
}

// Removes the filter before the teardown so panel events no longer reach this object. A completion
// that is still waiting is not called from here.
PromptPreviewController::~PromptPreviewController() {
  if (panel_) panel_->removeEventFilter(this);
  dropFreshnessTimer();
  // The overlay is dismissed when it is showing this controller's scene; another controller's
  // review is left alone. This has to come before the root is deleted, while the pointer
  // comparison still means something.
  if (islandController_.promptOverlayContent() == reviewRoot_.data()) islandController_.dismissPromptReview(false);
  delete reviewRoot_.data();
}

QWidget* PromptPreviewController::window() const { return panel_.data(); }

// --- Scene ---------------------------------------------------------------------------------------------------

void PromptPreviewController::buildScene() {
  // The scene is built once and reused by later reviews. It starts hidden, with Send disabled and
  // no generation bound, and show() fills it in.
  reviewRoot_ = new PromptReviewIslandRoot(panel_);
  reviewRoot_->hide();
  PromptReviewIslandRoot* root = reviewRoot_;

  reviewGlyph_ = new AgentIslandActivityGlyphView(root);
  reviewGlyph_->tone = AgentIslandActivityGlyphView::Tone::confirming;
  identify(reviewGlyph_, "roridud.prompt-preview.glyph");

  reviewTitle_ = new AgentIslandLabel(QStringLiteral("REVIEW PROMPT"), agentIslandFont(11, QFont::Medium),
                                      AgentIslandTheme::primaryText(), root);
  identify(reviewTitle_, "roridud.prompt-preview.title");

  sessionPopup_ = new PromptReviewPopUpButton(root);
  identify(sessionPopup_, "roridud.prompt-preview.session");
  sessionPopup_->setFont(agentIslandFont(9, QFont::Medium));
  sessionPopup_->setAccessibleName(QStringLiteral("Exact agent destination"));
  sessionPopup_->setStyleSheet(QStringLiteral("QComboBox { border: none; border-radius: 6px; background-color: %1; color: %2; }")
                                   .arg(colourCss(AgentIslandTheme::elevatedRow()),
                                        colourCss(AgentIslandTheme::secondaryText())));
  // The widgets' plain callbacks are not Qt connections, so Qt does not drop them when the
  // controller goes away. The weak pointer turns such a late call into nothing. The connect()
  // calls below name this object as context and are cut automatically.
  QPointer<PromptPreviewController> weak(this);
  sessionPopup_->onRequestFocus = [weak] {
    if (weak) weak->islandController_.focusPromptReview(weak->sessionPopup_);
  };
  sessionPopup_->onChosen = [weak](int index) {
    if (weak) weak->selectionChanged(index);
  };

  riskLabel_ = new AgentIslandLabel(QString(), agentIslandFont(9, QFont::Medium), AgentIslandTheme::questionCyan(), root);
  identify(riskLabel_, "roridud.prompt-preview.guard");
  enrichLabel_ = new AgentIslandLabel(QString(), agentIslandFont(9, QFont::Medium), AgentIslandTheme::tertiaryText(), root);
  identify(enrichLabel_, "roridud.prompt-preview.enrich");
  enrichLabel_->hide();

  editorCard_ = new ReviewCard(root, AgentIslandTheme::elevatedRow());
  identify(editorCard_, "roridud.prompt-preview.editor-card");
  editorScroll_ = new QScrollArea(editorCard_);
  identify(editorScroll_, "roridud.prompt-preview.editor-scroll");
  editorScroll_->setFrameShape(QFrame::NoFrame);
  editorScroll_->setWidgetResizable(true);
  editorScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  editorScroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  editor_ = new PromptReviewEditor();
  identify(editor_, "roridud.prompt-preview.editor");
  editor_->setAccessibleName(QStringLiteral("Agent prompt"));
  editor_->setFont(agentIslandFont(10.5, QFont::Normal));
  editor_->setFrameShape(QFrame::NoFrame);
  editor_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  editor_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  editor_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; color: %1; padding: 7px 8px; "
                                        "selection-background-color: %2; selection-color: %1; }")
                             .arg(colourCss(AgentIslandTheme::primaryText()),
                                  colourCss(QColor(AgentIslandTheme::activeBlue().red(),
                                                   AgentIslandTheme::activeBlue().green(),
                                                   AgentIslandTheme::activeBlue().blue(), 107))));
  // setWidget hands ownership of the editor to the scroll area, which is why the editor was
  // created without a parent.
  editorScroll_->setWidget(editor_);
  editor_->onRequestFocus = [weak] {
    if (weak) weak->islandController_.focusPromptReview(weak->editor_);
  };
  // Goes through the Send button instead of calling send() directly, so a disabled button stops
  // the shortcut as well. Returns true once the click was made and false when there was nothing to
  // click.
  editor_->onSendKeyEquivalent = [weak] {
    if (!weak || !weak->sendButton_->isEnabled()) return false;
    weak->sendButton_->performClick();
    return true;
  };
  QObject::connect(editor_, &QPlainTextEdit::textChanged, this, [this] { textDidChange(); });

  contextCard_ = new ReviewCard(root, AgentIslandTheme::interactionRow());
  identify(contextCard_, "roridud.prompt-preview.context-card");
  contextCard_->hide();
  contextToggle_ = new PromptReviewCheckBox(QStringLiteral("Screen Context"), contextCard_);
  contextToggle_->setFont(agentIslandFont(9, QFont::Medium));
  contextToggle_->setStyleSheet(QStringLiteral("QCheckBox { color: %1; }").arg(colourCss(AgentIslandTheme::secondaryText())));
  identify(contextToggle_, "roridud.prompt-preview.context-toggle");
  contextToggle_->setToolTip(QStringLiteral(
      "Optional exact-window context; sent as untrusted data only after a fresh send-boundary check"));
  // clicked fires for user activation and not for setChecked(), so the changes
  // renderContextCapsule makes to the box do not count as the user's choice.
  QObject::connect(contextToggle_, &QAbstractButton::clicked, this, [this] { contextToggleChanged(); });
  contextSourceLabel_ = new AgentIslandLabel(QString(), agentIslandFont(9, QFont::Medium), AgentIslandTheme::secondaryText(),
                                             contextCard_);
  identify(contextSourceLabel_, "roridud.prompt-preview.context-source");
  contextMetadataLabel_ = new AgentIslandLabel(QString(), agentIslandFont(9.5, QFont::Normal),
                                               AgentIslandTheme::tertiaryText(), contextCard_);
  identify(contextMetadataLabel_, "roridud.prompt-preview.context-meta");
  contextDestinationLabel_ = new AgentIslandLabel(QString(), agentIslandFont(9.5, QFont::Normal),
                                                  AgentIslandTheme::activeBlue(), contextCard_);
  identify(contextDestinationLabel_, "roridud.prompt-preview.context-destination");

  cancelButton_ = new PromptReviewActionButton(QStringLiteral("Cancel"), root);
  identify(cancelButton_, "roridud.prompt-preview.cancel");
  QObject::connect(cancelButton_, &QAbstractButton::clicked, this, [this] { cancel(); });
  rawButton_ = new PromptReviewActionButton(QStringLiteral("Exact Words"), root);
  identify(rawButton_, "roridud.prompt-preview.use-raw");
  QObject::connect(rawButton_, &QAbstractButton::clicked, this, [this] { useRaw(); });
  sendButton_ = new PromptReviewActionButton(QStringLiteral("Send"), root);
  identify(sendButton_, "roridud.prompt-preview.send");
  sendButton_->setToolTip(QStringLiteral("Ctrl+Return sends to the exact selected session"));
  QObject::connect(sendButton_, &QAbstractButton::clicked, this, [this] { send(); });
  // In a dialog, an auto-default button answers a plain Return. Turning that off leaves sending to
  // the button itself and its own shortcut.
  for (auto* button : {cancelButton_, rawButton_, sendButton_}) button->setAutoDefault(false);
  styleReviewButton(cancelButton_, false);
  styleReviewButton(rawButton_, false);
  styleReviewButton(sendButton_, true);

  // Stacking order of the root's children as the scene lists them.
  for (QWidget* child : std::initializer_list<QWidget*>{reviewGlyph_, reviewTitle_, sessionPopup_, editorCard_, riskLabel_,
                                                        enrichLabel_, contextCard_, cancelButton_, rawButton_, sendButton_}) {
    // Raising puts a child above its siblings, so the last one in the list ends up on top.
    child->raise();
  }
  root->layoutHandler = [weak] {
    if (weak) weak->layoutReviewScene();
  };
  // Builds the chain editor, destination, context box, Exact Words, Cancel, Send. The pairs must
  // be set in this order, because each call places its second widget after a first one that is
  // already in place.
  QWidget::setTabOrder(editor_, sessionPopup_);
  QWidget::setTabOrder(sessionPopup_, contextToggle_);
  QWidget::setTabOrder(contextToggle_, rawButton_);
  QWidget::setTabOrder(rawButton_, cancelButton_);
  QWidget::setTabOrder(cancelButton_, sendButton_);
  // Tab moves the focus instead of inserting a tab character; otherwise the keyboard could not
  // leave the editor along the chain above.
  editor_->setTabChangesFocus(true);
  bindPresentationActions(std::nullopt);
  sendButton_->setEnabled(false);
  restyleSend(false);
  layoutReviewScene();
}

// Places the widgets from the root's current size, with y counted up from the bottom edge. With no
// attachment inset and a height of 224, T is 188: the editor card starts at 62, is 116 high and
// ends at 178, ten below the title row's base. At 256 with the context card, T is 220 and the
// editor card runs from 116 to 210.
void PromptPreviewController::layoutReviewScene() {
  if (!reviewRoot_) return;
  const double W = reviewRoot_->width();
  const double H = reviewRoot_->height();
  // The inner floor of 36 keeps T from going negative when the root is still tiny or its inset is
  // larger than its height.
  const double T = std::max(H - reviewRoot_->topAttachmentInset(), 36.0) - 36;
  const IslandCoordinates root(H);
  reviewGlyph_->setGeometry(root.rect(14, T + 10, 26, 16));
  reviewTitle_->setGeometry(root.rect(48, T + 9, 126, 18));
  sessionPopup_->setGeometry(root.rect(184, T + 7, std::max(W - 198, 120.0), 22));
  cancelButton_->setGeometry(root.rect(12, 8, 58, 26));
  rawButton_->setGeometry(root.rect(76, 8, 94, 26));
  // At the usual width of 380 the button runs from 248 to 368. The floor of 176 keeps it clear of
  // Exact Words, which ends at 170, when the root is narrower.
  sendButton_->setGeometry(root.rect(std::max(W - 132, 176.0), 8, 120, 26));
  // isHidden() reads the card's own flag. isVisible() would also be false while the root is
  // hidden, and the layout would then ignore a card that is about to appear.
  if (contextCard_->isHidden()) {
    // The risk line and the enrichment line share one slot, so code that shows one of them has to
    // hide the other.
    riskLabel_->setGeometry(root.rect(14, 42, W - 28, 14));
    enrichLabel_->setGeometry(root.rect(14, 42, W - 28, 14));
    editorCard_->setGeometry(root.rect(12, 62, W - 24, std::max(T - 72, 72.0)));
  } else {
    contextCard_->setGeometry(root.rect(12, 40, W - 24, 52));
    const double C = W - 24;
    const IslandCoordinates card(52);
    contextToggle_->setGeometry(card.rect(8, 26, 118, 18));
    contextSourceLabel_->setGeometry(card.rect(132, 28, std::max(C - 140, 90.0), 14));
    contextMetadataLabel_->setGeometry(card.rect(8, 8, std::max(0.52 * C, 100.0), 12));
    contextDestinationLabel_->setGeometry(card.rect(0.54 * C, 8, std::max(0.46 * C - 8, 80.0), 12));
    riskLabel_->setGeometry(root.rect(14, 96, W - 28, 14));
    enrichLabel_->setGeometry(root.rect(14, 96, W - 28, 14));
    editorCard_->setGeometry(root.rect(12, 116, W - 24, std::max(T - 126, 72.0)));
  }
  // The one-pixel margin leaves the card's border uncovered.
  editorScroll_->setGeometry(editorCard_->rect().adjusted(1, 1, -1, -1));
}

// Gives the five gated controls the same generation, or none once the review is decided or
// dismissed. Their handlers ask accepts() first and treat a refusal as an event from a superseded
// review. A new gated control must be added here too.
void PromptPreviewController::bindPresentationActions(std::optional<std::uint64_t> generation) {
  sendButton_->actionGenerationGate->boundPresentationGeneration = generation;
  rawButton_->actionGenerationGate->boundPresentationGeneration = generation;
  cancelButton_->actionGenerationGate->boundPresentationGeneration = generation;
  contextToggle_->actionGenerationGate->boundPresentationGeneration = generation;
  sessionPopup_->actionGenerationGate->boundPresentationGeneration = generation;
}

std::string PromptPreviewController::editorText() const { return editor_->toPlainText().toStdString(); }

void PromptPreviewController::setEditorText(const std::string& text) {
  // setPlainText emits textChanged before it returns. The flag makes textDidChange ignore that,
  // which matters in show(), where the text is replaced while the previous destinations are still
  // in place. Callers refresh Send themselves.
  settingEditorText_ = true;
  editor_->setPlainText(q(text));
  settingEditorText_ = false;
}

// Guards results that arrive later for a turn. It is false when no draft is held, so nothing
// matches after dismissSuperseded().
bool PromptPreviewController::matchesDraft(const TurnReference& turn) const { return draft_ && draft_->turn == turn; }

// Null when nothing is selected or the index is out of range, which is also what keeps Send
// disabled. The pointer refers into destinations_ and must not be kept once that list is replaced.
const PromptReviewDestination* PromptPreviewController::selectedDestination() const {
  if (!selectedDestinationIndex_ || *selectedDestinationIndex_ >= destinations_.size()) return nullptr;
  return &destinations_[*selectedDestinationIndex_];
}

void PromptPreviewController::showRiskLine(const QString& text, const QString& tooltip, const QColor& colour) {
  riskLabel_->setText(text);
  riskLabel_->setAccessibleName(text);
  riskLabel_->setToolTip(tooltip);
  riskLabel_->setColour(colour);
  riskLabel_->show();
}

// --- Presentation --------------------------------------------------------------------------------------------

void PromptPreviewController::show(const PromptDraft& draft, const SessionRoute& route,
                                   const VoiceSessionCreationReviewDisposition& disposition,
                                   const std::optional<ContextCapsuleSnapshot>& contextCapsule, bool cancelOnly,
                                   Completion completion) {
  using D = VoiceSessionCreationReviewDisposition::Kind;
  // The previous review's timer would otherwise re-render its context into the new one.
  dropFreshnessTimer();
  draft_ = draft;
  creationDisposition_ = disposition;
  // Replaces any completion still held from an earlier review without calling it.
  completion_ = std::move(completion);
  cancelOnlyPresentation_ = cancelOnly;
  reviewPresented_ = true;
  reviewCommitting_ = false;
  // The number rises before it is bound, so an event captured under the previous review carries a
  // smaller one. For example, a click captured under 4 does not match controls now bound to 5.
  ++presentationGeneration_;
  bindPresentationActions(presentationGeneration_);
  handoffIdentity_.reset();
  contextSelectionTouched_ = false;

  // A cancel-only review gets no capsule at all, so the context card stays hidden and nothing can
  // be included.
  contextCapsule_ = cancelOnly ? std::nullopt : contextCapsule;
  const Date now = now_();
  // This can refresh Send against the previous review's text and destinations. The
  // refreshSendAvailability call near the end gives the state that counts.
  renderContextCapsule(contextCapsule_, now, false);

  // With no baseline, applyEnrichedText refuses to change the text until noteEnrichmentPending
  // takes a new snapshot.
  enrichBaseline_.reset();
  enrichLabel_->hide();
  enrichLabel_->setText(QString());

  setEditorText(draft.compiledText);
  editor_->setReadOnly(cancelOnly);
  // setReadOnly resets the interaction flags, so these have to follow it. In a cancel-only review
  // the text can still be selected by mouse and keyboard, but not changed.
  editor_->setTextInteractionFlags(cancelOnly ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                              : Qt::TextEditorInteraction);
  // Travels with the final text in the send decision. It moves along when enrichment or Exact
  // Words replaces the text, so a difference between the two comes from the user's typing.
  learningBaseline_ = draft.compiledText;

  if (draft.riskFlags.empty()) {
    showRiskLine(QStringLiteral("EDITABLE \u00b7 exact destination required"),
                 QStringLiteral("Review the editable prompt before sending"), AgentIslandTheme::questionCyan());
  } else {
    showRiskLine(QStringLiteral("REVIEW REQUIRED \u00b7 exact words preserved"),
                 QStringLiteral("The semantic rewrite was rejected; review the preserved wording"),
                 AgentIslandTheme::approvalAmber());
  }
  destinations_ = PromptReviewRules::destinations(disposition, route);
  // Runs after the risk flags were handled because a creation message takes over the same line.
  if (disposition.kind == D::invalidRequest) {
    showRiskLine(QStringLiteral("CREATE BLOCKED \u00b7 provider, project, wording, or registry is not exact"),
                 QStringLiteral("Nothing can be sent from this review. Cancel and make one unambiguous create request."),
                 AgentIslandTheme::approvalAmber());
  } else if (disposition.kind == D::valid) {
    // Passing the label's current colour keeps what the risk flags chose just above: cyan without
    // flags, amber with them.
    showRiskLine(QStringLiteral("CREATE NEW SESSION \u00b7 explicit Send required"),
                 QStringLiteral("Create one new provider session for the registry-derived project"), riskLabel_->colour());
  }

  {
    // Clearing and filling a combo box emits index changes; blocking them keeps the setup from
    // looking like a choice by the user.
    const QSignalBlocker blocker(sessionPopup_);
    sessionPopup_->clear();
    if (!destinations_.empty()) {
      for (const auto& label : PromptReviewRules::popupLabels(destinations_)) sessionPopup_->addItem(q(label));
      selectedDestinationIndex_ = PromptReviewRules::defaultSelection(destinations_);
      sessionPopup_->setCurrentIndex(static_cast<int>(*selectedDestinationIndex_));
    } else {
      // The single placeholder row stands for no destination. With the index reset Send stays
      // disabled, and selectionChanged rejects row 0 because the destination list is empty.
      selectedDestinationIndex_.reset();
      sessionPopup_->addItem(disposition.kind == D::invalidRequest
                                 ? QStringLiteral("Create request blocked \u00b7 nothing will be sent")
                                 : QStringLiteral("No resumable Codex / Claude session found"));
    }
  }
  // When a new session was requested, validly or not, the disposition settles the destination and
  // the user cannot switch to another. The buttons are set explicitly as well, since an earlier
  // send() leaves them all disabled.
  sessionPopup_->setEnabled(disposition.kind == D::notRequested && !cancelOnly);
  rawButton_->setEnabled(!cancelOnly);
  cancelButton_->setEnabled(true);
  refreshSendAvailability(now);

  const bool cardShown = !contextCard_->isHidden();
  reviewRoot_->resize(380, cardShown ? 256 : 224);
  layoutReviewScene();
  islandController_.presentPromptReview(reviewRoot_, cardShown ? Surface::reviewContext : Surface::review, editor_, true);
}

void PromptPreviewController::noteEnrichmentPending() {
  // After a decision the completion is gone, and a cancel-only text is never enriched, so both
  // cases leave the status line alone.
  if (!completion_ || cancelOnlyPresentation_) return;
  // Remembers the exact text on screen. applyEnrichedText compares against it to find out whether
  // the user has typed since.
  enrichBaseline_ = editorText();
  riskLabel_->hide();
  enrichLabel_->setText(QStringLiteral("ENRICHING \u00b7 editable while context arrives"));
  enrichLabel_->setAccessibleName(enrichLabel_->text());
  enrichLabel_->setColour(AgentIslandTheme::tertiaryText());
  enrichLabel_->show();
}

// Replaces the text if the review is still undecided, the turn matches and the user has not
// edited. If the snapshot was "fix test" and the editor now holds "fix tests", the result is false
// and the edit stays. Text that trims to nothing is refused too.
bool PromptPreviewController::applyEnrichedText(const std::string& text, const TurnReference& turn) {
  if (!completion_ || cancelOnlyPresentation_ || !matchesDraft(turn)) return false;
  if (!enrichBaseline_ || *enrichBaseline_ != editorText()) return false;
  const std::string trimmed(text::trimmed(text));
  if (trimmed.empty()) return false;
  setEditorText(trimmed);
  learningBaseline_ = trimmed;
  // Moving the snapshot forward lets a further enrichment replace this one, as long as the user
  // leaves the text untouched.
  enrichBaseline_ = trimmed;
  riskLabel_->hide();
  enrichLabel_->setText(QStringLiteral("ENRICHED \u00b7 Exact restores your speech"));
  enrichLabel_->setAccessibleName(enrichLabel_->text());
  enrichLabel_->setColour(AgentIslandTheme::activeBlue());
  enrichLabel_->show();
  refreshSendAvailability(now_());
  return true;
}

void PromptPreviewController::noteEnrichmentSettled(const TurnReference& turn) {
  // The label's text doubles as the state: if it already says ENRICHED or was cleared, the line
  // stays as it is. Only a still-pending one gives way to the risk line.
  if (!matchesDraft(turn) || !startsWith(enrichLabel_->text(), "ENRICHING")) return;
  enrichLabel_->hide();
  enrichLabel_->setText(QString());
  riskLabel_->show();
}

// --- Screen-context card -------------------------------------------------------------------------------------

bool PromptPreviewController::contextAllowsSend(Date now) const {
  return PromptReviewRules::contextAllowsSend(contextCapsule_, includeScreenContextSelection_, now);
}

void PromptPreviewController::renderContextCapsule(const std::optional<ContextCapsuleSnapshot>& capsule, Date now,
                                                   bool preserveSelection) {
  // Sets the stored choice and the box together, so what is shown and what would be sent cannot
  // drift apart.
  const auto setChoice = [this](bool on) {
    includeScreenContextSelection_ = on;
    const QSignalBlocker blocker(contextToggle_);
    contextToggle_->setChecked(on);
  };
  // Without a usable capsule the choice is forced off, so an earlier tick cannot carry over. A
  // review on screen also shrinks back to the height without the card.
  if (!capsule || cancelOnlyPresentation_) {
    dropFreshnessTimer();
    contextCard_->hide();
    setChoice(false);
    contextToggle_->setEnabled(false);
    contextSourceLabel_->setText(QString());
    contextMetadataLabel_->setText(QString());
    contextDestinationLabel_->setText(QString());
    layoutReviewScene();
    if (reviewPresented_) {
      reviewRoot_->resize(380, 224);
      islandController_.updatePromptReviewSurface(Surface::review, true);
    }
    return;
  }
  contextCard_->show();
  const QString source = q(ContextCapsuleSnapshot::sourceLine(capsule->source, capsule->status));
  contextSourceLabel_->setText(source);
  contextSourceLabel_->setToolTip(source);
  const QString metadata = q(PromptReviewRules::compactContextMetadata(*capsule, now));
  contextMetadataLabel_->setText(metadata);
  contextMetadataLabel_->setAccessibleName(metadata);
  contextMetadataLabel_->setToolTip(q(capsule->metadataLine(now)));
  // A remote name is cut to 64 graphemes to fit the label, while the tooltip carries the full
  // destination line. With no remote name the label says the context stays local.
  const QString destination = capsule->destination.remoteName
                                  ? QStringLiteral("\u2192 ") + q(std::string(text::graphemePrefix(*capsule->destination.remoteName, 64)))
                                  : QStringLiteral("LOCAL ONLY");
  contextDestinationLabel_->setText(destination);
  contextDestinationLabel_->setAccessibleName(destination);
  contextDestinationLabel_->setToolTip(q(capsule->destinationLine()));

  const auto& status = capsule->status.value;
  // An explicit choice by the user survives a re-render, whereas a default is worked out again
  // from the capsule's new status.
  const bool keepTouched = preserveSelection && contextSelectionTouched_;
  // There is nothing to include after a failure or revocation, so the box is cleared and locked
  // even if the user had ticked it.
  if (std::holds_alternative<ContextCapsuleStatus::Failed>(status) ||
      std::holds_alternative<ContextCapsuleStatus::Revoked>(status)) {
    contextToggle_->setEnabled(false);
    setChoice(false);
    contextMetadataLabel_->setColour(AgentIslandTheme::approvalAmber());
  } else if (std::holds_alternative<ContextCapsuleStatus::Blocked>(status)) {
    contextToggle_->setEnabled(true);
    setChoice(keepTouched ? includeScreenContextSelection_ : true);
    contextMetadataLabel_->setColour(AgentIslandTheme::approvalAmber());
  } else if (std::holds_alternative<ContextCapsuleStatus::Resolving>(status)) {
    contextToggle_->setEnabled(false);
    setChoice(false);
    contextMetadataLabel_->setColour(QColor::fromRgbF(1, 1, 1, 0.58f));
  } else if (capsule->defaultsToIncluded(now)) {
    contextToggle_->setEnabled(true);
    setChoice(keepTouched ? includeScreenContextSelection_ : true);
    contextMetadataLabel_->setColour(AgentIslandTheme::questionCyan());
  } else {
    contextToggle_->setEnabled(true);
    // Unlike the branches above, this keeps the current choice even if the user never touched it.
    // A context ticked by default thus stays ticked when it stops qualifying, and the send check
    // sees it rather than having it silently removed.
    setChoice(preserveSelection ? includeScreenContextSelection_ : false);
    contextMetadataLabel_->setColour(AgentIslandTheme::approvalAmber());
  }
  scheduleContextFreshnessRefresh(*capsule, now);
  // Must come after the choice is set, because the send check reads it, and uses the same time as
  // the render so both judge expiry alike.
  refreshSendAvailability(now);
  layoutReviewScene();
  if (reviewPresented_) {
    reviewRoot_->resize(380, 256);
    islandController_.updatePromptReviewSurface(Surface::reviewContext, true);
  }
}

void PromptPreviewController::dropFreshnessTimer() {
  if (contextFreshnessTimer_ == nullptr) return;
  contextFreshnessTimer_->stop();
  contextFreshnessTimer_->deleteLater();
  // Clearing the field also disarms a timeout handler of that timer, which compares itself with
  // the field before acting.
  contextFreshnessTimer_ = nullptr;
}

void PromptPreviewController::scheduleContextFreshnessRefresh(const ContextCapsuleSnapshot& capsule, Date now) {
  dropFreshnessTimer();
  // Only a ready capsule with an expiry still ahead will change by the passing of time alone; the
  // others wait for an update.
  if (!std::holds_alternative<ContextCapsuleStatus::Ready>(capsule.status.value) || !capsule.expiresAt ||
      !(*capsule.expiresAt > now)) {
    return;
  }
  // The extra 10 ms makes the re-render happen just after the expiry instead of right on it.
  const double delay = std::max(capsule.expiresAt->secondsSince(now) + 0.01, 0.01);
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  contextFreshnessTimer_ = timer;
  QObject::connect(timer, &QTimer::timeout, this, [this, timer] {
    // Ignores a timer that was dropped or replaced. The field is then cleared before rendering,
    // since rendering may schedule a new timer.
    if (contextFreshnessTimer_ != timer) return;
    contextFreshnessTimer_ = nullptr;
    timer->deleteLater();
    if (contextCapsule_) renderContextCapsule(contextCapsule_, now_(), true);
  });
  // Rounds up so as not to fire early: an expiry 2.5 seconds away gives about 2510 ms. The cap of
  // one day keeps the value within an int; for a later expiry the re-render simply schedules the
  // next wait.
  timer->start(static_cast<int>(std::ceil(std::min(delay, 86400.0) * 1000)));
}

bool PromptPreviewController::updateContextCapsule(const ContextCapsuleSnapshot& capsule, const TurnReference& turn,
                                                   Date now) {
  // Returns false, changing nothing, for another turn, a cancel-only review or one already
  // decided. A context arriving after Send therefore cannot alter what was confirmed.
  if (!completion_ || cancelOnlyPresentation_ || !matchesDraft(turn)) return false;
  contextCapsule_ = capsule;
  renderContextCapsule(contextCapsule_, now, true);
  return true;
}

// --- Send availability ---------------------------------------------------------------------------------------

void PromptPreviewController::refreshSendAvailability(Date now) {
  // Every condition must hold together: text of spaces alone, no destination, a commit under way
  // or a context that does not permit sending each disable the button.
  const bool enabled = !cancelOnlyPresentation_ && selectedDestination() != nullptr && !reviewCommitting_ &&
                       !text::trimmed(editorText()).empty() && contextAllowsSend(now);
  sendButton_->setEnabled(enabled);
  restyleSend(enabled);
}

// The title is computed again on each call because it depends on the disposition and the selected
// destination. The sheet has no disabled rule, so the colours must be set here whenever the state
// changes.
void PromptPreviewController::restyleSend(bool enabled) {
  const QString title = q(PromptReviewRules::sendTitle(creationDisposition_, selectedDestination()));
  sendButton_->setText(title);
  sendButton_->setAccessibleName(title);
  sendButton_->setStyleSheet(QStringLiteral("QPushButton { border: none; border-radius: 6px; background-color: %1; color: %2; }"
                                            "QPushButton:focus { border: 1px solid %3; }")
                                 .arg(colourCss(enabled ? AgentIslandTheme::activeBlue() : AgentIslandTheme::elevatedRow()),
                                      colourCss(enabled ? AgentIslandTheme::primaryText() : AgentIslandTheme::tertiaryText()),
                                      colourCss(AgentIslandTheme::primaryText())));
}

// --- Actions -------------------------------------------------------------------------------------------------

void PromptPreviewController::selectionChanged(int index) {
  // The popup has already moved to the new row when this handler runs, so a refused change has to
  // be put back to match the stored selection.
  const auto restore = [this] {
    const QSignalBlocker blocker(sessionPopup_);
    if (selectedDestination() != nullptr) {
      sessionPopup_->setCurrentIndex(static_cast<int>(*selectedDestinationIndex_));
    } else if (sessionPopup_->count() > 0) {
      sessionPopup_->setCurrentIndex(0);
    }
  };
  if (!sessionPopup_->actionGenerationGate->accepts()) {
    restore();
    Log::write("Ignored Prompt destination change from a superseded presentation event");
    return;
  }
  if (index < 0 || static_cast<std::size_t>(index) >= destinations_.size()) {
    restore();
    return;
  }
  selectedDestinationIndex_ = static_cast<std::size_t>(index);
  refreshSendAvailability(now_());
  Log::write(std::string("Prompt preview session selection changed; send=") +
             (sendButton_->isEnabled() ? "true" : "false"));
}

void PromptPreviewController::contextToggleChanged() {
  if (!contextToggle_->actionGenerationGate->accepts()) {
    // The click has already flipped the box; this returns it to the stored choice without raising
    // signals.
    const QSignalBlocker blocker(contextToggle_);
    contextToggle_->setChecked(includeScreenContextSelection_);
    Log::write("Ignored Prompt screen-context change from a superseded presentation event");
    return;
  }
  const QSignalBlocker blocker(contextToggle_);
  if (contextToggle_->isEnabled() && !cancelOnlyPresentation_) {
    includeScreenContextSelection_ = contextToggle_->isChecked();
    contextToggle_->setChecked(includeScreenContextSelection_);
    // From here on, renders that preserve the selection keep this choice instead of applying the
    // capsule's default.
    contextSelectionTouched_ = true;
    refreshSendAvailability(now_());
    Log::write(std::string("Prompt preview screen context include=") +
               (includeScreenContextSelection_ ? "true" : "false"));
  } else {
    includeScreenContextSelection_ = false;
    contextToggle_->setChecked(false);
  }
}

void PromptPreviewController::useRaw() {
  if (!rawButton_->actionGenerationGate->accepts()) {
    Log::write("Ignored Prompt Exact Words from a superseded presentation event");
    return;
  }
  if (cancelOnlyPresentation_ || !draft_) return;
  setEditorText(draft_->rawText);
  // The spoken wording becomes the new baseline, so going back to it does not count as an edit.
  learningBaseline_ = draft_->rawText;
  // Dropping the snapshot makes applyEnrichedText refuse, so an enrichment that arrives late
  // cannot overwrite the exact words.
  enrichBaseline_.reset();
  if (startsWith(enrichLabel_->text(), "ENRICHING") || startsWith(enrichLabel_->text(), "ENRICHED")) {
    enrichLabel_->hide();
    enrichLabel_->setText(QString());
    riskLabel_->show();
  }
  refreshSendAvailability(now_());
}

void PromptPreviewController::send() {
  if (!sendButton_->actionGenerationGate->accepts()) {
    Log::write("Ignored Prompt Send from a superseded presentation event");
    return;
  }
  const PromptReviewDestination* destination = selectedDestination();
  if (cancelOnlyPresentation_ || destination == nullptr || text::trimmed(editorText()).empty()) return;
  const Date now = now_();
  // The context may have changed since the last refresh. Rendering it at the current time can
  // clear or lock the box, and the check below then judges that state instead of the one the
  // button was enabled with.
  if (contextCapsule_) renderContextCapsule(contextCapsule_, now, true);
  if (!contextAllowsSend(now)) {
    Log::write("Prompt preview send blocked by unresolved screen context");
    return;
  }
  // A locked box counts as not included, whatever the stored choice says.
  const bool include = contextToggle_->isEnabled() && includeScreenContextSelection_;
  Log::write("Prompt review confirmed for typed destination; local preflight pending");
  // Captures text, baseline and destination before the controls are locked and before the callback
  // runs, so later changes to the review do not reach the decision.
  const auto decision = PromptPreviewDecision::send(editorText(), learningBaseline_, *destination, include);
  dropFreshnessTimer();
  // The review stays on screen but is locked. beginHandoff needs this state, and it keeps a
  // refresh from enabling Send again.
  reviewCommitting_ = true;
  editor_->setReadOnly(true);
  for (QWidget* control : std::initializer_list<QWidget*>{sessionPopup_, contextToggle_, rawButton_, cancelButton_, sendButton_}) {
    control->setEnabled(false);
  }
  restyleSend(false);
  enrichLabel_->hide();
  showRiskLine(QStringLiteral("CHECKING \u00b7 typed destination and privacy boundary"), QString(),
               AgentIslandTheme::tertiaryText());
  // Empties the field before the call, so closing the panel or another event during the callback
  // finds no completion to answer a second time. The call comes last because the callback may
  // itself show or dismiss a review.
  auto callback = std::exchange(completion_, nullptr);
  cancelOnlyPresentation_ = false;
  bindPresentationActions(std::nullopt);
  if (callback) callback(decision);
}

void PromptPreviewController::cancel() {
  if (!cancelButton_->actionGenerationGate->accepts()) {
    Log::write("Ignored Prompt Cancel from a superseded presentation event");
    return;
  }
  Log::write("Prompt review cancelled");
  dropFreshnessTimer();
  // The panel is dismissed and the state reset before the callback runs, so a callback that opens
  // a new review does not have it wiped by the rest of this method.
  islandController_.dismissPromptReview(true);
  auto callback = std::exchange(completion_, nullptr);
  cancelOnlyPresentation_ = false;
  reviewPresented_ = false;
  reviewCommitting_ = false;
  bindPresentationActions(std::nullopt);
  handoffIdentity_.reset();
  if (callback) callback(PromptPreviewDecision::cancel());
}

void PromptPreviewController::textDidChange() {
  if (settingEditorText_) return;
  refreshSendAvailability(now_());
}

// --- Handoff and dismissal -----------------------------------------------------------------------------------

void PromptPreviewController::beginHandoff(const AgentIslandPromptHandoffAuthority& authority,
                                           const std::string& destination, bool animated) {
  // Works only between a confirmed Send and the settling of the review; otherwise there is nothing
  // committed to hand over.
  if (!reviewPresented_ || !reviewCommitting_) return;
  handoffIdentity_ = HandoffIdentity{authority};
  islandController_.beginPromptReviewHandoff(authority, destination, animated);
}

// Releases the review but leaves the handoff on the island for a limited time. The timeout is
// clamped, so 0 becomes 50 ms and 120 becomes 30 seconds.
void PromptPreviewController::settleHandoffAwaitingRuntime(double timeoutSeconds) {
  if (!handoffIdentity_) return;
  reviewPresented_ = false;
  reviewCommitting_ = false;
  bindPresentationActions(std::nullopt);
  const double delay = std::clamp(timeoutSeconds, 0.05, 30.0);
  const HandoffIdentity captured = *handoffIdentity_;
  QPointer<PromptPreviewController> weak(this);
  QTimer::singleShot(static_cast<int>(std::lround(delay * 1000)), this, [weak, captured] {
    // A new review, a cancel or a dismissal resets the identity, and another handoff replaces it.
    // In those cases this old timer must not touch the island.
    if (!weak || weak->handoffIdentity_ != captured) return;
    weak->islandController_.dismissPromptHandoffIfPending(captured.authority, true);
    weak->handoffIdentity_.reset();
  });
}

// Takes down a review that is still presented or committing, without calling a completion. After
// settleHandoffAwaitingRuntime both flags are false, so this does nothing and the timer there
// stays in charge.
void PromptPreviewController::dismissSettledHandoff() {
  if (!reviewPresented_ && !reviewCommitting_) return;
  islandController_.dismissPromptReview(true);
  reviewPresented_ = false;
  reviewCommitting_ = false;
  bindPresentationActions(std::nullopt);
  handoffIdentity_.reset();
}

// Drops the review and its completion without reporting a decision. A caller that owes someone an
// answer must take the completion out first, as eventFilter does.
void PromptPreviewController::dismissSuperseded() {
  dropFreshnessTimer();
  islandController_.dismissPromptReview(false);
  completion_ = nullptr;
  draft_.reset();
  destinations_.clear();
  cancelOnlyPresentation_ = false;
  reviewPresented_ = false;
  reviewCommitting_ = false;
  bindPresentationActions(std::nullopt);
  handoffIdentity_.reset();
  sendButton_->setEnabled(false);
  restyleSend(false);
  learningBaseline_.reset();
  enrichBaseline_.reset();
  contextCapsule_.reset();
  contextSelectionTouched_ = false;
  // Runs after reviewPresented_ was cleared, so it resets the card without asking the island to
  // resize a review that has just been dismissed.
  renderContextCapsule(std::nullopt, now_(), false);
}

bool PromptPreviewController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == panel_.data() && event->type() == QEvent::Close &&
      (completion_ || reviewPresented_ || reviewCommitting_)) {
    // The window manager closed the panel: whoever waits on the decision is told it was cancelled, or the voice
    // turn behind the review would never settle.
    Log::write("Prompt review window closed by the window manager: cancelled");
    // Taken out before dismissSuperseded() clears the field. After a Send it is already empty, so
    // closing the panel then resets the review without a second decision.
    auto callback = std::exchange(completion_, nullptr);
    dismissSuperseded();
    if (callback) callback(PromptPreviewDecision::cancel());
  }
  // The close event is observed and not swallowed; the base implementation returns false, so the
  // panel still handles it.
  return QObject::eventFilter(watched, event);
}

// --- QA hooks ------------------------------------------------------------------------------------------------

bool PromptPreviewController::hasEditableDraftForSignedObserverDriver() const {
  // The bound generation disappears once a decision is made, so comparing it with the current one
  // rules out a review that has been sent or dismissed.
  const auto bound = cancelButton_->actionGenerationGate->boundPresentationGeneration;
  return reviewPresented_ && !cancelOnlyPresentation_ && completion_ && !editor_->isReadOnly() &&
         !text::trimmed(editorText()).empty() && panel_ && panel_->isVisible() && bound &&
         *bound == presentationGeneration_;
}

// Polls until a cancel-only review is seen on screen, reports the result and, on success, cancels
// the review through its own button. Any other kind of review reports false at once, so an
// editable prompt is not cancelled from here.
void PromptPreviewController::observeAndCancelSyntheticQA(double delaySeconds, VisibilityCheck visibilityCheck,
                                                          std::function<void(bool)> observation) {
  const auto generation = cancelButton_->actionGenerationGate->boundPresentationGeneration;
  if (!cancelOnlyPresentation_ || !completion_ || !panel_ || !generation) {
    observation(false);
    return;
  }
  panel_->repaint();
  auto uptime = std::make_shared<QElapsedTimer>();
  uptime->start();
  // Polling lasts at least two seconds. With a delay of 0.5 the first probe comes at about 500 ms
  // and further ones follow 50 ms apart until 2000 ms have passed.
  const qint64 deadline = static_cast<qint64>(std::max(delaySeconds, 2.0) * 1000);
  struct Probe {
    int consecutive = 0;
    bool first = true;
  };
  auto probe = std::make_shared<Probe>();
  auto check = std::make_shared<std::function<void()>>();
  QPointer<PromptPreviewController> weak(this);
  QPointer<QWidget> window(panel_);
  *check = [weak, window, generation, visibilityCheck, observation, uptime, deadline, probe, check] {
    // A decision, a dismissal or a newer review during the wait ends the polling with false, so
    // the cancel click cannot land on a different review.
    if (!weak || !window || !weak->cancelOnlyPresentation_ || !weak->completion_ ||
        weak->cancelButton_->actionGenerationGate->boundPresentationGeneration != generation) {
      observation(false);
      *check = nullptr;
      return;
    }
    window->repaint();
    const bool visible = visibilityCheck ? visibilityCheck(*window) : promptReviewWindowComposited(*window);
    probe->consecutive = visible ? probe->consecutive + 1 : 0;
    const bool wasFirst = std::exchange(probe->first, false);
    // Requires two visible probes in a row, and a hidden one starts the count again. Visible,
    // hidden, visible, visible succeeds on the fourth probe.
    if (!wasFirst && probe->consecutive >= 2) {
      observation(true);
      auto& gate = *weak->cancelButton_->actionGenerationGate;
      // The click runs under the generation noted at the start, which cancel() checks through the
      // gate. The waiting completion then gets an ordinary cancel decision, after the observer has
      // been told.
      gate.capture(generation, [&] { weak->cancelButton_->click(); });
      *check = nullptr;
      return;
    }
    if (uptime->elapsed() < deadline) {
      QTimer::singleShot(50, weak.data(), [check] {
        if (*check) (*check)();
      });
    } else {
      observation(false);
      *check = nullptr;
    }
  };
  QTimer::singleShot(static_cast<int>(std::max(delaySeconds, 0.05) * 1000), this, [check] {
    if (*check) (*check)();
  });
}

}  // namespace roridud
