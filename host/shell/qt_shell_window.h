/*
 * Maps each request of the tray logic onto the main window, the bridge or the application. It owns
 * neither the window nor the bridge, so both must outlive it.
 */
#pragma once
// The tray logic's window and application requests, carried out with Qt.

#include <QApplication>
#include <QSystemTrayIcon>

#include "core/desktop/tray_logic.h"
#include "shell/host_bridge.h"
#include "shell/main_window.h"

namespace corvane {

class QtShellWindow final : public ShellWindow {
  public:
    QtShellWindow(MainWindow& window, HostBridge& bridge) : window_(window), bridge_(bridge) {}

    void show() override { window_.show(); }
    void unminimize() override {
        // Clears only the minimized bit, so other states such as maximized survive.
        window_.setWindowState(window_.windowState() & ~Qt::WindowMinimized);
    }
    void focus() override {
        // Raising changes the stacking order only; activating asks for keyboard input.
        window_.raise();
        window_.activateWindow();
    }
    void hide() override { window_.hide(); }
    void minimize() override { window_.showMinimized(); }
    bool tray_available() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }
    void broadcast(std::string_view event) override {
        // A string_view need not end in a null character, so its size is passed along.
        bridge_.broadcast(QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size())));
    }
    void exit_application(int status) override {
        // Set before the exit, so a close from here on skips the close handler.
        window_.allow_close();
        QCoreApplication::exit(status);
    }

  private:
    MainWindow& window_;
    HostBridge& bridge_;
};

}  // namespace corvane
