#pragma once
// How the main window first appears. Starting in the tray keeps the page loading behind a hidden
// window (the tray's connect needs it); without a tray to bring a hidden window back, the window
// starts minimized instead.

namespace corvane {

enum class StartWindow { Shown, HiddenInTray, Minimized };

inline StartWindow start_window(bool minimize_on_start, bool tray_available) {
    if (!minimize_on_start)
        return StartWindow::Shown;
    return tray_available ? StartWindow::HiddenInTray : StartWindow::Minimized;
}

}  // namespace corvane
