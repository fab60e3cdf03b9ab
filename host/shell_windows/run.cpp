#include "shell_windows/run.h"

#include <shellapi.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/app_identity.h"
#include "core/account_key.h"
#include "core/app_state.h"
#include "core/commands.h"
#include "core/engine_log.h"
#include "core/first_screen.h"
#include "core/hand_over.h"
#include "core/launch_options.h"
#include "core/packed_assets.h"
#include "core/page_bridge.h"
#include "core/pending_connect.h"
#include "core/preferences_file.h"
#include "core/program_connection.h"
#include "core/serial_queue.h"
#include "core/start_window.h"
#include "core/system_change_watch.h"
#include "core/tray_logic.h"
#include "platform/instance_lock.h"
#include "platform/platform.h"
#include "platform/win32_text.h"
#include "shell_windows/build_settings.h"
#include "shell_windows/com_handler.h"
#include "shell_windows/desktop_window.h"
#include "shell_windows/first_screen_script.h"
#include "shell_windows/instance_channel.h"
#include "shell_windows/notify_icon.h"
#include "shell_windows/web_page_view.h"
#include "shell_windows/webview2_loader.h"

namespace corvane {

PackedTable packed_front_end();

namespace {

constexpr wchar_t kNoRuntimeText[] = L"Для работы Corvane нужен Microsoft Edge WebView2 Runtime.";
constexpr wchar_t kDownloadLabel[] = L"Скачать WebView2 Runtime";
constexpr const char* kRuntimeDownloadUrl =
    "https://developer.microsoft.com/microsoft-edge/webview2/";
constexpr UINT_PTR kTrayOnlyTimer = 1;
constexpr UINT_PTR kEngineLogTimer = 2;
constexpr UINT kEngineLogEveryMs = 250;
// How long the page's first document may wait for the account key read begun at start; a read
// still going (the system asking the user) is not waited for, and the page asks for the key.
constexpr auto kKeyWaitBeforeNavigation = std::chrono::milliseconds(250);

using EnvironmentDone = ComHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                   IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                   HRESULT, ICoreWebView2Environment*>;

int fail_start(const std::string& why) {
    std::fprintf(stderr, "corvane: %s\n", why.c_str());
    return 1;
}

// One name per user data folder, so two users of one machine each get their own instance.
std::string instance_name(const fs::path& data_dir) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char byte : data_dir.u8string()) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ull;
    }
    char text[40];
    std::snprintf(text, sizeof text, "corvane-%016llx", static_cast<unsigned long long>(hash));
    return text;
}

LaunchOptions launch_options() {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; wide && i < count; ++i) arguments.push_back(to_utf8(wide[i]));
    if (wide)
        LocalFree(wide);
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    return read_launch_options(static_cast<int>(argv.size()), argv.data());
}

fs::path executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::string first_screen_script(const nlohmann::json& data) {
    const Result<std::string> filled = with_first_screen(kFirstScreenScript, data);
    return filled.ok() ? filled.value() : std::string(kFirstScreenScript);
}

// Everything one run of the program holds, and the window requests the tray logic makes.
class Program final : public ShellWindow {
  public:
    Program(HINSTANCE instance, NativePlatform& platform, Connection& connection,
            CommandDispatcher& commands, AppState& app_state, SerialQueue& background)
        : instance_(instance),
          platform_(platform),
          connection_(connection),
          background_(background),
          tray_logic_(*this, connection, app_state),
          bridge_(commands, bridge_shell()) {}

    Result<void> open_window(HICON icon) {
        Result<std::unique_ptr<DesktopWindow>> made =
            DesktopWindow::create(instance_, icon, window_hooks());
        if (!made.ok())
            return fail(made.error());
        window_ = std::move(made).value();
        tray_ = std::make_unique<NotifyIcon>(window_->handle(), icon, tray_logic_);
        return {};
    }

    // The page's first document gets what the host knew at start.
    void set_first_screen(const nlohmann::json& data) { first_script_ = first_screen_script(data); }

    // Finds the runtime and starts the web engine; without it, the panel says what is missing.
    void start_web_engine(const fs::path& loader_dll, const fs::path& user_data) {
        Result<WebView2Loader> loader = WebView2Loader::load(loader_dll);
        if (!loader.ok() || !loader.value().runtime_version().ok())
            return show_missing_runtime();
        loader_ = std::move(loader).value();
        user_data_ = user_data;
        create_environment();
    }

    void show_at_start(StartWindow how) {
        switch (how) {
            case StartWindow::Shown:
                ShowWindow(window_->handle(), SW_SHOWNORMAL);
                SetForegroundWindow(window_->handle());
                break;
            case StartWindow::Minimized:
                ShowWindow(window_->handle(), SW_SHOWMINNOACTIVE);
                break;
            case StartWindow::HiddenInTray:
                // A run that starts hidden counts towards tray-only from its start.
                arm_tray_only();
                break;
        }
    }

    void set_tray_only_delay(std::optional<std::chrono::seconds> delay) {
        tray_only_after_ = delay;
    }
    TrayLogic& tray_logic() { return tray_logic_; }
    DesktopWindow& window() { return *window_; }
    NotifyIcon& tray() { return *tray_; }
    PageBridge& bridge() { return bridge_; }
    PendingConnect& tray_connect() { return tray_connect_; }
    bool session_ended() const { return session_ended_; }
    int exit_status() const { return exit_status_; }

    // Before the window goes: nothing may answer the page once it is gone.
    void close_page() {
        if (!page_)
            return;
        page_.reset();
        bridge_.page_gone();
        listening_.clear();
        KillTimer(window_->handle(), kEngineLogTimer);
    }

    // ShellWindow
    void show() override {
        KillTimer(window_->handle(), kTrayOnlyTimer);
        ShowWindow(window_->handle(), SW_SHOW);
        ensure_page();
    }
    void unminimize() override {
        if (IsIconic(window_->handle()))
            ShowWindow(window_->handle(), SW_RESTORE);
    }
    void focus() override {
        SetForegroundWindow(window_->handle());
        if (page_)
            page_->focus();
    }
    void hide() override {
        ShowWindow(window_->handle(), SW_HIDE);
        arm_tray_only();
    }
    void minimize() override { ShowWindow(window_->handle(), SW_MINIMIZE); }
    // Windows always has a notification area.
    bool tray_available() const override { return true; }
    void broadcast(std::string_view event) override {
        if (event == kTrayConnectEvent)
            tray_connect_.asked(PendingConnect::Clock::now());
        // A page that does not hear it yet (still loading, or made anew for it) gets it as soon
        // as it does.
        if (page_ && listening_.contains(std::string(event)))
            bridge_.send_event(event);
        else
            held_events_.insert(std::string(event));
    }
    void exit_application(int status) override {
        exit_status_ = status;
        PostQuitMessage(status);
    }

  private:
    PageBridgeShell bridge_shell() {
        PageBridgeShell shell;
        shell.post = [this](const std::string& message) {
            if (page_)
                page_->post(message);
        };
        shell.on_window_thread = [this](std::function<void()> work) {
            if (window_)
                window_->post(std::move(work));
        };
        shell.show_window = [this] {
            tray_connect_.settled();
            tray_logic_.show_main_window();
        };
        shell.connect_pending = [this](bool pending) {
            if (pending)
                page_connect_.asked(PendingConnect::Clock::now());
            else
                page_connect_.settled();
        };
        shell.listening = [this](const std::string& event) { page_listens(event); };
        return shell;
    }

    DesktopWindowHooks window_hooks() {
        DesktopWindowHooks hooks;
        hooks.close_requested = [this] {
            if (tray_logic_.on_close_requested() == CloseAction::Close)
                exit_application(0);
        };
        hooks.session_ending = [this] {
            // The session ends once this returns: the engine stops now, as a quit stops it.
            ShowWindow(window_->handle(), SW_HIDE);
            session_ended_ = true;
            tray_logic_.on_exit_requested();
            connection_.shutdown();
            exit_application(0);
        };
        hooks.resized = [this] {
            if (page_)
                page_->fit();
        };
        hooks.tray_event = [this](LPARAM event) { tray_->on_event(event); };
        hooks.taskbar_created = [this] { tray_->add(); };
        hooks.runtime_download = [this] {
            (void)platform_.url_opener->open_url(kRuntimeDownloadUrl);
        };
        hooks.menu_command = [this](UINT command) {
            if (const std::string_view item = tray_item_for(command); !item.empty())
                tray_logic_.on_menu_item(item);
        };
        hooks.timer = [this](UINT_PTR id) {
            if (id == kTrayOnlyTimer)
                tray_only_due();
            else if (id == kEngineLogTimer)
                send_engine_log();
        };
        return hooks;
    }

    void show_missing_runtime() {
        runtime_missing_ = true;
        close_page();
        window_->show_missing_runtime(kNoRuntimeText, kDownloadLabel);
    }

    void create_environment() {
        const Result<void> started =
            loader_->create_environment(user_data_, new_handler_taking_this());
        if (!started.ok())
            show_missing_runtime();
    }

    EnvironmentDone* new_handler_taking_this() {
        // The handler's reference goes to the engine with the call; this side keeps none.
        auto* handler = new EnvironmentDone([this](HRESULT hr, ICoreWebView2Environment* made) {
            if (FAILED(hr) || !made) {
                show_missing_runtime();
                return S_OK;
            }
            environment_ = ComRef<ICoreWebView2Environment>::share(made);
            ensure_page();
            return S_OK;
        });
        handed_.push_back(ComRef<EnvironmentDone>::adopt(handler));
        return handler;
    }

    void ensure_page() {
        if (page_ || !environment_ || runtime_missing_)
            return;
        std::string script = first_script_;
        if (script.empty()) {
            // A page made again (back from tray-only) knows the connection; the key it asks for.
            script = first_screen_script(
                first_screen_json(FirstScreen{std::nullopt, connection_.state()}));
        }
        first_script_.clear();
        first_document_ = true;
        WebPageHooks hooks;
        hooks.message = [this](std::string_view source, std::string_view message) {
            if (first_document_) {
                // The first screen's data were for the document that started: a reload asks.
                first_document_ = false;
                if (page_)
                    page_->replace_document_script(first_screen_script(nullptr));
            }
            bridge_.receive(source, message);
        };
        hooks.open_externally = [this](const std::string& url) {
            (void)platform_.url_opener->open_url(url);
        };
        hooks.created = [this](bool ready, const std::string&) {
            if (!ready)
                window_->post([this] { show_missing_runtime(); });
        };
        hooks.browser_gone = [this] {
            // The engine's browser is gone, and its environment with it: both are made anew,
            // the page again when the window is wanted.
            window_->post([this] {
                close_page();
                environment_.reset();
                create_environment();
            });
        };
        page_ =
            std::make_unique<WebPageView>(window_->handle(), environment_.get(), packed_front_end(),
                                          std::move(script), std::move(hooks));
    }

    void page_listens(const std::string& event) {
        listening_.insert(event);
        if (held_events_.erase(event) > 0)
            bridge_.send_event(event);
        if (event == kEngineLogEvent && !log_feed_) {
            // From here on: what the log holds already, the page asks for itself.
            const Result<std::vector<EngineLogLine>> lines = connection_.engine_log(std::nullopt);
            last_log_line_ = lines.ok() && !lines.value().empty() ? lines.value().back().n : 0;
            log_feed_ = true;
            SetTimer(window_->handle(), kEngineLogTimer, kEngineLogEveryMs, nullptr);
        }
    }

    void send_engine_log() {
        if (!page_ || !listening_.contains(kEngineLogEvent)) {
            log_feed_ = false;
            KillTimer(window_->handle(), kEngineLogTimer);
            return;
        }
        const Result<std::vector<EngineLogLine>> lines = connection_.engine_log(last_log_line_);
        if (!lines.ok() || lines.value().empty())
            return;
        last_log_line_ = lines.value().back().n;
        bridge_.send_event(kEngineLogEvent, {{"lines", engine_log_json(lines.value())}});
    }

    void arm_tray_only() {
        if (tray_only_after_) {
            SetTimer(window_->handle(), kTrayOnlyTimer,
                     static_cast<UINT>(std::chrono::milliseconds(*tray_only_after_).count()),
                     nullptr);
        }
    }

    void tray_only_due() {
        if (IsWindowVisible(window_->handle())) {
            KillTimer(window_->handle(), kTrayOnlyTimer);
            return;
        }
        // A start or a stop under way finishes with the page, and so does a connect the page
        // has yet to make; the count starts again.
        const auto now = PendingConnect::Clock::now();
        if (!may_hand_over(connection_.state().phase) || tray_connect_.pending(now) ||
            page_connect_.pending(now) || background_.busy()) {
            return;
        }
        KillTimer(window_->handle(), kTrayOnlyTimer);
        // The web engine's processes end with the controller; the tray and the connection stay.
        close_page();
        log_feed_ = false;
    }

    HINSTANCE instance_;
    NativePlatform& platform_;
    Connection& connection_;
    SerialQueue& background_;
    TrayLogic tray_logic_;
    PageBridge bridge_;
    std::unique_ptr<DesktopWindow> window_;
    std::unique_ptr<NotifyIcon> tray_;
    std::optional<WebView2Loader> loader_;
    fs::path user_data_;
    std::vector<ComRef<EnvironmentDone>> handed_;
    ComRef<ICoreWebView2Environment> environment_;
    std::unique_ptr<WebPageView> page_;
    std::string first_script_;
    bool first_document_ = false;
    bool runtime_missing_ = false;
    std::set<std::string, std::less<>> listening_;
    std::set<std::string, std::less<>> held_events_;
    bool log_feed_ = false;
    std::optional<std::int64_t> last_log_line_;
    PendingConnect tray_connect_;
    PendingConnect page_connect_;
    std::optional<std::chrono::seconds> tray_only_after_;
    bool session_ended_ = false;
    int exit_status_ = 0;
};

}  // namespace

int run_windows_program(HINSTANCE instance) {
    // The web engine's objects live in a single-threaded apartment on the window's thread.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)))
        return fail_start("cannot start COM");
    const LaunchOptions launch = launch_options();

    NativePlatform platform = make_native_platform();
    // The engine service when it answers, else this program's own launch; engine work, and
    // whatever may wait on the user, runs off the window's thread either way.
    ProgramConnection program = make_program_connection(platform, kProbeUrl);
    Connection& connection = *program.connection;
    SerialQueue background;
    AppState app_state;

    const Result<fs::path> roaming = platform.folders->roaming_app_data();
    if (!roaming.ok())
        return fail_start("cannot find the user data folder: " + roaming.error());
    const fs::path data_dir = roaming.value() / kAppIdentifier;
    const Result<fs::path> instance_dir = instance_folder(data_dir / "config");
    if (!instance_dir.ok())
        return fail_start("cannot make the instance folder: " + instance_dir.error());
    InstanceChannel channel(instance_dir.value(), instance_name(data_dir));
    // A start at login while the program already runs ends quietly: the user asked for no
    // window. Any other second launch brings the running window forward.
    const Result<bool> ours = channel.claim(!launch.autostart);
    if (!ours.ok())
        return fail_start(ours.error());
    if (!ours.value())
        return 0;

    // The page's first screen depends on the account key: its read starts now, off the window's
    // thread (the system may ask the user), and runs while the web engine comes up.
    auto key_read = std::make_shared<std::promise<Result<std::string>>>();
    std::future<Result<std::string>> stored_key = key_read->get_future();
    background.post([key_read, &platform, &connection] {
        AccountKeyStore store(*platform.secrets, [&connection] { return connection.config_dir(); });
        key_read->set_value(store.read());
    });

    PreferencesFile preferences(data_dir / "config" / kPreferencesFileName);
    const fs::path executable = executable_path();
    StartupContext startup{*platform.login_item, executable, launch, preferences};
    CommandContext command_context{connection,           app_state,         *platform.clipboard,
                                   *platform.url_opener, *platform.secrets, kContactUrl,
                                   &background};
    command_context.startup = &startup;
    CommandDispatcher commands(command_context);

    // The icon group of the executable's resources: the window's, the taskbar's and the tray's.
    HICON icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(32512), IMAGE_ICON, 0, 0,
                                               LR_DEFAULTSIZE | LR_SHARED));
    if (!icon)
        return fail_start(kMissingAppIcon);

    Program shell(instance, platform, connection, commands, app_state, background);
    if (Result<void> opened = shell.open_window(icon); !opened.ok())
        return fail_start("cannot make the window: " + opened.error());
    if (Result<void> listening = channel.listen(
            [&shell] { shell.window().post([&shell] { shell.tray_logic().show_main_window(); }); });
        !listening.ok()) {
        // The program still serves its user; only a later launch cannot reach it.
        std::fprintf(stderr, "corvane: cannot answer later launches: %s\n",
                     listening.error().c_str());
    }

    // Told on the connection's threads; shown on the window's.
    connection.set_listener([&shell](const ConnectionState& state) {
        shell.window().post([&shell, state] {
            shell.bridge().send_event(kConnectionStateEvent, to_json(state));
            if (state.phase != ConnectionPhase::Disconnected)
                shell.tray_connect().settled();
            shell.tray().show_state(tray_view(state));
        });
    });
    // An engine that an earlier run left running is this run's connection; taken over before the
    // page loads, so its first frame already shows it.
    connection.open();
    shell.tray().show_state(tray_view(connection.state()));
    FirstScreen first{std::nullopt, connection.state()};
    if (stored_key.wait_for(kKeyWaitBeforeNavigation) == std::future_status::ready)
        first.account_key = stored_key.get();
    shell.set_first_screen(first_screen_json(first));
    shell.set_tray_only_delay(tray_only_delay(std::getenv(kTrayOnlyDelayVariable)));

    fs::path web_data = data_dir / "webview";
    if (const Result<fs::path> local = platform.folders->local_app_data(); local.ok())
        web_data = local.value() / kAppIdentifier / "WebView2";
    shell.start_web_engine(executable.parent_path() / "WebView2Loader.dll", web_data);
    // Read before anything shows: the page that holds the preference has not loaded yet.
    shell.show_at_start(start_window(preferences.minimize_on_start(), true));
    const SystemChangeWatch system_changes(connection);

    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // The stop may wait for an elevation prompt: no frozen window meanwhile.
    ShowWindow(shell.window().handle(), SW_HIDE);
    if (!shell.session_ended())
        shell.tray_logic().on_exit_requested();
    connection.shutdown();
    background.shutdown();
    shell.close_page();
    // COM stays up until the process ends: the web engine's last references go with it.
    return shell.exit_status();
}

}  // namespace corvane
