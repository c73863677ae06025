#include "durability/view/QtTranscriptReviewPanel.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QWidget>

#include <algorithm>
#include <map>

#include "durability/TranscriptReviewController.hpp"

namespace roridud {

namespace {

// Marks the views that screen readers should meet as groups (the panel and each card); plain QWidgets are
// otherwise announced as client areas.
constexpr char kReviewPanelGroupProperty[] = "roridudAccessibleGroup";

QAccessibleInterface* reviewPanelGroupAccessibleFactory(const QString&, QObject* object) {
  if (object != nullptr && object->isWidgetType() && object->property(kReviewPanelGroupProperty).toBool()) {
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Grouping);
  }
  return nullptr;
}

QColor reviewPanelWhite(double alpha) { return QColor::fromRgbF(1, 1, 1, static_cast<float>(alpha)); }

// A rounded, filled and bordered rectangle: the panel's background and each candidate card.
class ReviewPanelRoundedView final : public QWidget {
 public:
  ReviewPanelRoundedView(QWidget* parent, QColor fill, double radius, QColor border)
      : QWidget(parent), fill_(fill), radius_(radius), border_(border) {
    setProperty(kReviewPanelGroupProperty, true);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(border_, 1));
    painter.setBrush(fill_);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
  }

 private:
  QColor fill_;
  double radius_;
  QColor border_;
};

// The candidate's text, inset 2 pixels at the sides and 4 at the top and bottom.
class ReviewPanelTextView final : public QTextEdit {
 public:
  explicit ReviewPanelTextView(QWidget* parent) : QTextEdit(parent) { setViewportMargins(2, 4, 2, 4); }
};

QFont reviewPanelFont(int pixelSize, QFont::Weight weight) {
  QFont font = QGuiApplication::font();
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

void reviewPanelSetTextColour(QWidget& widget, QColor colour) {
  QPalette palette = widget.palette();
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::Text, colour);
  widget.setPalette(palette);
}

void reviewPanelDescribe(QWidget& widget, const char* name, const char* description) {
  widget.setAccessibleName(QString::fromUtf8(name));
  widget.setAccessibleDescription(QString::fromUtf8(description));
}

}  // namespace

QtTranscriptReviewPanel::CardLabels QtTranscriptReviewPanel::labelsFor(AgentLoopTranscriptSource source) {
  if (source == AgentLoopTranscriptSource::streaming) {
    return {"Live transcript candidate", "LIVE TRANSCRIPT", "Live transcript text", "Use live transcript"};
  }
  return {"Whole recording transcript candidate", "WHOLE RECORDING", "Whole recording transcript text",
          "Use whole recording transcript"};
}

struct QtTranscriptReviewPanel::Impl {
  TranscriptReviewController& controller;
  QWidget window;
  QPointer<QWidget> content;
  std::map<AgentLoopTranscriptSource, QPointer<QTextEdit>> candidateTextViews;

  explicit Impl(TranscriptReviewController& owner) : controller(owner) {}

  QPushButton* makeButton(QWidget* parent, const char* title, const char* label, void (*action)(TranscriptReviewController&)) {
    auto* button = new QPushButton(QString::fromUtf8(title), parent);
    button->setFont(reviewPanelFont(11, QFont::Medium));
    // Clicking must not move the keyboard focus of the application the user dictates into.
    button->setFocusPolicy(Qt::NoFocus);
    reviewPanelDescribe(*button, label, kGroupHelp);
    TranscriptReviewController* target = &controller;
    QObject::connect(button, &QPushButton::clicked, button, [target, action] { action(*target); });
    return button;
  }

  // One candidate's card and the views inside it.
  struct CardViews {
    QWidget* card = nullptr;
    QLabel* heading = nullptr;
    QTextEdit* text = nullptr;
    QPushButton* button = nullptr;
  };

  CardViews makeCandidateCard(QWidget* parent, const ASRTranscriptReviewCandidate& candidate) {
    const CardLabels labels = labelsFor(candidate.source);
    CardViews views;
    views.card = new ReviewPanelRoundedView(parent, reviewPanelWhite(0.055), 10, reviewPanelWhite(0.1));
    reviewPanelDescribe(*views.card, labels.card, kGroupHelp);

    views.heading = new QLabel(QString::fromUtf8(labels.heading), views.card);
    views.heading->setFont(reviewPanelFont(10, QFont::DemiBold));
    reviewPanelSetTextColour(*views.heading, reviewPanelWhite(0.56));
    reviewPanelDescribe(*views.heading, labels.heading, labels.card);

    QTextEdit* text = new ReviewPanelTextView(views.card);
    text->setReadOnly(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setFrameShape(QFrame::NoFrame);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setLineWrapMode(QTextEdit::WidgetWidth);
    text->setFocusPolicy(Qt::NoFocus);
    text->setFont(reviewPanelFont(13, QFont::Normal));
    text->viewport()->setAutoFillBackground(false);
    text->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; color: white; }"));
    text->document()->setDocumentMargin(0);
    text->setPlainText(QString::fromStdString(candidate.text));
    reviewPanelDescribe(*text, labels.textView, labels.card);
    candidateTextViews[candidate.source] = text;
    views.text = text;

    const bool live = candidate.source == AgentLoopTranscriptSource::streaming;
    views.button = makeButton(views.card, kChoiceTitle, labels.button,
                              live ? +[](TranscriptReviewController& c) { c.selectStreamingPressed(); }
                                   : +[](TranscriptReviewController& c) { c.selectChallengerPressed(); });
    return views;
  }

  // The card's insides: heading 12 from the sides and 11 from the top, the text 9 from the sides and 6 below
  // the heading, the 30-high button 10 from the sides and bottom and 8 below the text.
  static void layoutCard(const CardViews& views, QRect frame) {
    views.card->setGeometry(frame);
    const int width = frame.width();
    const int headingHeight = views.heading->sizeHint().height();
    views.heading->setGeometry(12, 11, width - 24, headingHeight);
    const int textTop = 11 + headingHeight + 6;
    const int buttonTop = frame.height() - 10 - 30;
    views.text->setGeometry(9, textTop, width - 18, buttonTop - 8 - textTop);
    views.button->setGeometry(10, buttonTop, width - 20, 30);
  }

  void build(const ASRTranscriptReviewCandidate& live, const ASRTranscriptReviewCandidate& wholeRecording) {
    dropContent();
    auto* root = new ReviewPanelRoundedView(&window, QColor::fromRgbF(0.025F, 0.033F, 0.052F, 0.98F), 14,
                                            reviewPanelWhite(0.14));
    reviewPanelDescribe(*root, kGroupLabel, kGroupHelp);

    auto* title = new QLabel(QString::fromUtf8(kTitle), root);
    title->setFont(reviewPanelFont(16, QFont::DemiBold));
    reviewPanelSetTextColour(*title, Qt::white);
    reviewPanelDescribe(*title, kTitle, kTitle);

    auto* subtitle = new QLabel(QString::fromUtf8(kSubtitle), root);
    subtitle->setFont(reviewPanelFont(11, QFont::Normal));
    subtitle->setWordWrap(true);
    reviewPanelSetTextColour(*subtitle, reviewPanelWhite(0.68));
    reviewPanelDescribe(*subtitle, kSubtitle, kSubtitle);

    QPushButton* close = makeButton(root, kCloseTitle, kCloseLabel,
                                    [](TranscriptReviewController& c) { c.dismissPressed(); });
    const CardViews liveCard = makeCandidateCard(root, live);
    const CardViews wholeCard = makeCandidateCard(root, wholeRecording);

    // Title 18 from the left and 16 from the top, ending 10 before the 28-wide close button, which sits 12 from
    // the right on the title's centre line; subtitle (at most two lines) 5 below the title, 18 from both sides;
    // the two equally wide cards 14 below it, 16 from the sides and the bottom, 12 apart.
    root->setGeometry(0, 0, kWidth, kHeight);
    const int closeLeft = kWidth - 12 - 28;
    const int titleHeight = title->sizeHint().height();
    title->setGeometry(18, 16, std::min(title->sizeHint().width(), closeLeft - 10 - 18), titleHeight);
    const int closeHeight = close->sizeHint().height();
    close->setGeometry(closeLeft, 16 + titleHeight / 2 - closeHeight / 2, 28, closeHeight);
    const int subtitleWidth = kWidth - 18 - 18;
    const int subtitleTop = 16 + titleHeight + 5;
    const int subtitleHeight =
        std::min(subtitle->heightForWidth(subtitleWidth), 2 * subtitle->fontMetrics().lineSpacing());
    subtitle->setGeometry(18, subtitleTop, subtitleWidth, subtitleHeight);
    const int cardTop = subtitleTop + subtitleHeight + 14;
    const int cardHeight = kHeight - 16 - cardTop;
    const int cardWidth = (kWidth - 16 - 16 - 12) / 2;
    layoutCard(liveCard, QRect(16, cardTop, cardWidth, cardHeight));
    layoutCard(wholeCard, QRect(16 + cardWidth + 12, cardTop, cardWidth, cardHeight));

    content = root;
    root->show();
    window.resize(kWidth, kHeight);
  }

  void dropContent() {
    candidateTextViews.clear();
    if (content) {
      content->hide();
      // Later, not now: the retirement may come from a click on one of this content's own buttons.
      content->deleteLater();
      content = nullptr;
    }
  }
};

QtTranscriptReviewPanel::QtTranscriptReviewPanel(TranscriptReviewController& controller)
    : impl_(std::make_unique<Impl>(controller)) {
  static const bool factoryInstalled = [] {
    QAccessible::installFactory(reviewPanelGroupAccessibleFactory);
    return true;
  }();
  (void)factoryInstalled;
  QWidget& window = impl_->window;
  window.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  window.setAttribute(Qt::WA_TranslucentBackground);
  window.setAttribute(Qt::WA_ShowWithoutActivating);
  window.setFocusPolicy(Qt::NoFocus);
  window.setFixedSize(kWidth, kHeight);
  window.move(0, 0);
}

QtTranscriptReviewPanel::~QtTranscriptReviewPanel() {
  impl_->candidateTextViews.clear();
  delete impl_->content.data();
}

void QtTranscriptReviewPanel::showCandidates(const ASRTranscriptReviewCandidate& live,
                                             const ASRTranscriptReviewCandidate& wholeRecording) {
  impl_->build(live, wholeRecording);
}

void QtTranscriptReviewPanel::moveTo(int x, int y) { impl_->window.move(x, y); }

void QtTranscriptReviewPanel::orderFrontWithoutActivating() {
  impl_->window.show();
  impl_->window.raise();
}

bool QtTranscriptReviewPanel::isVisible() const { return impl_->window.isVisible(); }

void QtTranscriptReviewPanel::orderOutAndEmpty() {
  impl_->window.hide();
  impl_->dropContent();
}

QWidget& QtTranscriptReviewPanel::window() const { return impl_->window; }
QWidget* QtTranscriptReviewPanel::content() const { return impl_->content.data(); }

QTextEdit* QtTranscriptReviewPanel::candidateTextView(AgentLoopTranscriptSource source) const {
  const auto found = impl_->candidateTextViews.find(source);
  return found == impl_->candidateTextViews.end() ? nullptr : found->second.data();
}

std::optional<TranscriptReviewScreenArea> QtTranscriptReviewPanel::defaultTargetScreen() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().first();
  if (screen == nullptr) return std::nullopt;
  const QRect area = screen->availableGeometry();
  return TranscriptReviewScreenArea{area.x(), area.y(), area.width(), area.height()};
}

}  // namespace roridud
