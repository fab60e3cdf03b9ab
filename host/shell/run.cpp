#include "shell/run.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QIcon>
#include <QPixmap>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <cstdlib>
#include <iostream>

#include "core/app_state.h"
#include "core/commands.h"
#include "core/connection_service.h"
#include "core/packed_assets.h"
#include "core/serial_queue.h"
#include "core/singbox.h"
#include "core/tray_logic.h"
#include "platform/platform.h"
#include "shell/app_origin.h"
#include "shell/app_page.h"
#include "shell/asset_scheme.h"
#include "shell/build_settings.h"
#include "shell/host_bridge.h"
#include "shell/main_window.h"
#include "shell/qt_shell_window.h"
#include "shell/quit_signals.h"
#include "shell/single_instance.h"
#include "shell/tray_icon.h"

// Resources compiled into a static library are registered by hand.
static void register_shell_resources() {
    Q_INIT_RESOURCE(resources);
}

namespace corvane {

PackedTable packed_front_end();

namespace {

int fail_start(const std::string& why) {
    std::cerr << "corvane: " << why << "\n";
    return 1;
}

QString read_resource(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
}

// The page's host object, ready before any of the page's own scripts run.
QWebEngineScript bridge_script() {
    QWebEngineScript script;
    script.setName(QStringLiteral("corvane-bridge"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) +
                         read_resource(QStringLiteral(":/corvane/bridge.js")));
    return script;
}

// One name per user data folder, so two users of one machine each get their own instance.
QString instance_name(const fs::path& data_dir) {
    const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(data_dir.string()),
                                                     QCryptographicHash::Sha256);
    return QStringLiteral("corvane-") + QString::fromLatin1(hash.toHex().left(16));
}

int run_application() {
    register_shell_resources();
    register_app_scheme();
    // The program takes no arguments; Qt's own are not read from the command line either.
    int argc = 1;
    char program_name[] = "corvane";
    char* argv[] = {program_name, nullptr};
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QApplication::setDesktopFileName(QStringLiteral("corvane"));
    QApplication app(argc, argv);

    NativePlatform platform = make_native_platform();
    SingBoxManager engine(
        {*platform.folders, *platform.launcher, *platform.process_control, platform.engine_names});
    // Engine work, and whatever may wait on the user, runs off the window's thread.
    ConnectionService connection(engine, platform.connect_timer.get());
    SerialQueue background;
    AppState app_state;
    CommandDispatcher commands({connection, app_state, *platform.clipboard, *platform.url_opener,
                                *platform.secrets, kContactUrl, &background});

    const Result<fs::path> roaming = platform.folders->roaming_app_data();
    if (!roaming.ok()) {
        return fail_start("cannot find the user data folder: " + roaming.error());
    }
    const fs::path data_dir = roaming.value() / kAppIdentifier;
    SingleInstance instance(instance_name(data_dir));
    if (instance.hand_over_to_running_instance()) {
        return 0;
    }

    const QPixmap icon_image(QStringLiteral(":/corvane/icon-32.png"));
    if (icon_image.isNull()) {
        return fail_start(kMissingAppIcon);
    }
    const QIcon icon(icon_image);
    const QIcon connected_icon(QStringLiteral(":/corvane/icon-32-connected.png"));

    // A named profile keeps the page's localStorage between runs.
    auto* profile = new QWebEngineProfile(QStringLiteral("corvane"));
    profile->setPersistentStoragePath(QString::fromStdString((data_dir / "webview").string()));
    profile->setCachePath(QString::fromStdString((data_dir / "webview" / "cache").string()));
    profile->installUrlSchemeHandler(kAppScheme,
                                     new AssetSchemeHandler(packed_front_end(), profile));
    profile->scripts()->insert(bridge_script());

    auto* page = new AppPage(profile, *platform.url_opener);
    auto* channel = new QWebChannel(page);
    auto* bridge = new HostBridge(
        commands, [page] { return is_app_origin(page->url()); }, channel);
    channel->registerObject(QStringLiteral("corvaneHost"), bridge);
    page->setWebChannel(channel);

    auto* window = new MainWindow(icon);
    window->setPage(page);
    QtShellWindow shell(*window, *bridge);
    TrayLogic tray_logic(shell, connection, app_state);
    window->set_close_handler([&tray_logic] { return tray_logic.on_close_requested(); });

    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] {
        window->allow_close();
        // The stop may wait for an elevation prompt: no frozen window meanwhile.
        window->hide();
        tray_logic.on_exit_requested();
    });
    quit_on_termination_signals(&app, [window] {
        window->allow_close();
        QCoreApplication::exit(0);
    });
    instance.listen([&tray_logic] { tray_logic.show_main_window(); });

    page->load(app_entry_url());
    window->show();
    TrayIcon tray(icon, connected_icon, tray_logic);

    // Told on the connection's threads; shown on the window's.
    connection.set_listener([bridge, &tray](const ConnectionState& state) {
        const QString payload = QString::fromStdString(
            to_json(state).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        bridge->broadcast(QString::fromUtf8(kConnectionStateEvent), payload);
        const ConnectionPhase phase = state.phase;
        QMetaObject::invokeMethod(
            &tray, [&tray, phase] { tray.show_state(tray_view(phase)); }, Qt::QueuedConnection);
    });
    tray.show_state(tray_view(connection.state().phase));
    // An engine that an earlier run left running is this run's connection.
    connection.open();

    const int status = app.exec();
    // Nothing may answer the page once it is gone.
    connection.shutdown();
    background.shutdown();
    // The page goes before its profile, which writes the page's storage out as it closes.
    delete window;
    delete page;
    delete profile;
    return status;
}

}  // namespace

void run() {
    std::exit(run_application());
}

}  // namespace corvane
