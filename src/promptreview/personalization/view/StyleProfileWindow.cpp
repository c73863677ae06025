#include "promptreview/personalization/view/StyleProfileWindow.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <vector>

namespace roridud {

std::size_t StyleProfileWindow::runModal(const StyleProfileAlert& alert) {
  QMessageBox box;
  box.setObjectName(QStringLiteral("roridud.style-profile"));
  box.setWindowTitle(QString::fromStdString(alert.messageText));
  box.setText(QString::fromStdString(alert.messageText));
  box.setInformativeText(QString::fromStdString(alert.informativeText));
  box.setTextFormat(Qt::PlainText);
  std::vector<QPushButton*> buttons;
  for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
    const QString label = QString::fromStdString(alert.buttons[i]);
    // Close is the window's cancel: Escape and the window manager's close choose it.
    QPushButton* button = box.addButton(label, i == 0 ? QMessageBox::RejectRole : QMessageBox::ActionRole);
    button->setObjectName(label);
    button->setAccessibleName(label);
    buttons.push_back(button);
  }
  if (!buttons.empty()) box.setEscapeButton(buttons.front());
  // The application comes to the front with its window, whatever else is active.
  box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  box.show();
  box.raise();
  box.activateWindow();
  box.exec();
  const auto* clicked = box.clickedButton();
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (buttons[i] == clicked) return i;
  }
  return 0;
}

}  // namespace roridud
