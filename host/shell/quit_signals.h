#pragma once
// SIGTERM and SIGINT end the program through its normal exit path, so the engine is stopped and
// the page's storage written out (a killed web engine loses recent localStorage writes).

#include <QObject>
#include <functional>

namespace corvane {

void quit_on_termination_signals(QObject* parent, std::function<void()> quit);

}  // namespace corvane
