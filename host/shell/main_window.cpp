/*
 * Builds the fixed-size window, centres it, and settles close requests and zoom keys. Closing is
 * put to the handler unless exiting_ is set; zoom keys are caught by an application-wide event
 * filter before the page's widgets get them.
 */
#include "shell/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QScreen>

#include "core/desktop/page_zoom.h"

namespace corvane {
namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 720;

ZoomKey zoom_key(const QKeyEvent* key) {
    if (!(key->modifiers() & Qt::ControlModifier))
        return ZoomKey::None;
    switch (key->key()) {
        case Qt::Key_Plus:
        // On many layouts plus is Shift with the equals key, so Ctrl and = zooms in without Shift.
        case Qt::Key_Equal:
            return ZoomKey::In;
        case Qt::Key_Minus:
            return ZoomKey::Out;
        case Qt::Key_0:
            return ZoomKey::Reset;
        default:
            return ZoomKey::None;
    }
}

}  // namespace

MainWindow::MainWindow(const QIcon& icon) {
    setWindowTitle(QStringLiteral("Corvane Beta v1.0.0"));
    setWindowIcon(icon);
    setFixedSize(kWidth, kHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        // For an available area of 1920 x 1040 at the origin, the centre is (959, 519) and the
        // window goes to (719, 159).
        move(available.center() - QPoint(kWidth / 2, kHeight / 2));
    }
    // The window keeps its size and the page reflows, so text can be enlarged for reading
    // (Ctrl + / − / 0). The web view's inner widget receives the keys, so the filter sits on the
    // application.
    qApp->installEventFilter(this);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The order matters: once exiting_ is set the handler is not called, and with no handler set
    // the window simply closes.
    if (exiting_ || !close_handler_ || close_handler_() == CloseAction::Close) {
        event->accept();
        return;
    }
    event->ignore();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // The filter sees events for every object on the application's thread, so the type check must
    // come before the cast, and only this window's descendants count.
    const bool inside = watched->isWidgetType() && isAncestorOf(static_cast<QWidget*>(watched));
    if (inside && event->type() == QEvent::KeyPress) {
        const ZoomKey key = zoom_key(static_cast<QKeyEvent*>(event));
        if (key != ZoomKey::None) {
            setZoomFactor(next_zoom(zoomFactor(), key));
            // Returning true consumes the key, so the page does not receive it as well.
            return true;
        }
    }
    return QWebEngineView::eventFilter(watched, event);
}

}  // namespace corvane
