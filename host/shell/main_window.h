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

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::function<CloseAction()> close_handler_;
    bool exiting_ = false;
};

}  // namespace corvane
