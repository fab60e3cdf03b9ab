#include "shell/tray_only_switch.h"

#include <QEvent>

#include "core/desktop/hand_over.h"

namespace corvane {

TrayOnlySwitch::TrayOnlySwitch(QWidget& window, const Connection& connection,
                               std::chrono::milliseconds delay, std::function<bool()> busy,
                               std::function<void()> hand_over)
    : QObject(&window),
      window_(window),
      connection_(connection),
      busy_(std::move(busy)),
      hand_over_(std::move(hand_over)) {
    timer_.setSingleShot(true);
    timer_.setInterval(delay);
    connect(&timer_, &QTimer::timeout, this, &TrayOnlySwitch::on_timeout);
    window_.installEventFilter(this);
    // A run that starts hidden counts from its start.
    if (!window_.isVisible())
        timer_.start();
}

bool TrayOnlySwitch::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &window_) {
        if (event->type() == QEvent::Show) {
            timer_.stop();
        } else if (event->type() == QEvent::Hide && !window_.isVisible()) {
            timer_.start();
        }
    }
    return QObject::eventFilter(watched, event);
}

void TrayOnlySwitch::on_timeout() {
    if (window_.isVisible())
        return;
    // A start or a stop under way finishes in this run, and so does a connect the page has yet
    // to make; the count starts again.
    if (!may_hand_over(connection_.state().phase) || busy_()) {
        timer_.start();
        return;
    }
    hand_over_();
}

}  // namespace corvane
