#include "shell/tray_only_run.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <iostream>

#include "core/connection/choose_connection.h"
#include "core/connection/owning_connection.h"
#include "core/connection/system_change_watch.h"
#include "core/desktop/tray_only_logic.h"
#include "core/engine/controller.h"
#include "platform/instance_lock/instance_lock.h"
#include "platform/platform.h"
#include "shell/build_settings.h"
#include "shell/quit_signals.h"
#include "shell/run_end.h"
#include "shell/single_instance.h"
#include "shell/start_mode.h"
#include "shell/tray_icon.h"

namespace corvane {
namespace {

class QtTrayOnlyShell final : public TrayOnlyShell {
  public:
    void hand_over(StartMode mode) override {
        // Once asked, the run is ending: a second click before the loop ends changes nothing.
        if (!next_)
            next_ = mode;
        QCoreApplication::exit(0);
    }
    void exit_application(int status) override { QCoreApplication::exit(status); }

    std::optional<StartMode> next() const { return next_; }

  private:
    std::optional<StartMode> next_;
};

// Where this run is corvane's own, Qt WebEngine, linked in, makes every application create an
// OpenGL context at start, which loads the system's GL driver (with a software one, tens of MiB).
// Tray-only shows no GL at all, so the X11 GL integration is switched off for this run's start,
// unless the user chose one; the variable goes again before anything can inherit it.
class NoGlForThisStart {
  public:
    NoGlForThisStart() : set_(qEnvironmentVariableIsEmpty(kVariable)) {
        if (set_)
            qputenv(kVariable, "none");
    }
    void done() {
        if (set_)
            qunsetenv(kVariable);
        set_ = false;
    }
    ~NoGlForThisStart() { done(); }

  private:
    static constexpr const char* kVariable = "QT_XCB_GL_INTEGRATION";
    bool set_;
};

}  // namespace

RunEnd run_tray_only() {
    int argc = 1;
    char program_name[] = "corvane";
    char* argv[] = {program_name, nullptr};
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QApplication::setDesktopFileName(QStringLiteral("corvane"));
    NoGlForThisStart no_gl;
    QApplication app(argc, argv);
    no_gl.done();
    // Nothing is shown but the tray's menu: closing it must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    NativePlatform platform = make_native_platform();
    // The engine service when it answers, else this program's own launch; engine work, and
    // whatever may wait on the user, runs off the window's thread either way.
    ChosenConnection program = choose_connection(platform, kProbeUrl);
    Connection& connection = *program.connection;

    const Result<fs::path> roaming = platform.folders->roaming_app_data();
    if (!roaming.ok()) {
        std::cerr << "corvane: cannot find the user data folder: " << roaming.error() << "\n";
        return {1, std::nullopt, {}};
    }
    const fs::path data_dir = roaming.value() / kAppIdentifier;
    const Result<fs::path> instance_dir = instance_folder(data_dir / "config");
    if (!instance_dir.ok()) {
        std::cerr << "corvane: cannot make the instance folder: " << instance_dir.error() << "\n";
        return {1, std::nullopt, {}};
    }
    SingleInstance instance(instance_dir.value(), instance_name(data_dir).toStdString());
    const Result<bool> ours = instance.claim(true, true);
    if (!ours.ok()) {
        std::cerr << "corvane: " << ours.error() << "\n";
        return {1, std::nullopt, {}};
    }
    if (!ours.value())
        return {0, std::nullopt, {}};

    const QIcon icon(QPixmap(QStringLiteral(":/corvane/icon-32.png")));
    const QIcon connected_icon(QStringLiteral(":/corvane/icon-32-connected.png"));
    QtTrayOnlyShell shell;
    TrayOnlyLogic logic(shell, connection);
    TrayIcon tray(icon, connected_icon, logic);

    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] {
        // Handing over keeps the engine running: the next run takes it over from its record.
        if (!shell.next())
            logic.on_exit_requested();
    });
    quit_on_termination_signals(&app, [] { QCoreApplication::exit(0); });
    if (Result<void> listening = instance.listen([&logic] { logic.on_second_launch(); });
        !listening.ok()) {
        std::cerr << "corvane: cannot answer later launches: " << listening.error() << "\n";
    }

    connection.set_listener([&tray](const ConnectionState& state) {
        QMetaObject::invokeMethod(
            &tray, [&tray, view = tray_view(state)] { tray.show_state(view); },
            Qt::QueuedConnection);
    });
    tray.show_state(tray_view(connection.state()));
    // The engine the run with the page left running is this run's connection.
    connection.open();
    const SystemChangeWatch system_changes(connection);

    const int status = QApplication::exec();
    connection.shutdown();
    return {status, shell.next(), shell.next() ? program_for(*shell.next()) : QString()};
}

}  // namespace corvane
