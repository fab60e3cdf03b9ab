#pragma once
// SIGTERM and SIGINT end the program through its normal exit path, so the engine is stopped and
// the page's storage written out (a killed web engine loses recent localStorage writes).

#include <QObject>
#include <functional>

namespace corvane {

void quit_on_termination_signals(QObject* parent, std::function<void()> quit);

// Before the process replaces its image to start again: SIGTERM and SIGINT are held back from
// here on, and one that came and was not yet acted on is raised again, so that it stays pending
// across the replacement and ends the new image as soon as that listens (a blocked signal and
// the mask survive exec). quit_on_termination_signals lets them through again.
void hold_termination_signals();

}  // namespace corvane
