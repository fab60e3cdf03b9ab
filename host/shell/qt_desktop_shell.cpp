/*
 * Carries out the run sequence's requests with Qt and passes timer, launch and quit events back
 * through events_. attach() must come before any of those events can fire and before show_tray(),
 * since events_ starts out null. Callbacks are tied to context_, so they end with it.
 */
#include "shell/qt_desktop_shell.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "shell/qt_path.h"
#include "shell/quit_signals.h"

namespace corvane {

QtDesktopShell::QtDesktopShell() {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, &context_, [this] { events_->on_timer(); });
}

QtDesktopShell::~QtDesktopShell() = default;

std::filesystem::path QtDesktopShell::program_file() const {
    return path_from_qstring(QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));
}

Result<bool> QtDesktopShell::claim_instance(const InstanceClaim& claim) {
    instance_ =
        std::make_unique<SingleInstance>(claim.folder, instance_name(claim.data_dir).toStdString());
    return instance_->claim(claim.activate, claim.starting_again);
}

Result<void> QtDesktopShell::answer_later_launches() {
    // Needs an earlier claim_instance(), which creates instance_.
    return instance_->listen([this] { events_->on_later_launch(); });
}

void QtDesktopShell::hook_quit() {
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &context_, [this] {
        // Closing is allowed first, so a close request during the ending is not put to the
        // sequence.
        allow_close();
        events_->on_run_ending();
    });
    quit_on_termination_signals(&context_, [this] { events_->on_quit_asked(); });
}

bool QtDesktopShell::tray_available() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtDesktopShell::show_tray() {
    const QIcon icon(QPixmap(QStringLiteral(":/corvane/icon-32.png")));
    const QIcon connected_icon(QStringLiteral(":/corvane/icon-32-connected.png"));
    tray_ = std::make_unique<TrayIcon>(icon, connected_icon, *events_);
}

void QtDesktopShell::show_tray_state(const TrayView& view) {
    // A state that arrives before show_tray() is dropped, not kept for later.
    if (tray_)
        tray_->show_state(view);
}

void QtDesktopShell::post(std::function<void()> task) {
    // Queued even when called from the UI thread, so the task never runs inside the caller.
    QMetaObject::invokeMethod(&context_, std::move(task), Qt::QueuedConnection);
}

void QtDesktopShell::start_timer(std::chrono::milliseconds delay) {
    // One timer serves all requests, and starting it again replaces the pending delay: 500 ms
    // asked 100 ms into an earlier wait fires at 600 ms.
    timer_.start(delay);
}

void QtDesktopShell::stop_timer() {
    timer_.stop();
}

int QtDesktopShell::run_loop() {
    return QApplication::exec();
}

void QtDesktopShell::exit_application(int status) {
    allow_close();
    // This makes run_loop() return the status; it has no effect before the loop runs.
    QCoreApplication::exit(status);
}

}  // namespace corvane
