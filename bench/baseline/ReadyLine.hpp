#pragma once

#include <QAbstractEventDispatcher>
#include <QObject>

#include <cstdio>
#include <memory>

#include "app/RoridudApp.hpp"

namespace roridud::bench {

// Writes the application's ready line the first time the loop is about to wait for events, as the application
// does; call it with the loop running (from a zero timer).
inline void sayReadyWhenTheLoopFirstWaits() {
  auto* dispatcher = QAbstractEventDispatcher::instance();
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, [connection] {
    QObject::disconnect(*connection);
    std::fprintf(stderr, "%s\n", RoridudApp::kReadyLine);
    std::fflush(stderr);
  });
}

}  // namespace roridud::bench
