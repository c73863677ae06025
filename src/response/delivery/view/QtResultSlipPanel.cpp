/*
 * Draws the result slip as one long-lived window whose content is thrown away and rebuilt each
 * time something new is shown. The controller pushes content in, moves the window and orders it to
 * the front; clicks travel back through the controller's pressed handlers. Such a handler may
 * rebuild or empty the slip while the clicked button is still emitting its signal, so old content
 * is hidden at once but deleted later. Focus is refused both by the window and by its controls.
 * The controller is held by reference and must outlive the panel's clicks.
 */
#include "response/delivery/view/QtResultSlipPanel.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextEdit>
#include <QWidget>

#include "response/delivery/ResultSlipController.hpp"

namespace roridud {

namespace {

// Marks the slip's content as a group for screen readers; a plain QWidget is otherwise announced as a client area.
constexpr char kResultSlipGroupProperty[] = "roridudResultSlipGroup";

// Qt offers objects from the whole application to this factory, so it answers only for widgets
// carrying the marker property. The widget test comes before the cast and makes it valid.
QAccessibleInterface* resultSlipGroupAccessibleFactory(const QString&, QObject* object) {
  if (object != nullptr && object->isWidgetType() && object->property(kResultSlipGroupProperty).toBool()) {
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Grouping);
  }
  // Null lets Qt go on to its other factories for this object.
  return nullptr;
}

QColor resultSlipWhite(double alpha) { return QColor::fromRgbF(1, 1, 1, static_cast<float>(alpha)); }

// Sizes are in the design's points, one per device-independent pixel (as on the desktop the design came from),
// not typographic points, which Qt would scale by the screen's 96 dpi into a third larger text.
QFont resultSlipFont(double points, QFont::Weight weight) {
  // Pixel sizes are whole numbers, so halves round up: 10.5 becomes 11, 11.5 becomes 12 and 12.5
  // becomes 13.
  QFont font = QGuiApplication::font();
  font.setPixelSize(qRound(points));
  font.setWeight(weight);
  return font;
}

// Sets the three text roles together, so one helper serves labels, which draw with WindowText, and
// buttons, which draw with ButtonText.
void resultSlipSetTextColour(QWidget& widget, QColor colour) {
  QPalette palette = widget.palette();
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::ButtonText, colour);
  palette.setColor(QPalette::Text, colour);
  widget.setPalette(palette);
}

// The slip's rounded, bordered background: near-black at 97 % opacity, radius 12, a white border at 12 %.
class ResultSlipContentView final : public QWidget {
 public:
  explicit ResultSlipContentView(QWidget* parent) : QWidget(parent) { setProperty(kResultSlipGroupProperty, true); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(resultSlipWhite(0.12), 1));
    painter.setBrush(QColor::fromRgbF(0.025F, 0.033F, 0.052F, 0.97F));
    // A one-pixel pen is centred on its path. Moving the path in by half a pixel keeps the whole
    // border inside the widget; on the bare rectangle its outer half would be clipped.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  }
};

// The full text, inset 4 pixels at the sides and 3 at the top and bottom.
class ResultSlipTextView final : public QTextEdit {
 public:
  // The margin setter is protected in Qt's scroll area, which is why a subclass is needed.
  explicit ResultSlipTextView(QWidget* parent) : QTextEdit(parent) { setViewportMargins(4, 3, 4, 3); }
};

// Geometry of the row and the expanded part, in pixels of the 440-wide content.
constexpr int kSummaryLeading = 14;
constexpr int kRowCentre = 24;
constexpr int kDismissWidth = 26;
constexpr int kCopyWidth = 49;
constexpr int kPasteWidth = 52;
// The row is laid out from the right edge: dismiss starts at 440 - 8 - 26 = 406, copy at 353 and
// paste at 296, which leaves the summary 296 - 10 - 14 = 272 pixels. Widening one button shifts
// those to its left and narrows the summary.
constexpr int kDismissLeft = ResultSlipPanel::kWidth - 8 - kDismissWidth;
constexpr int kCopyLeft = kDismissLeft - 4 - kCopyWidth;
constexpr int kPasteLeft = kCopyLeft - 5 - kPasteWidth;
constexpr int kSummaryWidth = kPasteLeft - 10 - kSummaryLeading;

}  // namespace

struct QtResultSlipPanel::Impl {
  ResultSlipController& controller;
  // Parent of every content built, so content still waiting for its deferred deletion is destroyed
  // with the window at the latest.
  QWidget window;
  // These pointers do not own; each turns null by itself when its widget is destroyed.
  QPointer<QWidget> content;
  QPointer<QPushButton> summary;
  QPointer<QPushButton> paste;
  QPointer<QPushButton> copy;
  QPointer<QPushButton> dismiss;
  QPointer<QTextEdit> fullText;
  QPointer<QLabel> sources;

  explicit Impl(ResultSlipController& owner) : controller(owner) {}

  QPushButton* makeButton(QWidget* parent, const QString& title, void (ResultSlipController::*action)()) {
    auto* button = new QPushButton(title, parent);
    button->setFlat(true);
    // A click must not move the keyboard focus of the application the user works in.
    button->setFocusPolicy(Qt::NoFocus);
    ResultSlipController* target = &controller;
    // The button is also the connection's context object, so the connection ends with the button.
    // The lambda holds the controller directly and does not depend on this struct.
    QObject::connect(button, &QPushButton::clicked, button, [target, action] { (target->*action)(); });
    return button;
  }

  QPushButton* makeActionButton(QWidget* parent, const char* title, const char* label, int left, int width,
                                void (ResultSlipController::*action)()) {
    QPushButton* button = makeButton(parent, QString::fromUtf8(title), action);
    button->setFont(resultSlipFont(11.5, QFont::DemiBold));
    resultSlipSetTextColour(*button, resultSlipWhite(0.82));
    button->setStyleSheet(QStringLiteral("QPushButton { color: rgba(255,255,255,209); background: rgba(255,255,255,20);"
                                         " border: none; border-radius: 5px; }"));
    button->setAccessibleName(QString::fromUtf8(label));
    // Asked only after font and style sheet are set, since both affect the hint. The button is
    // then centred on the row: a height of 24 gives a top of 24 - 12 = 12.
    const int height = button->sizeHint().height();
    button->setGeometry(left, kRowCentre - height / 2, width, height);
    return button;
  }

  void build(const ResultSlipContent& shown) {
    // Must come before the new root is stored in content, or it would discard the new view instead
    // of the old one.
    dropContent();
    const int height = shown.expanded ? kExpandedHeight : kCollapsedHeight;
    auto* root = new ResultSlipContentView(&window);
    root->setGeometry(0, 0, kWidth, height);
    root->setAccessibleName(QString::fromUtf8(kGroupLabel));
    if (shown.sourceSummary) root->setAccessibleDescription(QString::fromStdString(*shown.sourceSummary));

    summary = makeButton(root, QString(), &ResultSlipController::summaryPressed);
    summary->setObjectName(QString::fromUtf8(kSummaryIdentifier));
    summary->setFont(resultSlipFont(12.5, QFont::Medium));
    summary->setStyleSheet(QStringLiteral("QPushButton { color: rgba(255,255,255,235); background: transparent;"
                                          " border: none; text-align: left; }"));
    const QString title = QString::fromStdString(shown.summary);
    // The style keeps a few pixels of padding inside the button.
    summary->setText(summary->fontMetrics().elidedText(title, Qt::ElideRight, kSummaryWidth - 8));
    summary->setToolTip(QString::fromUtf8(shown.expanded ? kCollapseTooltip : kShowFullLabel));
    summary->setAccessibleName(QString::fromUtf8(shown.expanded ? kCollapseLabel : kShowFullLabel));
    // The title on the button may be cut with an ellipsis, so screen readers get the whole of it
    // here.
    summary->setAccessibleDescription(title);
    const int summaryHeight = summary->sizeHint().height();
    summary->setGeometry(kSummaryLeading, kRowCentre - summaryHeight / 2, kSummaryWidth, summaryHeight);

    paste = makeActionButton(root, kPasteTitle, kPasteLabel, kPasteLeft, kPasteWidth, &ResultSlipController::pastePressed);
    copy = makeActionButton(root, kCopyTitle, kCopyLabel, kCopyLeft, kCopyWidth, &ResultSlipController::copyPressed);
    // An explicit hide on the child survives root->show() below, so the button stays hidden for
    // content that may not be copied. Its place in the row is left empty.
    copy->setVisible(shown.copyAvailable);
    copy->setEnabled(shown.copyAvailable);
    dismiss = makeActionButton(root, kDismissTitle, kDismissLabel, kDismissLeft, kDismissWidth,
                               &ResultSlipController::dismissPressed);

    if (shown.expanded) buildExpanded(*root, shown);
    content = root;
    // A child added to a window that is already visible stays hidden until it is shown explicitly.
    root->show();
    // The fixed size follows the content, so expanding or collapsing resizes the window from its
    // top-left corner.
    window.setFixedSize(kWidth, height);
  }

  void buildExpanded(QWidget& root, const ResultSlipContent& shown) {
    QTextEdit* text = new ResultSlipTextView(&root);
    text->setReadOnly(true);
    // Turns off selection and links as well as editing; the text can still be scrolled.
    text->setTextInteractionFlags(Qt::NoTextInteraction);
    text->setFrameShape(QFrame::NoFrame);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setLineWrapMode(QTextEdit::WidgetWidth);
    text->setFocusPolicy(Qt::NoFocus);
    text->setFont(resultSlipFont(12, QFont::Normal));
    // Together with the transparent style sheet this lets the root's painted background show
    // through.
    text->viewport()->setAutoFillBackground(false);
    text->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; color: rgba(255,255,255,224); }"));
    // Removes the document's own margin, so the viewport margins alone set the inset.
    text->document()->setDocumentMargin(0);
    // Plain text keeps any markup in the answer literal instead of rendering it.
    text->setPlainText(QString::fromStdString(shown.fullText));
    text->setAccessibleName(QString::fromUtf8(kFullTextLabel));
    text->setAccessibleDescription(QString::fromStdString(shown.fullText));
    fullText = text;

    // Lower edge of the text. Without sources it is 226 - 12 = 214, giving a text 214 - 48 = 166
    // high. With a label 13 high, the label's top is 226 - 10 - 13 = 203, the edge moves to 197
    // and the text is 149 high.
    int textBottom = kExpandedHeight - 12;
    if (shown.sourceSummary) {
      auto* label = new QLabel(&root);
      label->setObjectName(QString::fromUtf8(kSourcesIdentifier));
      label->setFont(resultSlipFont(10.5, QFont::Medium));
      resultSlipSetTextColour(*label, resultSlipWhite(0.62));
      const int labelWidth = kWidth - 15 - 15;
      const QString line = QString::fromStdString(*shown.sourceSummary);
      label->setText(label->fontMetrics().elidedText(line, Qt::ElideRight, labelWidth));
      label->setAccessibleName(QString::fromUtf8(kSourcesLabel));
      label->setAccessibleDescription(line);
      const int labelHeight = label->fontMetrics().height();
      const int labelTop = kExpandedHeight - 10 - labelHeight;
      label->setGeometry(15, labelTop, labelWidth, labelHeight);
      sources = label;
      textBottom = labelTop - 6;
    }
    text->setGeometry(12, 48, kWidth - 24, textBottom - 48);
  }

  void dropContent() {
    if (content) {
      content->hide();
      // Later, not now: the withdrawal may come from a click on one of this content's own buttons.
      content->deleteLater();
      // Cleared by hand because deferred deletion leaves the pointer set until the event loop
      // runs; the accessors below rely on null meaning that nothing is shown.
      content = nullptr;
    }
  }
};

QtResultSlipPanel::QtResultSlipPanel(ResultSlipController& controller) : impl_(std::make_unique<Impl>(controller)) {
  // A function-local static, so the factory is installed once per process however many panels are
  // made.
  static const bool factoryInstalled = [] {
    QAccessible::installFactory(resultSlipGroupAccessibleFactory);
    return true;
  }();
  (void)factoryInstalled;
  QWidget& window = impl_->window;
  window.setObjectName(QString::fromUtf8(kWindowIdentifier));
  window.setWindowTitle(QString::fromUtf8(kGroupLabel));
  window.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  // Without a translucent window the corners outside the rounded background would not show the
  // desktop.
  window.setAttribute(Qt::WA_TranslucentBackground);
  window.setAttribute(Qt::WA_ShowWithoutActivating);
  window.setAttribute(Qt::WA_X11DoNotAcceptFocus);
  window.setFocusPolicy(Qt::NoFocus);
  window.setFixedSize(kWidth, kCollapsedHeight);
  window.move(0, 0);
}

// Deletes the current content at once, without waiting for the event loop; deleting null does
// nothing.
QtResultSlipPanel::~QtResultSlipPanel() { delete impl_->content.data(); }

void QtResultSlipPanel::showContent(const ResultSlipContent& content) { impl_->build(content); }

void QtResultSlipPanel::moveTo(int x, int y) { impl_->window.move(x, y); }

void QtResultSlipPanel::orderFrontWithoutActivating() {
  impl_->window.show();
  // show() does nothing for a window that is already visible, so raising is what brings it back
  // above others.
  impl_->window.raise();
}

bool QtResultSlipPanel::isVisible() const { return impl_->window.isVisible(); }

void QtResultSlipPanel::orderOutAndEmpty() {
  // Hidden first, so the window is not seen without its content. The window itself is kept for the
  // next showing.
  impl_->window.hide();
  impl_->dropContent();
}

QWidget& QtResultSlipPanel::window() const { return impl_->window; }
QWidget* QtResultSlipPanel::content() const { return impl_->content.data(); }
// Each control accessor tests content first: after a withdrawal the old buttons can exist until
// their deferred deletion, and must not be handed out.
QPushButton* QtResultSlipPanel::summaryButton() const { return impl_->content ? impl_->summary.data() : nullptr; }
QPushButton* QtResultSlipPanel::pasteButton() const { return impl_->content ? impl_->paste.data() : nullptr; }
QPushButton* QtResultSlipPanel::copyButton() const { return impl_->content ? impl_->copy.data() : nullptr; }
QPushButton* QtResultSlipPanel::dismissButton() const { return impl_->content ? impl_->dismiss.data() : nullptr; }
QTextEdit* QtResultSlipPanel::fullTextView() const { return impl_->content ? impl_->fullText.data() : nullptr; }
QLabel* QtResultSlipPanel::sourceSummaryLabel() const { return impl_->content ? impl_->sources.data() : nullptr; }

std::optional<ResultSlipScreenArea> QtResultSlipPanel::defaultTargetScreen() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().first();
  if (screen == nullptr) return std::nullopt;
  // Desktop coordinates, so the origin need not be 0,0: a 30-pixel panel along the top of a screen
  // at the origin gives y = 30.
  const QRect area = screen->availableGeometry();
  return ResultSlipScreenArea{area.x(), area.y(), area.width(), area.height()};
}

}  // namespace roridud
