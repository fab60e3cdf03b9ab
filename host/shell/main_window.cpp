#include "shell/main_window.h"

#include <array>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QScreen>

namespace corvane {
namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 720;

// The steps a browser offers: every press lands on a familiar size, and 200 % is one of them.
constexpr std::array<double, 13> kZoomSteps{0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                            1.25, 1.5,  1.75, 2.0, 2.5, 3.0};

enum class ZoomKey { None, In, Out, Reset };

ZoomKey zoom_key(const QKeyEvent* key) {
    if (!(key->modifiers() & Qt::ControlModifier))
        return ZoomKey::None;
    switch (key->key()) {
        case Qt::Key_Plus:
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

// The next step past the current factor, which a wheel zoom may have left between two steps.
double next_zoom(double current, ZoomKey key) {
    if (key == ZoomKey::In) {
        for (const double step : kZoomSteps) {
            if (step > current + 0.001)
                return step;
        }
        return kZoomSteps.back();
    }
    if (key == ZoomKey::Out) {
        for (auto step = kZoomSteps.rbegin(); step != kZoomSteps.rend(); ++step) {
            if (*step < current - 0.001)
                return *step;
        }
        return kZoomSteps.front();
    }
    return 1.0;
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
    // The window keeps its size and the page reflows, so text can be enlarged for reading
    // (Ctrl + / − / 0). The web view's inner widget receives the keys, so the filter sits on the
    // application.
    qApp->installEventFilter(this);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (exiting_ || !close_handler_ || close_handler_() == CloseAction::Close) {
        event->accept();
        return;
    }
    event->ignore();
}

void MainWindow::showEvent(QShowEvent* event) {
    QWebEngineView::showEvent(event);
    tell_on_screen();
}

void MainWindow::hideEvent(QHideEvent* event) {
    QWebEngineView::hideEvent(event);
    tell_on_screen();
}

void MainWindow::changeEvent(QEvent* event) {
    QWebEngineView::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        tell_on_screen();
}

void MainWindow::tell_on_screen() {
    if (on_screen() == told_on_screen_)
        return;
    told_on_screen_ = on_screen();
    emit onScreenChanged(told_on_screen_);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    const bool inside = watched->isWidgetType() && isAncestorOf(static_cast<QWidget*>(watched));
    if (inside && event->type() == QEvent::KeyPress) {
        const ZoomKey key = zoom_key(static_cast<QKeyEvent*>(event));
        if (key != ZoomKey::None) {
            setZoomFactor(next_zoom(zoomFactor(), key));
            return true;
        }
    }
    return QWebEngineView::eventFilter(watched, event);
}

}  // namespace corvane
