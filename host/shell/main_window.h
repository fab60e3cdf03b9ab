#pragma once
// The application's one window: the page in a fixed 480 x 720 frame. A close request is decided by
// the tray logic (hide to the tray, minimize, or close).

#include <QWebEngineView>
#include <functional>

#include "core/desktop/tray_logic.h"

namespace corvane {

class MainWindow : public QWebEngineView {
    Q_OBJECT

  public:
    explicit MainWindow(const QIcon& icon);

    // Decides each close request; not consulted once the application is exiting.
    void set_close_handler(std::function<CloseAction()> handler) {
        close_handler_ = std::move(handler);
    }
    void allow_close() { exiting_ = true; }
    // Shown on the screen: visible and not minimized.
    bool on_screen() const { return isVisible() && !isMinimized(); }

  signals:
    // The window came onto the screen or left it (hidden to the tray, minimized).
    void onScreenChanged(bool on_screen);

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    std::function<CloseAction()> close_handler_;
    bool exiting_ = false;
    void tell_on_screen();
    bool told_on_screen_ = false;
};

}  // namespace corvane
