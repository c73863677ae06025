// The accessibility adapter's test target. Arguments: the field to focus ("area", "line" or "password"), the
// text for that field, and the caret position in UTF-16 units. Writes "ready" to standard error once the
// window is shown with the field focused.

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QString field = argc > 1 ? QString::fromUtf8(argv[1]) : QStringLiteral("area");
  const QString text = argc > 2 ? QString::fromUtf8(argv[2]) : QString();
  const int caret = argc > 3 ? std::stoi(argv[3]) : static_cast<int>(text.size());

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
  // Ready only once the window is active and the field really has focus, so tests never race the window manager.
  auto* poll = new QTimer(&window);
  QObject::connect(poll, &QTimer::timeout, [&window, focusTarget, poll] {
    if (window.isActiveWindow() && focusTarget->hasFocus()) {
      std::fprintf(stderr, "ready\n");
      poll->stop();
    } else {
      window.activateWindow();
      focusTarget->setFocus();
    }
  });
  poll->start(20);
  return QApplication::exec();
}
