#pragma once
// Counts how long the main window has been hidden and, past the delay, asks for the hand-over
// to tray-only mode: the web engine's processes then end, and the tray carries on alone.

#include <QObject>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>

#include "core/connection/connection.h"

namespace corvane {

class TrayOnlySwitch : public QObject {
    Q_OBJECT

  public:
    // Watches `window`; calls `hand_over` once it has been hidden for `delay` with the connection
    // settled and nothing under way that the page or the host's own work still holds (`busy`: a
    // connect the page has yet to make, a keyring prompt). A minimized window is not hidden: the
    // taskbar brings it back, page and all.
    TrayOnlySwitch(QWidget& window, const Connection& connection, std::chrono::milliseconds delay,
                   std::function<bool()> busy, std::function<void()> hand_over);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void on_timeout();

    QWidget& window_;
    const Connection& connection_;
    std::function<bool()> busy_;
    std::function<void()> hand_over_;
    QTimer timer_;
};

}  // namespace corvane
