#include "shell/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QScreen>
#include <QWheelEvent>

namespace corvane {
namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 720;

bool is_zoom_key(const QKeyEvent* key) {
    if (!(key->modifiers() & Qt::ControlModifier))
        return false;
    switch (key->key()) {
        case Qt::Key_Plus:
        case Qt::Key_Minus:
        case Qt::Key_Equal:
        case Qt::Key_0:
            return true;
        default:
            return false;
    }
}

}  // namespace

MainWindow::MainWindow(const QIcon& icon) {
    setWindowTitle(QStringLiteral("Corvane Beta v1.0.0"));
    setWindowIcon(icon);
    setFixedSize(kWidth, kHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        move(available.center() - QPoint(kWidth / 2, kHeight / 2));
    }
    // Keyboard and wheel zoom would break the fixed layout; the web view's inner widget receives
    // them, so the filter sits on the application.
    qApp->installEventFilter(this);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (exiting_ || !close_handler_ || close_handler_() == CloseAction::Close) {
        event->accept();
        return;
    }
    event->ignore();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    const bool inside = watched->isWidgetType() && isAncestorOf(static_cast<QWidget*>(watched));
    if (inside && event->type() == QEvent::KeyPress &&
        is_zoom_key(static_cast<QKeyEvent*>(event))) {
        return true;
    }
    if (inside && event->type() == QEvent::Wheel &&
        (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier)) {
        return true;
    }
    return QWebEngineView::eventFilter(watched, event);
}

}  // namespace corvane
