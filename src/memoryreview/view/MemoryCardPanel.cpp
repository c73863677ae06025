/*
 * Draws the card as a frameless window that stays on top and takes no focus, and turns clicks and
 * key chords into the owner's callbacks. Showing a card builds a new widget tree with geometry
 * computed by hand, swaps it in for the old one, whose texts are wiped, then places the window and
 * sets up the keyboard monitors. Clicks, choices and chords are queued on the window before a
 * callback runs, so a callback may replace the very tree it came from. Concealing wipes the tree
 * and drops the monitors, and the chord grab with them.
 */
#include "memoryreview/view/MemoryCardPanel.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QStandardItemModel>
#include <QSvgRenderer>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <numbers>

#include "memoryreview/view/MemoryCardChordGrab.hpp"
#include "memoryreview/view/MemoryCardIcons.hpp"

namespace roridud {

namespace {

constexpr int cardWidth = static_cast<int>(memoryCardContentWidth);
constexpr int cardHeight = static_cast<int>(memoryCardContentHeight);

const MemoryCardColor textColour{0.949, 0.957, 0.973};
const MemoryCardColor mutedColour{0.631, 0.659, 0.71};
const MemoryCardColor captionColour{0.47, 0.505, 0.57};
const MemoryCardColor optionColour{0.902, 0.918, 0.945};
const MemoryCardColor fieldValueColour{0.82, 0.839, 0.875};

QString qs(const std::string& text) { return QString::fromStdString(text); }

QColor qcolor(const MemoryCardColor& colour) {
  return QColor::fromRgbF(static_cast<float>(colour.red), static_cast<float>(colour.green),
                          static_cast<float>(colour.blue), static_cast<float>(colour.alpha));
}

// The colour as style sheet text, with `alpha` replacing the colour's own when given. For
// `textColour` and 0.1, 0.949 * 255 = 241.995 rounds to 242, and the result is
// rgba(242,244,248,0.100).
QString css(MemoryCardColor colour, std::optional<double> alpha = std::nullopt) {
  if (alpha) colour.alpha = *alpha;
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(std::lround(colour.red * 255))
      .arg(std::lround(colour.green * 255))
      .arg(std::lround(colour.blue * 255))
      .arg(colour.alpha, 0, 'f', 3);
}

// Sizes are the card's points, which are pixels at the scale Qt lays widgets out in.
QFont cardFont(double pixels, QFont::Weight weight, bool monospaced = true) {
  QFont font = QFontDatabase::systemFont(monospaced ? QFontDatabase::FixedFont : QFontDatabase::GeneralFont);
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double dpi = screen != nullptr ? screen->logicalDotsPerInchY() : 96.0;
  // Set in points because that size may be fractional, while QFont's pixel size is a whole number.
  // At 96 dpi, 8.5 pixels become 8.5 * 72 / 96 = 6.375 points.
  font.setPointSizeF(pixels * 72.0 / dpi);
  font.setWeight(weight);
  return font;
}

QPixmap icon(std::string_view name, const MemoryCardColor& tint, QSize size) {
  const qreal scale = qApp->devicePixelRatio();
  // Drawn in device pixels to stay sharp on scaled screens: 22 x 22 at a ratio of 2 is a 44 x 44
  // image, which the pixmap's ratio below turns back into 22 x 22 for layout.
  QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const std::string_view svg = memoryCardIconSVG(name);
  QSvgRenderer renderer(QByteArray(svg.data(), static_cast<qsizetype>(svg.size())));
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // Scaled down proportionally into the box, centred.
  QSizeF drawn = renderer.defaultSize().toSizeF();
  // A 24 x 12 drawing in a 44 x 44 image grows to 44 x 22, and the box below then starts 11 pixels
  // down.
  drawn.scale(QSizeF(image.size()), Qt::KeepAspectRatio);
  const QRectF box((image.width() - drawn.width()) / 2, (image.height() - drawn.height()) / 2, drawn.width(),
                   drawn.height());
  renderer.render(&painter, box);
  // SourceIn keeps the alpha already in the image and takes only the colour from the fill, so the
  // icon's shape and its smoothed edges survive the tint.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(image.rect(), qcolor(tint));
  painter.end();
  QPixmap pixmap = QPixmap::fromImage(image);
  pixmap.setDevicePixelRatio(scale);
  return pixmap;
}

// The card's background: a dark gradient in a rounded outline.
class ShellView final : public QWidget {
 public:
  explicit ShellView(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TranslucentBackground); }

  // Shared by the painting and by the window's mask, so both follow the same corners. The
  // half-pixel inset puts the one-pixel border wholly inside the widget: a pen centred on 0.5
  // covers 0 to 1.
  static QPainterPath outline(QSizeF size) {
    QPainterPath path;
    path.addRoundedRect(QRectF(QPointF(0, 0), size).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
    return path;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (width() <= 0 || height() <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath path = outline(QSizeF(size()));
    // At -68 degrees with y up: towards the lower right on the screen.
    const double angle = -68.0 * std::numbers::pi / 180.0;
    const QPointF direction(std::cos(angle), -std::sin(angle));
    // Half the card's extent along the gradient's direction, so that the end colours fall on two
    // opposite corners. For a 100 x 100 card it is (37.5 + 92.7) / 2, about 65 pixels on either
    // side of the centre.
    const double reach = (std::abs(width() * direction.x()) + std::abs(height() * direction.y())) / 2;
    const QPointF centre = QRectF(rect()).center();
    QLinearGradient gradient(centre - direction * reach, centre + direction * reach);
    gradient.setColorAt(0, QColor::fromRgbF(0.02F, 0.027F, 0.047F, 0.995F));
    gradient.setColorAt(1, QColor::fromRgbF(0.051F, 0.067F, 0.098F, 0.995F));
    painter.fillPath(path, gradient);
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.13F), 1));
    painter.drawPath(path);
  }
};

// The small spinning indicator of an operation in flight.
class SpinnerView final : public QWidget {
 public:
  explicit SpinnerView(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    timer_.setInterval(80);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      // Twelve steps of 80 ms make one turn in 960 ms.
      step_ = (step_ + 1) % 12;
      update();
    });
    timer_.start();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(8, 8);
    for (int spoke = 0; spoke < 12; ++spoke) {
      QColor colour = qcolor(mutedColour);
      // Opacity climbs from 0.15 at spoke `step_` to 1 at the spoke just before it. At step 0,
      // spoke 0 gets 0.15 and spoke 11 gets 0.15 + 0.85 * 11 / 11 = 1. Adding 12 keeps the left
      // side of the remainder from going negative.
      colour.setAlphaF(static_cast<float>(0.15 + 0.85 * ((spoke - step_ + 12) % 12) / 11.0));
      painter.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(QPointF(0, -3.5), QPointF(0, -6.5));
      painter.rotate(30);
    }
  }

 private:
  QTimer timer_;
  int step_ = 0;
};

// The label is sized to its text at once, since the callers place things by its width and height
// without a Qt layout.
QLabel* label(QWidget* parent, const std::string& text, double pixels, QFont::Weight weight,
              const MemoryCardColor& colour) {
  auto* view = new QLabel(qs(text), parent);
  view->setFont(cardFont(pixels, weight));
  // A palette rather than a style sheet: a label's colour is all it needs, and a style sheet per label is most
  // of what building a card costs.
  QPalette palette = view->palette();
  palette.setColor(QPalette::WindowText, qcolor(colour));
  view->setPalette(palette);
  view->adjustSize();
  return view;
}

// Cuts `view`'s text to `width` with an ellipsis where the text would not fit.
void elide(QLabel* view, const std::string& text, int width, Qt::TextElideMode mode) {
  // Measured with the label's present font, so the font must be set before the text is cut.
  const QFontMetrics metrics(view->font());
  view->setText(metrics.elidedText(qs(text), mode, width));
  view->setFixedWidth(width);
}

QWidget* statusBadge(QWidget* parent, const MemoryCardStatusBadgeLayout& badge) {
  auto* view = new QLabel(qs(badge.text), parent);
  view->setObjectName(qs(badge.identifier));
  view->setFont(cardFont(8.5, QFont::DemiBold));
  // The badge's fill is its text colour at a tenth of full opacity. The padding belongs to the
  // style sheet, so the sheet has to be set before adjustSize for the badge's size to include it.
  view->setStyleSheet(QStringLiteral("color:%1;background:%2;border-radius:9px;padding:4px 8px;")
                          .arg(css(badge.color), css(badge.color, 0.1)));
  view->setAccessibleName(qs(badge.accessibilityLabel));
  view->setAccessibleDescription(qs(badge.text));
  view->adjustSize();
  return view;
}

QWidget* metadataField(QWidget* parent, const MemoryCardMetadataFieldLayout& field, int width) {
  auto* frame = new QWidget(parent);
  frame->setObjectName(qs(field.identifier));
  frame->setAttribute(Qt::WA_StyledBackground);
  // Object names may contain dots, which a style sheet selector would read as the start of a class
  // name; a name x.y is therefore written as #x\.y. Selecting by name also keeps the background
  // off the two labels inside.
  frame->setStyleSheet(QStringLiteral("QWidget#%1{background:rgba(255,255,255,0.035);border-radius:8px;}")
                           .arg(QString(qs(field.identifier)).replace('.', QStringLiteral("\\."))));
  frame->setAccessibleName(qs(field.accessibilityLabel));
  // The full value goes here because the visible label may be cut with an ellipsis.
  frame->setAccessibleDescription(qs(field.value));
  QLabel* title = label(frame, field.title, 7.5, QFont::DemiBold, captionColour);
  QLabel* value = label(frame, field.value, 9, QFont::Medium, fieldValueColour);
  const int inner = width - 16;
  elide(title, field.title, inner, Qt::ElideRight);
  elide(value, field.value, inner,
        field.lineBreak == MemoryCardLineBreak::truncateTail ? Qt::ElideRight : Qt::ElideMiddle);
  title->move(8, 5);
  value->move(8, 5 + title->height() + 1);
  // The height follows from the fonts: with a title 12 high and a value 14 high it is 5 + 12 + 1 +
  // 14 + 5 = 37. Callers use it to place whatever comes below.
  frame->setFixedSize(width, 5 + title->height() + 1 + value->height() + 5);
  return frame;
}

QTextEdit* contentReview(QWidget* parent, const std::string& content, const std::string& identifier,
                         const std::string& accessibilityLabel, int height) {
  auto* view = new QTextEdit(parent);
  view->setObjectName(qs(identifier));
  view->setReadOnly(true);
  view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  view->setAcceptRichText(false);
  // Set as plain text, so markup in the content appears as the characters it is made of and is not
  // interpreted. Long content wraps and scrolls vertically within the fixed height.
  view->setPlainText(qs(content));
  view->setFont(cardFont(11.5, QFont::Normal, false));
  view->setFrameStyle(QFrame::NoFrame);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  view->setLineWrapMode(QTextEdit::WidgetWidth);
  view->document()->setDocumentMargin(0);
  view->setStyleSheet(QStringLiteral("QTextEdit{background:rgba(255,255,255,0.045);border:none;border-radius:10px;"
                                     "color:%1;padding:7px 9px;}"
                                     "QScrollBar:vertical{background:transparent;width:7px;margin:2px 0px;}"
                                     "QScrollBar::handle:vertical{background:rgba(255,255,255,0.2);border-radius:3px;"
                                     "min-height:18px;}"
                                     "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0px;}"
                                     "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:none;}")
                          .arg(css(textColour)));
  view->viewport()->setAutoFillBackground(false);
  view->setAccessibleName(qs(accessibilityLabel));
  // The top of 0 is provisional: both builders move the view below its caption once they know that
  // caption's height.
  view->setGeometry(16, 0, cardWidth - 32, height);
  return view;
}

}  // namespace

struct MemoryCardPanel::Impl {
  // The program's own key presses while a card is up: a chord typed in another window of this program.
  class KeyMonitor final : public QObject {
   public:
    explicit KeyMonitor(Impl& owner) : owner_(owner) {}

   protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
      // Qt hands a key press to the window object as well as to the focused widget; looking at
      // widgets alone avoids reporting it for the window object too.
      if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        const auto* key = static_cast<QKeyEvent*>(event);
        MemoryCardKeyEvent press;
        press.autoRepeat = key->isAutoRepeat();
        press.shift = key->modifiers().testFlag(Qt::ShiftModifier);
        press.control = key->modifiers().testFlag(Qt::ControlModifier);
        press.alt = key->modifiers().testFlag(Qt::AltModifier);
        press.super = key->modifiers().testFlag(Qt::MetaModifier);
        switch (key->key()) {
          case Qt::Key_Return:
          case Qt::Key_Enter: press.charactersIgnoringModifiers = "\r"; break;
          case Qt::Key_Escape: press.charactersIgnoringModifiers = "\x1b"; break;
          case Qt::Key_R: press.charactersIgnoringModifiers = "r"; break;
          case Qt::Key_Period: press.charactersIgnoringModifiers = "."; break;
          default: break;
        }
        // Other keys are passed on too, without characters set here; keyboardAction() decides what
        // counts as a shortcut.
        owner_.keyPressed(press);
      }
      return false;  // the press goes on to the window it was meant for
    }

   private:
    Impl& owner_;
  };

  // Both sources of key presses, held for as long as a card is up. Whether a lease exists is also
  // how a queued shortcut tells that the card has not been concealed meanwhile.
  struct MonitorLease {
    std::unique_ptr<MemoryCardChordGrab> grab;
    std::unique_ptr<KeyMonitor> local;
    ~MonitorLease() {
      // The filter has to leave the application before the monitor is destroyed. Without an
      // application object there is no longer anything to remove it from.
      if (local && qApp != nullptr) qApp->removeEventFilter(local.get());
    }
  };

  MemoryCardPanel& owner;
  Options options;
  std::unique_ptr<QWidget> window;
  // The tree now in the window. These are QPointers because Qt owns the widgets and deletes them
  // later from the event loop; a pointer to a deleted widget reads as null instead of dangling.
  QPointer<QWidget> content;
  QPointer<QComboBox> destinationPopup;
  QPointer<QPushButton> cancelButton;
  std::unique_ptr<MonitorLease> lease;
  std::vector<std::string> refused;
  // The refusals as of the last attempt to grab, so that the same list is not logged again for
  // each new card.
  std::vector<std::string> loggedRefused;

  Impl(MemoryCardPanel& panel, Options given) : owner(panel), options(std::move(given)) {
    // The window never takes the keyboard from the program the user is typing in, so chords have
    // to come from the grab or from the application-wide filter and not from key events sent to
    // the card.
    window = std::make_unique<QWidget>(
        nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    window->setObjectName(QStringLiteral("roridud.memory-card.window"));
    window->setWindowTitle(QStringLiteral("Roridud Memory Card"));
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->setAttribute(Qt::WA_TranslucentBackground);
    window->resize(cardWidth, cardHeight);
    // Without a compositor a translucent corner would show black: the window is cut to the card's outline.
    window->setMask(QRegion(ShellView::outline(QSizeF(cardWidth, cardHeight)).toFillPolygon().toPolygon()));
    content = new QWidget(window.get());
    content->resize(0, 0);
  }

  // Ends the listener thread while the window it posts to still exists. Calls still queued on the
  // window are discarded when the window is destroyed, so none of them reaches a dead Impl.
  ~Impl() { lease.reset(); }

  void keyPressed(const MemoryCardKeyEvent& press) {
    const std::optional<MemoryCardUIAction> action = keyboardAction(press);
    if (!action) return;
    // Handed to the main thread's next turn, resolved against whatever is on the card then.
    QMetaObject::invokeMethod(
        window.get(), [this, action = *action] {
          // Read when the call runs: a shortcut that was queued before the card was concealed
          // finds no lease and does nothing.
          if (lease && owner.onShortcut) owner.onShortcut(action);
        },
        Qt::QueuedConnection);
  }

  void ensureKeyboardMonitors() {
    // Replacing one card with another keeps the running monitors; only conceal() ends them, so the
    // next card after that tries the grab afresh.
    if (lease) return;
    lease = std::make_unique<MonitorLease>();
    lease->local = std::make_unique<KeyMonitor>(*this);
    qApp->installEventFilter(lease->local.get());
    refused.clear();
    // The grab speaks to an X server directly, so it is tried only when Qt itself runs on xcb.
    // Otherwise the filter alone reports chords, and `refused` stays empty because nothing was
    // asked for.
    if (!options.grabsChords || QGuiApplication::platformName() != QStringLiteral("xcb")) return;
    // The listener may call back before `lease->grab` is even assigned. That does no harm, as the
    // callback touches nothing but the window's event queue, which is worked off after this method
    // returns.
    QWidget* target = window.get();
    lease->grab = MemoryCardChordGrab::grab(
        [this, target](const MemoryCardKeyEvent& press) {
          // On the grab's thread: only a hop to the main thread, which the window's life bounds.
          QMetaObject::invokeMethod(target, [this, press] { keyPressed(press); }, Qt::QueuedConnection);
        },
        refused);
    // Logged only when the list differs from the last one. An attempt with no refusals empties the
    // remembered list, so the same refusal coming back after it is logged again.
    if (!refused.empty() && refused != loggedRefused && options.log) {
      std::string names;
      for (const std::string& chord : refused) names += (names.empty() ? "" : "、") + chord;
      options.log("Memory Card 的快捷键 " + names + " 已被其他程序占用；只在本程序窗口有键盘焦点时有效");
    }
    loggedRefused = refused;
  }

  void press(MemoryCardUIAction action, const Uuid& presentationID) {
    // After the click has been handled: the owner may replace the content, and with it this button.
    QMetaObject::invokeMethod(
        window.get(), [this, action, presentationID] {
          if (owner.onActionPressed) owner.onActionPressed(action, presentationID);
        },
        Qt::QueuedConnection);
  }

  QPushButton* button(QWidget* parent, const MemoryCardButtonLayout& layout) {
    auto* view = new QPushButton(qs(layout.title), parent);
    view->setObjectName(qs(layout.identifier));
    view->setFont(cardFont(9.5, QFont::DemiBold));
    // Focus comes by the Tab key only; a click presses the button without moving focus to it.
    view->setFocusPolicy(Qt::TabFocus);
    view->setCursor(Qt::PointingHandCursor);
    view->setStyleSheet(QStringLiteral("QPushButton{background:%1;border:none;border-radius:9px;color:%2;"
                                       "padding:0px 12px;}QPushButton:pressed{background:%3;}")
                            .arg(css(layout.background), css(layout.tint), css(layout.tint, 0.28)));
    view->setAccessibleName(qs(layout.accessibilityLabel));
    view->setAccessibleDescription(qs(layout.accessibilityHelp));
    view->setToolTip(qs(layout.toolTip));
    const QFontMetrics metrics(view->font());
    // The 24 pixels are the style sheet's padding of 12 on either side. With a minimum of 80, a
    // title 70 wide gives 94 and one 40 wide gives 80.
    view->setFixedSize(std::max(static_cast<int>(layout.minimumWidth), metrics.horizontalAdvance(view->text()) + 24),
                       30);
    // The action and the presentation's ID are fixed when the button is built, so a click reports
    // the card it was made for. The connection ends with the button, but the call that press()
    // queues belongs to the window and still arrives if the button is deleted in between.
    QObject::connect(view, &QPushButton::clicked, view,
                     [this, action = layout.action, id = layout.presentationID] { press(action, id); });
    return view;
  }

  // The notice at the bottom left and the action row at the bottom right, centred on one line.
  void bottomRow(QWidget* shell, const std::string& notice, const std::vector<QWidget*>& actions) {
    int rowWidth = 0;
    int rowHeight = 0;
    for (QWidget* action : actions) {
      // The gap of 8 goes between neighbours only: widths 80 and 100 add up to 188.
      rowWidth += action->width() + (rowWidth > 0 ? 8 : 0);
      rowHeight = std::max(rowHeight, action->height());
    }
    QLabel* noticeView = label(shell, notice, 8.5, QFont::Medium, mutedColour);
    noticeView->setObjectName(QStringLiteral("roridud.memory-card.retention-notice"));
    noticeView->setAccessibleName(QStringLiteral("Retention disclosure"));
    noticeView->setAccessibleDescription(qs(notice));
    const int rowLeft = cardWidth - 14 - rowWidth;
    // The notice gets what the row leaves over, from its left edge at 18 to 12 pixels before the
    // first action. The lower bound of 0 keeps a very wide row from producing a negative width.
    elide(noticeView, notice, std::max(0, rowLeft - 12 - 18), Qt::ElideRight);
    noticeView->move(18, cardHeight - 17 - noticeView->height());
    // The notice sets the line and the actions are centred on it, so a 30-pixel button and the
    // 16-pixel spinner end up level.
    const int centre = noticeView->y() + noticeView->height() / 2;
    int x = rowLeft;
    for (QWidget* action : actions) {
      action->move(x, centre - action->height() / 2);
      x += action->width() + 8;
    }
    (void)rowHeight;
  }

  // Icon, title stack and status badge on the top line; returns the bottom of the icon.
  int header(QWidget* shell, const std::string& iconName, const MemoryCardColor& tint, const std::string& title,
             const std::string& subtitle, const MemoryCardStatusBadgeLayout& badge) {
    auto* iconView = new QLabel(shell);
    iconView->setObjectName(QStringLiteral("roridud.memory-card.icon"));
    iconView->setPixmap(icon(iconName, tint, QSize(22, 22)));
    iconView->setGeometry(18, 17, 22, 22);
    const int centre = 17 + 11;
    QLabel* titleView = label(shell, title, 13, QFont::DemiBold, textColour);
    QLabel* subtitleView = label(shell, subtitle, 9, QFont::Medium, mutedColour);
    // The two lines are centred on the icon as one block. With heights 16 and 12 the stack is 29,
    // so the title starts at 28 - 14 = 14 and the subtitle at 14 + 16 + 1 = 31.
    const int stack = titleView->height() + 1 + subtitleView->height();
    titleView->move(18 + 22 + 9, centre - stack / 2);
    subtitleView->move(18 + 22 + 9, titleView->y() + titleView->height() + 1);
    QWidget* badgeView = statusBadge(shell, badge);
    badgeView->move(cardWidth - 16 - badgeView->width(), centre - badgeView->height() / 2);
    return 17 + 22;
  }

  // The empty root of a card, covering the whole window. It is already a child of the window, but
  // it stays hidden until install() shows it, because widgets added to a visible parent do not
  // appear by themselves.
  ShellView* shell(const std::string& identifier, const std::string& label, const std::string& value,
                   const std::string& help) {
    auto* view = new ShellView(window.get());
    view->setObjectName(qs(identifier));
    view->setAccessibleName(qs(label));
    view->setAccessibleDescription(qs(value));
    view->setToolTip(QString());
    view->setWhatsThis(qs(help));
    view->setGeometry(0, 0, cardWidth, cardHeight);
    return view;
  }

  // Builds from top to bottom, each block placed by the measured height of the one above it; the
  // action row alone is anchored to the card's bottom edge.
  QWidget* buildReview(const MemoryCardReviewLayout& layout) {
    ShellView* root = shell(layout.shellIdentifier, layout.shellAccessibilityLabel, layout.shellAccessibilityValue,
                            layout.shellAccessibilityHelp);
    const int iconBottom = header(root, layout.iconName, layout.iconTint, layout.title, layout.subtitle, layout.badge);
    QLabel* caption = label(root, layout.sectionCaption, 8.5, QFont::DemiBold, captionColour);
    caption->move(18, iconBottom + 14);
    QTextEdit* text = contentReview(root, layout.content, layout.contentIdentifier, layout.contentAccessibilityLabel,
                                    static_cast<int>(layout.contentHeight));
    text->move(16, caption->y() + caption->height() + 5);
    // Destination and scope on one line, retention and egress below; the left column is 250 wide.
    const int rightLeft = 16 + 250 + 8;
    const int rightWidth = cardWidth - 16 - rightLeft;
    int top = text->y() + text->height() + 11;
    // Fields are taken in pairs: four fill rows 0 and 2, and an odd last one would not be shown.
    // Writing `row + 1 < size` also holds for an empty list, where `size - 1` would wrap around.
    for (std::size_t row = 0; row + 1 < layout.fields.size(); row += 2) {
      QWidget* left = metadataField(root, layout.fields[row], 250);
      QWidget* right = metadataField(root, layout.fields[row + 1], rightWidth);
      left->move(16, top);
      right->move(rightLeft, top);
      top += left->height() + 7;
    }
    std::vector<QWidget*> actions;
    QPushButton* previous = nullptr;
    QPushButton* first = nullptr;
    for (const MemoryCardButtonLayout& buttonLayout : layout.actions.buttons) {
      QPushButton* view = button(root, buttonLayout);
      if (previous != nullptr) QWidget::setTabOrder(previous, view);
      if (first == nullptr) first = view;
      previous = view;
      actions.push_back(view);
    }
    // With a single button, `first` and `previous` are the same widget and there is no pair to put
    // in order.
    if (previous != nullptr && first != previous) QWidget::setTabOrder(previous, first);
    if (layout.actions.spinnerAccessibilityLabel) {
      auto* spinner = new SpinnerView(root);
      spinner->setObjectName(QStringLiteral("roridud.memory-card.progress"));
      spinner->setAccessibleName(qs(*layout.actions.spinnerAccessibilityLabel));
      // Added after the buttons, which puts the spinner at the right end of the row.
      actions.push_back(spinner);
    }
    bottomRow(root, layout.retentionNotice, actions);
    return root;
  }

  QWidget* buildDestinationSelection(const MemoryDestinationSelectionLayout& layout) {
    ShellView* root = shell(layout.shellIdentifier, layout.shellAccessibilityLabel, layout.shellAccessibilityValue,
                            layout.shellAccessibilityHelp);
    const MemoryCardColor blue = memoryCardActionColor(MemoryCardUIAction::save);
    const int iconBottom = header(root, layout.iconName, blue, layout.title, layout.subtitle, layout.badge);
    QLabel* caption = label(root, layout.sectionCaption, 8.5, QFont::DemiBold, captionColour);
    caption->move(18, iconBottom + 12);
    QTextEdit* text = contentReview(root, layout.content, "roridud.memory-card.exact-content",
                                    layout.contentAccessibilityLabel, static_cast<int>(layout.contentHeight));
    text->move(16, caption->y() + caption->height() + 5);
    const int top = text->y() + text->height() + 9;
    // This layout must bring at least two fields; at() throws std::out_of_range if it does not.
    QWidget* scope = metadataField(root, layout.fields.at(0), 250);
    QWidget* retention = metadataField(root, layout.fields.at(1), cardWidth - 16 - (16 + 250 + 8));
    scope->move(16, top);
    retention->move(16 + 250 + 8, top);
    QLabel* destinationCaption = label(root, layout.destinationCaption, 8, QFont::DemiBold, captionColour);
    destinationCaption->move(18, top + scope->height() + 8);

    auto* popup = new QComboBox(root);
    popup->setObjectName(qs(layout.popup.identifier));
    popup->setFont(cardFont(9.5, QFont::Medium));
    popup->setFocusPolicy(Qt::TabFocus);
    popup->setStyleSheet(QStringLiteral("QComboBox{background:rgba(255,255,255,0.055);border:1px solid "
                                        "rgba(255,255,255,0.08);border-radius:8px;color:%1;padding-left:10px;"
                                        "padding-right:26px;}QComboBox::drop-down{width:0px;border:none;}"
                                        "QComboBox::down-arrow{image:none;}"
                                        "QComboBox QAbstractItemView{background:#0d1119;color:%2;}")
                             .arg(css(mutedColour), css(optionColour)));
    for (std::size_t index = 0; index < layout.popup.items.size(); ++index) {
      popup->addItem(qs(layout.popup.items[index]));
      popup->setItemData(static_cast<int>(index), qcolor(index == 0 ? mutedColour : optionColour),
                         Qt::ForegroundRole);
    }
    popup->setCurrentIndex(layout.popup.selectedIndex);
    popup->setAccessibleName(qs(layout.popup.accessibilityLabel));
    popup->setAccessibleDescription(qs(layout.popup.accessibilityHelp));
    popup->setGeometry(16, destinationCaption->y() + destinationCaption->height() + 3, cardWidth - 32, 29);
    auto* disclosure = new QLabel(popup);
    disclosure->setObjectName(QStringLiteral("roridud.memory-card.destination.disclosure"));
    disclosure->setPixmap(icon("chevron.up.chevron.down", fieldValueColour, QSize(11, 14)));
    // The arrow lies on top of the popup, so without this a click on it would not open the list.
    // The style sheet hides the combo box's own arrow, and its right padding of 26 keeps the text
    // clear of this one, which takes up 10 + 11 = 21.
    disclosure->setAttribute(Qt::WA_TransparentForMouseEvents);
    disclosure->setGeometry(popup->width() - 10 - 11, (29 - 14) / 2, 11, 14);
    // `activated` fires for a choice made by the user, even of the entry already selected, and not
    // for the setCurrentIndex call above or for the clear() in scrub(). A change signal would
    // report those as choices.
    QObject::connect(popup, &QComboBox::activated, popup, [this, id = layout.popup.presentationID](int index) {
      QMetaObject::invokeMethod(
          window.get(), [this, index, id] {
            if (owner.onDestinationChosen) owner.onDestinationChosen(index, id);
          },
          Qt::QueuedConnection);
    });
    // Remembered so that disableDestinationSelection() can reach the popup and the cancel button
    // without searching the tree.
    destinationPopup = popup;

    QPushButton* cancel = button(root, layout.cancelButton);
    QWidget::setTabOrder(cancel, popup);
    QWidget::setTabOrder(popup, cancel);
    cancelButton = cancel;
    bottomRow(root, layout.retentionNotice, {cancel});
    return root;
  }

  // A tree that leaves the window keeps no readable text, for the eye or for an assistive tool.
  static void scrub(QWidget* view) {
    if (view == nullptr) return;
    // Children come first, so labels nested in a field or in the popup are wiped as well. It runs
    // at once, whereas the widgets themselves live on until the event loop deletes them.
    for (QObject* child : view->children()) {
      if (child->isWidgetType()) scrub(static_cast<QWidget*>(child));
    }
    if (auto* text = qobject_cast<QTextEdit*>(view)) text->clear();
    if (auto* text = qobject_cast<QPlainTextEdit*>(view)) text->clear();
    if (auto* text = qobject_cast<QLabel*>(view)) text->clear();
    if (auto* popup = qobject_cast<QComboBox*>(view)) {
      popup->setEnabled(false);
      popup->clear();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(view)) {
      button->setEnabled(false);
      button->setText(QString());
    }
    view->setToolTip(QString());
    view->setWhatsThis(QString());
    view->setAccessibleName(QString());
    view->setAccessibleDescription(QString());
    view->hide();
  }

  // Puts a finished tree into the window in place of the old one. The new tree is complete by now,
  // so the window goes from one card to the next within a single turn of the event loop.
  void install(QWidget* next) {
    if (content == next) return;
    if (content) {
      scrub(content);
      // Later: the press being handled may belong to this tree.
      content->deleteLater();
    }
    content = next;
    next->show();
  }

  void place(std::optional<MemoryCardRect> frame) {
    // Without a frame the window keeps its present position and size.
    if (!frame) return;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    // The frame's origin is the primary screen's bottom left; Qt's is its top left.
    const QRect primary = screen->geometry();
    // On a screen 1080 high that starts at 0, a frame with y 100 and height 300 gets its top edge
    // at 1080 - 100 - 300 = 680.
    const double bottom = primary.y() + primary.height();
    window->setGeometry(static_cast<int>(std::lround(frame->x)),
                        static_cast<int>(std::lround(bottom - frame->y - frame->height)),
                        static_cast<int>(std::lround(frame->width)), static_cast<int>(std::lround(frame->height)));
  }

  void bringUp() {
    window->show();
    window->raise();
  }

  void conceal() {
    if (content) {
      scrub(content);
      content->deleteLater();
    }
    destinationPopup.clear();
    cancelButton.clear();
    // Waits for the listener thread to end. That cannot deadlock, because the thread's callback
    // queues its work and never waits for this thread.
    lease.reset();
    window->hide();
    content = new QWidget(window.get());
    content->resize(0, 0);
  }
};

MemoryCardPanel::MemoryCardPanel(Options options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {}
MemoryCardPanel::MemoryCardPanel() : MemoryCardPanel(Options{}) {}
// Defined here, where Impl is a complete type, as deleting it through a unique_ptr requires.
MemoryCardPanel::~MemoryCardPanel() = default;

// Replaces the three callbacks with ones that forward to `controller`. They hold it weakly, so the
// panel does not keep it alive, and a press that arrives after it is gone does nothing.
void MemoryCardPanel::routeTo(MemoryCardController& controller) {
  const WeakPtr<MemoryCardController> weak = controller.weakPtr();
  onActionPressed = [weak](MemoryCardUIAction action, const Uuid& presentationID) {
    if (MemoryCardController* target = weak.get()) target->actionPressed(action, presentationID);
  };
  onDestinationChosen = [weak](int index, const Uuid& presentationID) {
    if (MemoryCardController* target = weak.get()) target->destinationChosen(index, presentationID);
  };
  onShortcut = [weak](MemoryCardUIAction action) {
    if (MemoryCardController* target = weak.get()) target->performShortcut(action);
  };
}

std::optional<MemoryCardRect> MemoryCardPanel::targetVisibleFrame() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return std::nullopt;
  const QRect primary = screen->geometry();
  const QRect available = screen->availableGeometry();
  const double bottom = primary.y() + primary.height();
  // Turns Qt's downward y into one measured up from the primary screen's bottom edge, the inverse
  // of place(). On a 1080-high screen with a 40-pixel bar at the bottom, the free area has top 0
  // and height 1040, so y is 1080 - 1040 = 40.
  return MemoryCardRect{static_cast<double>(available.x()), bottom - (available.y() + available.height()),
                        static_cast<double>(available.width()), static_cast<double>(available.height())};
}

void MemoryCardPanel::show(const MemoryCardReviewLayout& content, std::optional<MemoryCardRect> frame) {
  // A review card has no popup. Forgetting the old one first means a later
  // disableDestinationSelection() does not touch a tree on its way out.
  impl_->destinationPopup.clear();
  impl_->cancelButton.clear();
  impl_->install(impl_->buildReview(content));
  impl_->place(frame);
  impl_->ensureKeyboardMonitors();
  impl_->bringUp();
}

void MemoryCardPanel::showDestinationSelection(const MemoryDestinationSelectionLayout& content,
                                               std::optional<MemoryCardRect> frame) {
  // Building comes before installing, so the remembered popup and cancel button are already the
  // new ones when the old tree is wiped.
  impl_->install(impl_->buildDestinationSelection(content));
  impl_->place(frame);
  impl_->ensureKeyboardMonitors();
  impl_->bringUp();
}

// Shuts off choosing and cancelling while the card stays on screen. On a review card, or after
// conceal(), both pointers are null and nothing happens.
void MemoryCardPanel::disableDestinationSelection() {
  if (impl_->destinationPopup) impl_->destinationPopup->setEnabled(false);
  if (impl_->cancelButton) impl_->cancelButton->setEnabled(false);
}

void MemoryCardPanel::conceal() { impl_->conceal(); }

bool MemoryCardPanel::isVisible() const { return impl_->window->isVisible(); }

QWidget* MemoryCardPanel::window() const { return impl_->window.get(); }

// True as soon as one chord is held, even if others were refused; refusedChords() tells which.
bool MemoryCardPanel::chordsGrabbed() const { return impl_->lease && impl_->lease->grab; }

// Describes the latest attempt and outlives conceal(); it is reset when the next card sets up its
// monitors.
const std::vector<std::string>& MemoryCardPanel::refusedChords() const { return impl_->refused; }

}  // namespace roridud
