// The accessibility adapter's test target. Arguments: the field to focus ("area", "line", "password", or
// "autocorrect": a text area that rewrites whatever is typed into it in capitals, as autocorrecting fields
// do), the text for that field, the caret position in UTF-16 units, and optionally "copy" to put that text on
// the clipboard first as plain text, HTML and a private type. Writes "ready" to standard error once the window
// is shown with the field focused (and the clipboard taken). SIGUSR1 moves the focus to the next field (the text
// area after the password field) and writes "moved" once the new field has it. SIGUSR2 writes the focused field's
// text as the widget holds it, as "text [TEXT]". Once ready, every change of the text area's or the line's text is
// written as "now [TEXT] at NS", NS the moment on CLOCK_MONOTONIC, so that a measurement sees when text appeared.

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QLineEdit>
#include <QMainWindow>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <time.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {
volatile std::sig_atomic_t focusMoveRequested = 0;
void requestFocusMove(int) { focusMoveRequested = 1; }
volatile std::sig_atomic_t textRequested = 0;
void requestText(int) { textRequested = 1; }
}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QString field = argc > 1 ? QString::fromUtf8(argv[1]) : QStringLiteral("area");
  const QString text = argc > 2 ? QString::fromUtf8(argv[2]) : QString();
  const int caret = argc > 3 ? std::stoi(argv[3]) : static_cast<int>(text.size());
  const bool copy = argc > 4 && QString::fromUtf8(argv[4]) == QStringLiteral("copy");

  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Roridud test editor"));
  auto* central = new QWidget(&window);
  auto* layout = new QVBoxLayout(central);
  auto* area = new QTextEdit(central);
  area->setAccessibleName(QStringLiteral("area"));
  auto* line = new QLineEdit(central);
  line->setAccessibleName(QStringLiteral("line"));
  auto* password = new QLineEdit(central);
  password->setAccessibleName(QStringLiteral("password"));
  password->setEchoMode(QLineEdit::Password);
  layout->addWidget(area);
  layout->addWidget(line);
  layout->addWidget(password);
  window.setCentralWidget(central);

  if (field == QStringLiteral("line") || field == QStringLiteral("password")) {
    QLineEdit* target = field == QStringLiteral("line") ? line : password;
    target->setText(text);
    target->setCursorPosition(caret);
  } else {
    if (field == QStringLiteral("autocorrect")) {
      area->setAccessibleName(QStringLiteral("autocorrect"));
      QObject::connect(area, &QTextEdit::textChanged, area, [area] {
        const QString typed = area->toPlainText();
        const QString corrected = typed.toUpper();
        if (corrected == typed) return;
        const int position = area->textCursor().position();
        area->setPlainText(corrected);
        QTextCursor moved = area->textCursor();
        moved.setPosition(position);
        area->setTextCursor(moved);
      });
    }
    area->setPlainText(text);
    QTextCursor cursor = area->textCursor();
    cursor.setPosition(caret);
    area->setTextCursor(cursor);
  }

  window.resize(640, 480);
  window.show();
  window.activateWindow();
  QWidget* focusTarget = field == QStringLiteral("line") ? static_cast<QWidget*>(line)
                         : field == QStringLiteral("password") ? static_cast<QWidget*>(password)
                                                                : static_cast<QWidget*>(area);
  focusTarget->setFocus();
  if (copy) {
    auto* data = new QMimeData();
    data->setText(text);
    data->setHtml(QStringLiteral("<b>") + text.toHtmlEscaped() + QStringLiteral("</b>"));
    data->setData(QStringLiteral("application/x-roridud-editor"), text.toUtf8().toBase64());
    QApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
  }
  const auto tellChange = [](const QString& text) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "now [%s] at %lld\n", text.toUtf8().constData(),
                 static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
  };
  const auto tellChanges = [area, line, tellChange] {
    QObject::connect(line, &QLineEdit::textChanged, line, tellChange);
    QObject::connect(area, &QTextEdit::textChanged, area, [area, tellChange] { tellChange(area->toPlainText()); });
  };
  // Ready only once the window is active and the field really has focus, so tests never race the window manager.
  // Still not ready after 500 looks (ten seconds or more), it says once which of the three it waits for: a test
  // that waited out its budget then shows whether the window manager withheld the focus or the editor's loop stopped
  // turning (no such line).
  auto* poll = new QTimer(&window);
  QObject::connect(poll, &QTimer::timeout, [&window, focusTarget, poll, copy, tellChanges, polls = 0]() mutable {
    const bool active = window.isActiveWindow();
    const bool focused = focusTarget->hasFocus();
    const bool owned = !copy || QApplication::clipboard()->ownsClipboard();
    if (active && focused && owned) {
      std::fprintf(stderr, "ready\n");
      poll->stop();
      tellChanges();
    } else {
      if (++polls == 500) {
        std::fprintf(stderr, "still waiting after 500 looks: window active %d, field focused %d, clipboard held %d\n",
                     active, focused, owned);
      }
      window.activateWindow();
      focusTarget->setFocus();
    }
  });
  poll->start(20);

  std::signal(SIGUSR1, requestFocusMove);
  auto* mover = new QTimer(&window);
  QObject::connect(mover, &QTimer::timeout, [area, line, password] {
    if (focusMoveRequested == 0) return;
    QWidget* next = area->hasFocus() ? static_cast<QWidget*>(line)
                    : line->hasFocus() ? static_cast<QWidget*>(password)
                                       : static_cast<QWidget*>(area);
    next->setFocus();
    if (next->hasFocus()) {
      focusMoveRequested = 0;
      std::fprintf(stderr, "moved\n");
    }
  });
  mover->start(20);

  std::signal(SIGUSR2, requestText);
  auto* teller = new QTimer(&window);
  QObject::connect(teller, &QTimer::timeout, [area, line, password] {
    if (textRequested == 0) return;
    textRequested = 0;
    const QString text = line->hasFocus()       ? line->text()
                         : password->hasFocus() ? password->text()
                                                : area->toPlainText();
    std::fprintf(stderr, "text [%s]\n", text.toUtf8().constData());
  });
  teller->start(20);
  return QApplication::exec();
}
