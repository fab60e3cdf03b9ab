#include "core/desktop/run_sequence.h"

#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include "base/app_identity.h"
#include "base/serial_queue.h"
#include "core/connection/choose_connection.h"
#include "core/connection/owning_connection.h"
#include "core/connection/system_change_watch.h"
#include "core/desktop/account_key.h"
#include "core/desktop/app_state.h"
#include "core/desktop/engine_log_feed.h"
#include "core/desktop/first_screen.h"
#include "core/desktop/kept_config.h"
#include "core/desktop/page_commands.h"
#include "core/desktop/pending_connect.h"
#include "core/desktop/preferences_file.h"
#include "core/desktop/start_window.h"
#include "core/desktop/traffic_watch.h"
#include "core/desktop/tray_logic.h"
#include "core/desktop/tray_only_logic.h"
#include "core/engine/traffic_meter.h"
#include "platform/instance_lock/instance_lock.h"

namespace corvane {
namespace {

// How long the page's load may wait for the account key read begun at start. The read normally
// ends well before the load starts; one still going (a keyring asking the user) is not waited
// for, and the page then asks for the key itself.
constexpr std::chrono::milliseconds kKeyWaitBeforeLoad{250};

class SteadyClock final : public DesktopClock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
};

int fail_start(const std::string& why) {
    std::cerr << "corvane: " << why << "\n";
    return 1;
}

class Run final : public DesktopEvents {
  public:
    Run(DesktopShell& shell, const DesktopParts& parts, const LaunchOptions& launch)
        : shell_(shell), parts_(parts), connection_(parts.connection), launch_(launch) {}

    RunOutcome run(StartMode mode);

    // DesktopEvents
    void on_menu_item(std::string_view id) override;
    void on_icon_click(TrayClick click) override;
    CloseAction on_close_requested() override;
    void on_window_shown() override;
    void on_window_hidden() override;
    void on_timer() override;
    void on_later_launch() override;
    void on_quit_asked() override { shell_.exit_application(0); }
    void on_run_ending() override;
    void on_page_listening(std::string_view event) override;
    void on_page_wants_window() override;
    void on_page_connect_pending(bool pending) override;

  private:
    // The tray logic's window requests, onto the shell; the tray's connect is noted on its way.
    class WindowRequests final : public ShellWindow {
      public:
        explicit WindowRequests(Run& run) : run_(run) {}
        void show() override { run_.shell_.show(); }
        void unminimize() override { run_.shell_.unminimize(); }
        void focus() override { run_.shell_.focus(); }
        void hide() override { run_.shell_.hide(); }
        void minimize() override { run_.shell_.minimize(); }
        bool tray_available() const override { return run_.shell_.tray_available(); }
        void broadcast(std::string_view event) override { run_.send_event(event, "null"); }
        void exit_application(int status) override { run_.shell_.exit_application(status); }

      private:
        Run& run_;
    };

    // The tray-only logic's requests: the page back, in this run or by starting again.
    class TrayOnlyRequests final : public TrayOnlyShell {
      public:
        explicit TrayOnlyRequests(Run& run) : run_(run) {}
        void hand_over(StartMode mode) override { run_.bring_page_back(mode); }
        void exit_application(int status) override { run_.shell_.exit_application(status); }

      private:
        Run& run_;
    };

    DesktopClock::time_point now() const {
        return parts_.clock != nullptr ? parts_.clock->now() : steady_.now();
    }
    SerialQueue& background() {
        if (parts_.background != nullptr)
            return *parts_.background;
        if (!own_background_)
            own_background_ = std::make_unique<SerialQueue>();
        return *own_background_;
    }
    // The queue if there is one yet.
    SerialQueue* made_background() {
        return parts_.background != nullptr ? parts_.background : own_background_.get();
    }
    void begin_key_read();
    Result<void> make_page();
    void load_and_show(StartMode mode);
    void send_event(std::string_view event, std::string_view payload_json);
    bool busy();
    void give_up_page();
    void bring_page_back(StartMode mode);
    void start_again(StartMode mode);
    RunOutcome end_run(int status);
    void watch_traffic();
    void reconsider_traffic();
    void show_traffic(const TrafficFigures& figures);
    void show_tray_state();

    DesktopShell& shell_;
    const DesktopParts& parts_;
    Connection& connection_;
    const LaunchOptions launch_;
    SteadyClock steady_;
    std::filesystem::path data_dir_;

    // Where the page's work that may wait on the user runs (a keyring asking); made with the
    // first page, so that tray-only runs no thread of it.
    std::unique_ptr<SerialQueue> own_background_;
    AppState app_state_;
    std::unique_ptr<PreferencesFile> preferences_;
    std::unique_ptr<StartupContext> startup_;
    std::unique_ptr<CommandDispatcher> commands_;
    std::future<Result<std::string>> stored_key_;

    WindowRequests window_requests_{*this};
    TrayOnlyRequests tray_only_requests_{*this};
    TrayLogic tray_logic_{window_requests_, connection_, app_state_};
    TrayOnlyLogic tray_only_logic_{tray_only_requests_, connection_};

    // Whether the window and its page are there (false: tray-only).
    bool page_ = false;
    // The page is given up only where there is a tray: without one a hidden window is only
    // minimized, and nothing could bring a tray-only run back.
    bool switch_to_tray_only_ = false;
    // Back from tray-only for "Подключить": the page connects as soon as it hears the tray.
    bool connect_when_listening_ = false;
    bool ending_ = false;
    // Set when this run ends by starting the program again: the connection then lives on.
    std::optional<StartMode> next_;
    // A connect asked of the page is under way until the connection moves or the page says why
    // not: the run is not handed over meanwhile.
    PendingConnect tray_connect_;
    // The page's own connect (its power button, a start at login) is the page's alone until the
    // configuration has come and the host has the start: the page says when it begins and ends.
    PendingConnect page_connect_;
    // Tasks posted to the UI thread that run after the run has ended do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::optional<SystemChangeWatch> system_changes_;

    // The configurations that brought the engine up, for a connect while the service is out of
    // reach; the page's commands keep and use them.
    KeptConfigs kept_{[this] { return connection_.config_dir(); }, wall_clock_ms};
    // What goes through the tunnel, read only while the window is shown and the connection is
    // up: to the page as its own event, and the speed to the tray's tooltip. Made only where
    // there is a loopback client to read with.
    std::unique_ptr<TrafficMeter> meter_;
    std::optional<TrafficWatch> traffic_;
    // Made when the page first listens for the engine's lines.
    std::unique_ptr<EngineLogFeed> log_feed_;
    // Whether the meter reads now: figures that were on their way when it stopped are dropped.
    bool traffic_read_ = false;
    std::optional<TrafficFigures> figures_;
    // The connection's tray view, the speed added to its tooltip while the figures come.
    TrayView tray_view_;
};

RunOutcome Run::run(StartMode mode) {
    shell_.attach(*this);
    const Result<std::filesystem::path> roaming = parts_.folders.roaming_app_data();
    if (!roaming.ok())
        return {fail_start("cannot find the user data folder: " + roaming.error()), {}};
    data_dir_ = roaming.value() / kAppIdentifier;
    const Result<std::filesystem::path> instance_dir = instance_folder(data_dir_ / "config");
    if (!instance_dir.ok())
        return {fail_start("cannot make the instance folder: " + instance_dir.error()), {}};
    const bool with_page = mode != StartMode::TrayOnly;
    // A start at login while the program already runs ends quietly: the user asked for no
    // window. Any other second launch brings the running window forward; tray-only is always a
    // start again.
    const Result<bool> ours = shell_.claim_instance({instance_dir.value(), data_dir_,
                                                     with_page ? !launch_.autostart : true,
                                                     with_page ? mode != StartMode::Normal : true});
    if (!ours.ok())
        return {fail_start(ours.error()), {}};
    if (!ours.value())
        return {0, {}};

    preferences_ = std::make_unique<PreferencesFile>(data_dir_ / "config" / kPreferencesFileName);
    if (with_page) {
        begin_key_read();
        if (Result<void> made = make_page(); !made.ok()) {
            background().shutdown();
            return {fail_start(made.error()), {}};
        }
    }
    shell_.hook_quit();
    if (Result<void> listening = shell_.answer_later_launches(); !listening.ok()) {
        // The program still serves its user; only a later launch cannot reach it.
        std::cerr << "corvane: cannot answer later launches: " << listening.error() << "\n";
    }
    // An engine that an earlier run left running is this run's connection; taken over before the
    // page loads, so its first frame already shows it.
    connection_.open();
    if (with_page)
        load_and_show(mode);
    shell_.show_tray();

    // Told on the connection's threads; shown on the UI thread.
    connection_.set_listener([this, alive = alive_](const ConnectionState& state) {
        std::string payload =
            to_json(state).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        const bool settled = state.phase != ConnectionPhase::Disconnected;
        shell_.post([this, alive, payload = std::move(payload), settled, view = tray_view(state)] {
            if (!*alive)
                return;
            if (page_)
                shell_.broadcast(kConnectionStateEvent, payload);
            if (settled)
                tray_connect_.settled();
            tray_view_ = view;
            show_tray_state();
            reconsider_traffic();
        });
    });
    tray_view_ = tray_view(connection_.state());
    show_tray_state();
    watch_traffic();
    if (parts_.watch_system_changes)
        system_changes_.emplace(connection_);

    return end_run(shell_.run_loop());
}

RunOutcome Run::end_run(int status) {
    // A shell whose loop ended without saying so still stops the engine first.
    on_run_ending();
    *alive_ = false;
    // Nothing may answer the page once it is gone.
    connection_.shutdown();
    if (log_feed_)
        log_feed_->stop();
    if (SerialQueue* queue = made_background())
        queue->shutdown();
    if (page_) {
        page_ = false;
        shell_.drop_page();
    }
    return {status, next_};
}

// The page's first screen depends on the account key: its read starts now, off the UI thread (a
// keyring may ask the user), and runs while the web engine comes up.
void Run::begin_key_read() {
    auto key_read = std::make_shared<std::promise<Result<std::string>>>();
    stored_key_ = key_read->get_future();
    background().post([key_read, &secrets = parts_.secrets, &connection = connection_] {
        AccountKeyStore store(secrets, [&connection] { return connection.config_dir(); });
        key_read->set_value(store.read());
    });
}

Result<void> Run::make_page() {
    if (!commands_) {
        startup_ = std::make_unique<StartupContext>(
            StartupContext{parts_.login_item, shell_.program_file(), launch_, *preferences_});
        CommandContext context{connection_,       app_state_,     parts_.clipboard,
                               parts_.url_opener, parts_.secrets, parts_.contact_url,
                               &background()};
        context.startup = startup_.get();
        context.kept = &kept_;
        commands_ = std::make_unique<CommandDispatcher>(context);
    }
    // A named profile keeps the page's storage between runs. Its cache stays on this machine
    // (local application data), not in the profile that roams with the user's account.
    std::optional<std::filesystem::path> cache;
    if (const Result<std::filesystem::path> local = parts_.folders.local_app_data(); local.ok())
        cache = local.value() / kAppIdentifier / "webview-cache";
    Result<void> made =
        shell_.make_page({*commands_, parts_.url_opener, data_dir_ / "webview", cache});
    if (made.ok())
        page_ = true;
    return made;
}

void Run::load_and_show(StartMode mode) {
    FirstScreen first{std::nullopt, connection_.state()};
    if (stored_key_.valid() &&
        stored_key_.wait_for(kKeyWaitBeforeLoad) == std::future_status::ready)
        first.account_key = stored_key_.get();
    connect_when_listening_ = mode == StartMode::ConnectHidden;
    shell_.load_page(first_screen_json(first));
    if (mode == StartMode::Normal) {
        // Read before anything shows: the page that holds the preference has not loaded yet.
        switch (start_window(preferences_->minimize_on_start(), shell_.tray_available())) {
            case StartWindow::Shown:
                shell_.show();
                break;
            case StartWindow::Minimized:
                shell_.minimize();
                break;
            case StartWindow::HiddenInTray:
                break;
        }
    } else if (mode != StartMode::ConnectHidden) {
        shell_.show();
    }
    switch_to_tray_only_ = parts_.tray_only_delay.has_value() && shell_.tray_available();
    // A run that starts hidden counts from its start.
    if (switch_to_tray_only_ && !shell_.window_visible())
        shell_.start_timer(*parts_.tray_only_delay);
}

void Run::send_event(std::string_view event, std::string_view payload_json) {
    if (event == kTrayConnectEvent)
        tray_connect_.asked(now());
    shell_.broadcast(event, payload_json);
}

bool Run::busy() {
    const DesktopClock::time_point at = now();
    return tray_connect_.pending(at) || page_connect_.pending(at) ||
           (made_background() != nullptr && made_background()->busy());
}

void Run::on_menu_item(std::string_view id) {
    if (ending_)
        return;
    if (page_)
        tray_logic_.on_menu_item(id);
    else
        tray_only_logic_.on_menu_item(id);
}

void Run::on_icon_click(TrayClick click) {
    if (ending_)
        return;
    if (page_)
        tray_logic_.on_icon_click(click);
    else
        tray_only_logic_.on_icon_click(click);
}

CloseAction Run::on_close_requested() {
    if (!page_ || ending_)
        return CloseAction::Close;
    const CloseAction action = tray_logic_.on_close_requested();
    if (action == CloseAction::Close)
        shell_.exit_application(0);
    return action;
}

void Run::on_window_shown() {
    if (page_ && switch_to_tray_only_)
        shell_.stop_timer();
    if (traffic_ && page_ && !ending_) {
        traffic_->window_shown(true);
        reconsider_traffic();
    }
}

void Run::on_window_hidden() {
    if (page_ && switch_to_tray_only_ && !ending_ && !shell_.window_visible())
        shell_.start_timer(*parts_.tray_only_delay);
    if (traffic_ && !shell_.window_visible()) {
        traffic_->window_shown(false);
        reconsider_traffic();
    }
}

// The meter is made with the run but runs no thread and reads nothing until a shown window and a
// connection that is up ask for it; a tray-only run never does.
void Run::watch_traffic() {
    if (parts_.loopback_http == nullptr)
        return;
    meter_ = std::make_unique<TrafficMeter>(*parts_.loopback_http,
                                            [this, alive = alive_](const TrafficFigures& figures) {
                                                // Told on the meter's thread; shown on the UI
                                                // thread.
                                                shell_.post([this, alive, figures] {
                                                    if (*alive)
                                                        show_traffic(figures);
                                                });
                                            });
    traffic_.emplace(*meter_, connection_, &kept_);
    traffic_->window_shown(page_ && shell_.window_visible());
    reconsider_traffic();
}

void Run::reconsider_traffic() {
    if (!traffic_ || ending_)
        return;
    traffic_->connection_changed();
    traffic_read_ = meter_->reading();
    if (!traffic_read_ && figures_) {
        figures_.reset();
        show_tray_state();
    }
}

void Run::show_traffic(const TrafficFigures& figures) {
    if (!traffic_read_ || !page_ || ending_)
        return;
    figures_ = figures;
    shell_.broadcast(kTrafficEvent, to_json(figures).dump());
    show_tray_state();
}

void Run::show_tray_state() {
    TrayView view = tray_view_;
    view.tooltip = tray_tooltip(tray_view_, figures_);
    shell_.show_tray_state(view);
}

void Run::on_timer() {
    if (!page_ || !switch_to_tray_only_ || ending_ || shell_.window_visible())
        return;
    // A start or a stop under way finishes with the page, and so does a connect the page has
    // yet to make or the host's own work (a keyring prompt); the count starts again.
    if (!may_hand_over(connection_.state().phase) || busy()) {
        shell_.start_timer(*parts_.tray_only_delay);
        return;
    }
    give_up_page();
}

void Run::give_up_page() {
    if (!shell_.drops_page_in_this_run()) {
        start_again(StartMode::TrayOnly);
        return;
    }
    shell_.stop_timer();
    page_ = false;
    connect_when_listening_ = false;
    // No page, nobody to read for.
    if (log_feed_)
        log_feed_->pause();
    if (traffic_) {
        traffic_->window_shown(false);
        reconsider_traffic();
    }
    shell_.drop_page();
}

void Run::bring_page_back(StartMode mode) {
    if (ending_)
        return;
    if (!shell_.drops_page_in_this_run()) {
        start_again(mode);
        return;
    }
    begin_key_read();
    if (Result<void> made = make_page(); !made.ok()) {
        // The tray and the connection go on; the user may ask again.
        std::cerr << "corvane: cannot make the page again: " << made.error() << "\n";
        return;
    }
    load_and_show(mode);
}

void Run::start_again(StartMode mode) {
    // Once asked, the run is ending: a second ask before the loop ends changes nothing.
    if (!next_)
        next_ = mode;
    shell_.exit_application(0);
}

void Run::on_later_launch() {
    if (ending_)
        return;
    if (page_)
        tray_logic_.show_main_window();
    else
        tray_only_logic_.on_second_launch();
}

void Run::on_run_ending() {
    if (ending_)
        return;
    ending_ = true;
    shell_.stop_timer();
    // Nothing more is read: the engine is about to stop or be handed over.
    if (log_feed_)
        log_feed_->pause();
    if (traffic_) {
        traffic_->stop();
        traffic_read_ = false;
    }
    // The stop may wait for an elevation prompt: no frozen window meanwhile.
    if (page_)
        shell_.hide();
    // Handing over keeps the engine running: the next run takes it over from its record.
    if (!next_)
        tray_logic_.on_exit_requested();
}

void Run::on_page_listening(std::string_view event) {
    if (event == kEngineLogEvent && page_ && !ending_) {
        if (!log_feed_) {
            log_feed_ = std::make_unique<EngineLogFeed>(
                connection_, [this, alive = alive_](std::string payload) {
                    // Read on the feed's thread; shown on the UI thread.
                    shell_.post([this, alive, payload = std::move(payload)] {
                        if (*alive && page_ && !ending_)
                            shell_.broadcast(kEngineLogEvent, payload);
                    });
                });
        }
        log_feed_->listening();
        return;
    }
    if (!page_ || !connect_when_listening_ || event != kTrayConnectEvent)
        return;
    connect_when_listening_ = false;
    send_event(event, "null");
}

// An alert is the page telling the user something: it needs the window, even one that was
// hidden or never shown.
void Run::on_page_wants_window() {
    tray_connect_.settled();
    if (page_ && !ending_)
        tray_logic_.show_main_window();
}

void Run::on_page_connect_pending(bool pending) {
    if (pending)
        page_connect_.asked(now());
    else
        page_connect_.settled();
}

}  // namespace

RunOutcome run_sequence(DesktopShell& shell, const DesktopParts& parts, StartMode mode,
                        const LaunchOptions& launch) {
    Run run(shell, parts, launch);
    return run.run(mode);
}

RunOutcome run_desktop(DesktopShell& shell, StartMode mode, const LaunchOptions& launch,
                       const DesktopBuild& build) {
    NativePlatform platform = make_native_platform();
    // The engine service when it answers, else this program's own launch; engine work, and
    // whatever may wait on the user, runs off the UI thread either way.
    ChosenConnection program = choose_connection(platform, build.probe_url);
    const char* delay = std::getenv(kTrayOnlyDelayVariable);
    DesktopParts parts{*platform.folders, *platform.clipboard,   *platform.url_opener,
                       *platform.secrets, *platform.login_item,  *program.connection,
                       build.contact_url, tray_only_delay(delay)};
    parts.loopback_http = platform.loopback_http.get();
    return run_sequence(shell, parts, mode, launch);
}

}  // namespace corvane
