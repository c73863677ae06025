// The start-up reference users compare with: the least a Qt Widgets editor does before someone can type into it.
// Its window is shown and painted once; the application's ready line is written at the loop's first turn to wait
// for events after that paint.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEvent>
#include <QPlainTextEdit>

#include <cstdio>
#include <memory>

#include "app/RoridudApp.hpp"

namespace {

class FirstPaint final : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint || painted_) return QObject::eventFilter(watched, event);
    painted_ = true;
    auto* dispatcher = QAbstractEventDispatcher::instance();
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, [connection] {
      QObject::disconnect(*connection);
      std::fprintf(stderr, "%s\n", roridud::RoridudApp::kReadyLine);
      std::fflush(stderr);
    });
    return QObject::eventFilter(watched, event);
  }

 private:
  bool painted_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QPlainTextEdit editor;
  FirstPaint firstPaint;
  editor.viewport()->installEventFilter(&firstPaint);
  editor.resize(480, 320);
  editor.show();
  return QApplication::exec();
}
