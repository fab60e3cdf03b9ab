#include "shell/run.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <optional>

#include "base/serial_queue.h"
#include "core/connection/choose_connection.h"
#include "core/connection/owning_connection.h"
#include "core/connection/system_change_watch.h"
#include "core/desktop/account_key.h"
#include "core/desktop/app_state.h"
#include "core/desktop/first_screen.h"
#include "core/desktop/hand_over.h"
#include "core/desktop/kept_config.h"
#include "core/desktop/launch_options.h"
#include "core/desktop/packed_assets.h"
#include "core/desktop/page_commands.h"
#include "core/desktop/pending_connect.h"
#include "core/desktop/preferences_file.h"
#include "core/desktop/start_window.h"
#include "core/desktop/traffic_watch.h"
#include "core/desktop/tray_logic.h"
#include "core/engine/controller.h"
#include "core/engine/traffic_meter.h"
#include "platform/instance_lock/instance_lock.h"
#include "platform/platform.h"
#include "shell/app_origin.h"
#include "shell/app_page.h"
#include "shell/asset_scheme.h"
#include "shell/build_settings.h"
#include "shell/engine_log_feed.h"
#include "shell/host_bridge.h"
#include "shell/main_window.h"
#include "shell/qt_path.h"
#include "shell/qt_shell_window.h"
#include "shell/quit_signals.h"
#include "shell/run_end.h"
#include "shell/single_instance.h"
#include "shell/start_mode.h"
#include "shell/tray_icon.h"
#include "shell/tray_only_run.h"
#include "shell/tray_only_switch.h"
#include "shell/tray_resources.h"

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

// How long the page's navigation may wait for the account key read begun at start. The read
// normally ends well before the navigation starts; one still going (a keyring asking the user)
// is not waited for, and the page then asks for the key itself.
constexpr std::chrono::milliseconds kKeyWaitBeforeNavigation{250};

// The page's host object, ready before any of the page's own scripts run, with the first
// screen's data (`first_screen`, or null for none).
QWebEngineScript bridge_script(const nlohmann::json& first_screen) {
    static const std::string bridge =
        read_resource(QStringLiteral(":/corvane/bridge.js")).toStdString();
    const Result<std::string> filled = with_first_screen(bridge, first_screen);
    QWebEngineScript script;
    script.setName(QStringLiteral("corvane-bridge"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    // The resource is built in; without its placeholder the page still works, by asking.
    script.setSourceCode(read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) +
                         QString::fromStdString(filled.ok() ? filled.value() : bridge));
    return script;
}

RunEnd run_application(StartMode mode, const LaunchOptions& launch) {
    register_app_scheme();
    // The program reads only its start-up argument (above); Qt's own are not read from the
    // command line either.
    int argc = 1;
    char program_name[] = "corvane";
    char* argv[] = {program_name, nullptr};
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QApplication::setDesktopFileName(QStringLiteral("corvane"));
    QApplication app(argc, argv);

    NativePlatform platform = make_native_platform();
    // The engine service when it answers, else this program's own launch; engine work, and
    // whatever may wait on the user, runs off the window's thread either way.
    ChosenConnection program = choose_connection(platform, kProbeUrl);
    Connection& connection = *program.connection;
    SerialQueue background;
    AppState app_state;

    const Result<fs::path> roaming = platform.folders->roaming_app_data();
    if (!roaming.ok()) {
        return {
            fail_start("cannot find the user data folder: " + roaming.error()), std::nullopt, {}};
    }
    const fs::path data_dir = roaming.value() / kAppIdentifier;
    const Result<fs::path> instance_dir = instance_folder(data_dir / "config");
    if (!instance_dir.ok())
        return {fail_start("cannot make the instance folder: " + instance_dir.error()), {}, {}};
    SingleInstance instance(instance_dir.value(), instance_name(data_dir).toStdString());
    // A start at login while the program already runs ends quietly: the user asked for no
    // window. Any other second launch brings the running window forward.
    const Result<bool> ours = instance.claim(!launch.autostart, mode != StartMode::Normal);
    if (!ours.ok())
        return {fail_start(ours.error()), std::nullopt, {}};
    if (!ours.value())
        return {0, std::nullopt, {}};

    // The page's first screen depends on the account key: its read starts now, off the window's
    // thread (a keyring may ask the user), and runs while the web engine comes up.
    auto key_read = std::make_shared<std::promise<Result<std::string>>>();
    std::future<Result<std::string>> stored_key = key_read->get_future();
    background.post([key_read, &platform, &connection] {
        AccountKeyStore store(*platform.secrets, [&connection] { return connection.config_dir(); });
        key_read->set_value(store.read());
    });

    PreferencesFile preferences(data_dir / "config" / kPreferencesFileName);
    StartupContext startup{
        *platform.login_item,
        path_from_qstring(QDir::toNativeSeparators(QCoreApplication::applicationFilePath())),
        launch, preferences};
    CommandContext command_context{connection,           app_state,         *platform.clipboard,
                                   *platform.url_opener, *platform.secrets, kContactUrl,
                                   &background};
    command_context.startup = &startup;
    // The configurations that brought the engine up, for a connect while the service is out of
    // reach.
    KeptConfigs kept([&connection] { return connection.config_dir(); }, wall_clock_ms);
    command_context.kept = &kept;
    CommandDispatcher commands(command_context);

    const QPixmap icon_image(QStringLiteral(":/corvane/icon-32.png"));
    if (icon_image.isNull()) {
        return {fail_start(kMissingAppIcon), std::nullopt, {}};
    }
    const QIcon icon(icon_image);
    const QIcon connected_icon(QStringLiteral(":/corvane/icon-32-connected.png"));

    // A named profile keeps the page's localStorage between runs. Its cache stays on this
    // machine (local application data), not in the profile that roams with the user's account;
    // should that folder be unknown, the web engine keeps its own default cache place.
    auto* profile = new QWebEngineProfile(QStringLiteral("corvane"));
    profile->setPersistentStoragePath(path_to_qstring(data_dir / "webview"));
    if (const Result<fs::path> local = platform.folders->local_app_data(); local.ok()) {
        profile->setCachePath(path_to_qstring(local.value() / kAppIdentifier / "webview-cache"));
    }
    profile->installUrlSchemeHandler(kAppScheme,
                                     new AssetSchemeHandler(packed_front_end(), profile));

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

    // Set when this run ends by starting the program again: the connection then lives on.
    std::optional<StartMode> next;
    const auto hand_over = [&next, window](StartMode mode) {
        if (next)
            return;
        next = mode;
        window->allow_close();
        QCoreApplication::exit(0);
    };

    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] {
        window->allow_close();
        // The stop may wait for an elevation prompt: no frozen window meanwhile.
        window->hide();
        if (!next)
            tray_logic.on_exit_requested();
    });
    quit_on_termination_signals(&app, [window] {
        window->allow_close();
        QCoreApplication::exit(0);
    });
    if (Result<void> listening = instance.listen([&tray_logic] { tray_logic.show_main_window(); });
        !listening.ok()) {
        // The program still serves its user; only a later launch cannot reach it.
        std::cerr << "corvane: cannot answer later launches: " << listening.error() << "\n";
    }
    // A connect asked of the page is under way until the connection moves or the page says why
    // not: the run is not handed over meanwhile.
    PendingConnect pending_connect;
    QObject::connect(bridge, &HostBridge::hostEvent, bridge,
                     [&pending_connect](const QString& name, const QString&) {
                         if (name == QString::fromUtf8(kTrayConnectEvent))
                             pending_connect.asked(PendingConnect::Clock::now());
                     });
    // The page's own connect (its power button, a start at login) is the page's alone until the
    // configuration has come and the host has the start: the page says when it begins and ends.
    PendingConnect page_connect;
    QObject::connect(bridge, &HostBridge::connectPendingChanged, bridge,
                     [&page_connect](bool pending) {
                         if (pending)
                             page_connect.asked(PendingConnect::Clock::now());
                         else
                             page_connect.settled();
                     });
    new EngineLogFeed(connection, *bridge, bridge);
    // An alert is the page telling the user something: it needs the window, even one that was
    // hidden or never shown.
    page->set_before_dialog([&tray_logic, &pending_connect] {
        pending_connect.settled();
        tray_logic.show_main_window();
    });
    // The page's own banner for a failure while hidden: the same need, without a native box.
    QObject::connect(bridge, &HostBridge::showWindowAsked, bridge, [&tray_logic, &pending_connect] {
        pending_connect.settled();
        tray_logic.show_main_window();
    });

    // Back from tray-only for "Подключить": the page connects as soon as it hears the tray, and
    // stays unseen unless it has something to say.
    if (mode == StartMode::ConnectHidden) {
        QObject::connect(bridge, &HostBridge::pageListening, bridge,
                         [bridge, sent = false](const QString& event) mutable {
                             if (sent || event != QString::fromUtf8(kTrayConnectEvent))
                                 return;
                             sent = true;
                             bridge->broadcast(event);
                         });
    }

    // An engine that an earlier run left running is this run's connection; taken over before the
    // page loads, so its first frame already shows it.
    connection.open();
    FirstScreen first{std::nullopt, connection.state()};
    if (stored_key.wait_for(kKeyWaitBeforeNavigation) == std::future_status::ready)
        first.account_key = stored_key.get();
    const QWebEngineScript first_bridge = bridge_script(first_screen_json(first));
    profile->scripts()->insert(first_bridge);
    // The data describe this start only: a later document of the page (a reload) asks instead.
    QObject::connect(page, &QWebEnginePage::loadFinished, profile, [profile, first_bridge] {
        if (profile->scripts()->remove(first_bridge))
            profile->scripts()->insert(bridge_script(nullptr));
    });
    page->load(app_entry_url());
    if (mode == StartMode::Normal) {
        // Read before anything shows: the page that holds the preference has not loaded yet.
        switch (start_window(preferences.minimize_on_start(),
                             QSystemTrayIcon::isSystemTrayAvailable())) {
            case StartWindow::Shown:
                window->show();
                break;
            case StartWindow::Minimized:
                window->showMinimized();
                break;
            case StartWindow::HiddenInTray:
                break;
        }
    } else if (mode != StartMode::ConnectHidden) {
        window->show();
    }
    TrayIcon tray(icon, connected_icon, tray_logic);
    // Without a tray a hidden window is only minimized, and nothing could bring a tray-only run
    // back; so the page is given up only where there is a tray.
    const std::optional<std::chrono::seconds> delay =
        tray_only_delay(qgetenv(kTrayOnlyDelayVariable).constData());
    if (delay && QSystemTrayIcon::isSystemTrayAvailable()) {
        new TrayOnlySwitch(
            *window, connection, *delay,
            [&pending_connect, &page_connect, &background] {
                const auto now = PendingConnect::Clock::now();
                return pending_connect.pending(now) || page_connect.pending(now) ||
                       background.busy();
            },
            [&hand_over] { hand_over(StartMode::TrayOnly); });
    }

    // What goes through the tunnel, read only while the window is on the screen: to the page as
    // its own event, to the tray's tooltip.
    // Figures that were on their way when the reading stopped are not shown (window thread).
    bool traffic_read = false;
    TrafficMeter meter(*platform.loopback_http,
                       [bridge, &tray, &traffic_read](const TrafficFigures& figures) {
                           bridge->broadcast(QString::fromUtf8(kTrafficEvent),
                                             QString::fromStdString(to_json(figures).dump()));
                           QMetaObject::invokeMethod(
                               &tray,
                               [&tray, &traffic_read, figures] {
                                   if (traffic_read)
                                       tray.show_traffic(figures);
                               },
                               Qt::QueuedConnection);
                       });
    TrafficWatch traffic(meter, connection, &kept);
    const auto reconsider_traffic = [&traffic, &meter, &tray, &traffic_read] {
        traffic.connection_changed();
        traffic_read = meter.reading();
        if (!traffic_read)
            tray.show_traffic(std::nullopt);
    };
    QObject::connect(window, &MainWindow::onScreenChanged, window,
                     [&traffic, reconsider_traffic](bool on_screen) {
                         traffic.window_shown(on_screen);
                         reconsider_traffic();
                     });

    // Told on the connection's threads; shown on the window's.
    connection.set_listener(
        [bridge, &tray, &pending_connect, reconsider_traffic](const ConnectionState& state) {
            const QString payload = QString::fromStdString(
                to_json(state).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            bridge->broadcast(QString::fromUtf8(kConnectionStateEvent), payload);
            const bool settled = state.phase != ConnectionPhase::Disconnected;
            QMetaObject::invokeMethod(
                &tray,
                [&tray, &pending_connect, settled, view = tray_view(state), reconsider_traffic] {
                    if (settled)
                        pending_connect.settled();
                    tray.show_state(view);
                    reconsider_traffic();
                },
                Qt::QueuedConnection);
        });
    tray.show_state(tray_view(connection.state()));
    traffic.window_shown(window->on_screen());
    traffic_read = meter.reading();
    const SystemChangeWatch system_changes(connection);

    const int status = app.exec();
    traffic.stop();
    // Nothing may answer the page once it is gone.
    connection.shutdown();
    background.shutdown();
    // The page goes before its profile, which writes the page's storage out as it closes.
    delete window;
    delete page;
    delete profile;
    return {status, next, next ? program_for(*next) : QString()};
}

}  // namespace

void run(int argc, char** argv) {
    register_shell_resources();
    register_tray_resources();
    const StartMode mode = take_start_mode();
    // Only the first start reads the command line: a start again carries no arguments.
    const LaunchOptions launch = read_launch_options(argc, argv);
    // Qt WebEngine starts at most once in a process.
    bool web_engine_used = mode != StartMode::TrayOnly;
    RunEnd end = web_engine_used ? run_application(mode, launch) : run_tray_only();
    // The application object and everything of the run are gone here, the web engine's
    // processes with them; what is left is the process itself.
    while (end.next) {
        if (start_again(*end.next, end.program)) {
            // Elsewhere than Linux the new process has taken over.
            std::exit(0);
        }
        // The program could not start again: a run with the page goes on in this process when
        // it has not had the web engine yet; anything else goes on tray-only, the engine and the
        // tray as they were, rather than ending.
        if (*end.next != StartMode::TrayOnly && !web_engine_used) {
            web_engine_used = true;
            end = run_application(*end.next, {});
        } else {
            end = run_tray_only();
        }
    }
    std::exit(end.status);
}

}  // namespace corvane
