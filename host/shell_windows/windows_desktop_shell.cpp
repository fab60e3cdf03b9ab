/*
 * Turns window messages, tray clicks, page messages and later launches into calls on
 * DesktopEvents, and carries out the orders that come back. attach comes first, since it stores
 * the events and makes the window that the rest works through; claim_instance comes before
 * answer_later_launches, which uses its channel. A page needs two things that may be ready in
 * either order, the environment that make_page starts and the script that load_page supplies, and
 * whichever comes second makes the view. Work from another thread, or work that would destroy its
 * own caller, goes through post.
 */
#include "shell_windows/windows_desktop_shell.h"

#include <cstdint>
#include <cstdio>

#include "core/desktop/first_screen.h"
#include "platform/win32/text.h"
#include "shell_windows/first_screen_script.h"

namespace corvane {

PackedTable packed_front_end();

namespace {

constexpr wchar_t kNoRuntimeText[] = L"Для работы Corvane нужен Microsoft Edge WebView2 Runtime.";
constexpr wchar_t kDownloadLabel[] = L"Скачать WebView2 Runtime";
constexpr const char* kRuntimeDownloadUrl =
    "https://developer.microsoft.com/microsoft-edge/webview2/";
constexpr UINT_PTR kSequenceTimer = 1;

using EnvironmentDone = ComHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                   IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                   HRESULT, ICoreWebView2Environment*>;

// One name per user data folder, so two users of one machine each get their own instance.
std::string instance_name(const std::filesystem::path& data_dir) {
    // The product wraps modulo 2^64, so one path text gives the same name in every launch; another
    // spelling of the same folder gives another name.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char8_t byte : data_dir.u8string()) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ull;
    }
    // Eight characters of prefix, sixteen hex digits and the terminator make 25, within the 40.
    char text[40];
    std::snprintf(text, sizeof text, "corvane-%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// Falls back to the unfilled script when the data cannot be put in, so a view has a script to
// start with either way.
std::string first_screen_script(const nlohmann::json& data) {
    const Result<std::string> filled = with_first_screen(kFirstScreenScript, data);
    return filled.ok() ? filled.value() : std::string(kFirstScreenScript);
}

}  // namespace

// LR_SHARED leaves the icon to the system, so the destructor does not destroy it. A failed load
// leaves icon_ null, which make_page reports.
WindowsDesktopShell::WindowsDesktopShell(HINSTANCE instance) : instance_(instance) {
    // The icon group of the executable's resources: the window's, the taskbar's and the tray's.
    icon_ = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(32512), IMAGE_ICON, 0, 0,
                                          LR_DEFAULTSIZE | LR_SHARED));
}

WindowsDesktopShell::~WindowsDesktopShell() {
    // The listener's thread posts to the window: it goes first.
    channel_.reset();
    // The view and the tray icon were made on the window's handle, so they go before the window.
    view_.reset();
    tray_.reset();
    window_.reset();
}

// The hooks use events_, so it is set before the window exists to call them. When the window
// cannot be made, window_ stays null: post then drops its work and make_page returns the error.
void WindowsDesktopShell::attach(DesktopEvents& events) {
    events_ = &events;
    // The window exists for the whole run: the tray's messages, the session's and the posted
    // work come to it, with or without the page.
    Result<std::unique_ptr<DesktopWindow>> made =
        DesktopWindow::create(instance_, icon_, window_hooks());
    if (made.ok())
        window_ = std::move(made).value();
    else
        std::fprintf(stderr, "corvane: cannot make the window: %s\n", made.error().c_str());
}

std::filesystem::path WindowsDesktopShell::program_file() const {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A path that does not fit returns the buffer's full size, so only a smaller length is a
        // whole path: 260 from a buffer of 260 means another try with 520. A failed call returns 0
        // and gives an empty path.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

Result<bool> WindowsDesktopShell::claim_instance(const InstanceClaim& claim) {
    channel_ = std::make_unique<InstanceChannel>(claim.folder, instance_name(claim.data_dir));
    return channel_->claim(claim.activate);
}

Result<void> WindowsDesktopShell::answer_later_launches() {
    // The callback runs on the listener's thread; post moves the event to the window's thread,
    // where the others are told.
    return channel_->listen([this] { post([this] { events_->on_later_launch(); }); });
}

// Until this is called, a quit request is ignored, and neither the loop's end nor the session's
// end reports on_run_ending.
void WindowsDesktopShell::hook_quit() {
    quit_hooked_ = true;
}

void WindowsDesktopShell::show_tray() {
    if (window_ && !tray_)
        tray_ = std::make_unique<NotifyIcon>(window_->handle(), icon_, *events_);
}

void WindowsDesktopShell::show_tray_state(const TrayView& view) {
    if (tray_)
        tray_->show_state(view);
}

// Success does not promise a page: a missing runtime is shown in the window and returns success
// too. A later call, after drop_page, keeps the first setup and bridge and reuses the loader and
// the environment.
Result<void> WindowsDesktopShell::make_page(const PageSetup& setup) {
    if (!window_)
        return fail("the window could not be made");
    if (!icon_)
        return fail(kMissingAppIcon);
    if (!setup_) {
        setup_.emplace(setup);
        bridge_ = std::make_unique<PageBridge>(setup.commands, bridge_shell());
    }
    // The runtime is looked for once; the environment lives until its browser is gone.
    if (!loader_ && !runtime_missing_) {
        const std::filesystem::path dll = program_file().parent_path() / "WebView2Loader.dll";
        Result<WebView2Loader> loader = WebView2Loader::load(dll);
        // The version itself is not used, only whether there is one: the DLL can be present
        // without the runtime.
        if (!loader.ok() || !loader.value().runtime_version().ok()) {
            show_missing_runtime();
            return {};
        }
        loader_ = std::move(loader).value();
    }
    if (!environment_)
        start_environment();
    return {};
}

void WindowsDesktopShell::start_environment() {
    if (creating_environment_ || runtime_missing_ || !loader_)
        return;
    // The page's storage and the engine's cache in one folder of this machine: WebView2 keeps
    // them together.
    std::filesystem::path user_data = setup_->storage_dir;
    // A cache folder D:\data\cache gives its sibling D:\data\WebView2; with no cache folder the
    // storage folder itself is used.
    if (setup_->cache_dir)
        user_data = setup_->cache_dir->parent_path() / "WebView2";
    // Set before the call, so that another make_page while the answer is pending does not start a
    // second environment.
    creating_environment_ = true;
    auto* done = new EnvironmentDone([this](HRESULT hr, ICoreWebView2Environment* made) {
        creating_environment_ = false;
        if (FAILED(hr) || !made) {
            show_missing_runtime();
            return S_OK;
        }
        environment_ = ComRef<ICoreWebView2Environment>::share(made);
        // load_page may have come first and left its script waiting. With no script, because
        // load_page is still to come or drop_page has cleared it, no view is made here.
        if (document_script_)
            make_view();
        return S_OK;
    });
    const Result<void> started = loader_->create_environment(user_data, done);
    // Gives up the reference held since `new`; under COM's rules the callee holds its own for as
    // long as it needs the handler.
    done->Release();
    if (!started.ok()) {
        creating_environment_ = false;
        show_missing_runtime();
    }
}

void WindowsDesktopShell::load_page(const nlohmann::json& first_screen) {
    document_script_ = first_screen_script(first_screen);
    if (environment_)
        make_view();
}

// Called both when the script arrives and when the environment does: the guard passes only once
// both are there, and only while there is no view yet.
void WindowsDesktopShell::make_view() {
    if (view_ || !environment_ || runtime_missing_ || !document_script_)
        return;
    first_document_ = true;
    WebPageHooks hooks;
    hooks.message = [this](std::string_view source, std::string_view message) {
        // view_ is null until the constructor below has returned, so a message during it would
        // leave the flag for the next one.
        if (first_document_ && view_) {
            // The first screen's data were for the document that started: a reload asks.
            first_document_ = false;
            view_->replace_document_script(first_screen_script(nullptr));
        }
        bridge_->receive(source, message);
    };
    hooks.open_externally = [this](const std::string& url) {
        (void)setup_->url_opener.open_url(url);
    };
    hooks.created = [this](bool ready, const std::string&) {
        // Posted, because show_missing_runtime destroys the view that is making this call.
        if (!ready)
            post([this] { show_missing_runtime(); });
    };
    hooks.browser_gone = [this] {
        // The browser is gone, and its environment with it: both are made anew.
        post([this] {
            // drop_page clears document_script_, so the new script is put in after it and before
            // start_environment, whose completion makes a view only if it finds one.
            const std::optional<std::string> script = first_screen_script(nullptr);
            drop_page();
            environment_.reset();
            document_script_ = script;
            start_environment();
        });
    };
    view_ = std::make_unique<WebPageView>(window_->handle(), environment_.get(), packed_front_end(),
                                          *document_script_, std::move(hooks));
}

// The setup and the bridge stay as well, for the next make_page. Clearing the script also keeps an
// environment that is still being created from opening a view.
void WindowsDesktopShell::drop_page() {
    // Closing the controller ends the web engine's browser processes; the environment stays for
    // the next page.
    view_.reset();
    document_script_.reset();
    if (bridge_)
        bridge_->page_gone();
    listening_.clear();
}

// runtime_missing_ is not cleared again, so no environment or view is tried for the rest of the
// run.
void WindowsDesktopShell::show_missing_runtime() {
    runtime_missing_ = true;
    view_.reset();
    if (window_)
        window_->show_missing_runtime(kNoRuntimeText, kDownloadLabel);
}

void WindowsDesktopShell::show() {
    ShowWindow(window_->handle(), SW_SHOW);
}

void WindowsDesktopShell::unminimize() {
    // SW_RESTORE would also take a maximized window back to its normal size, so it is used only on
    // a minimized one.
    if (IsIconic(window_->handle()))
        ShowWindow(window_->handle(), SW_RESTORE);
}

void WindowsDesktopShell::focus() {
    SetForegroundWindow(window_->handle());
    // Bringing the window to the front does not by itself put the keyboard in the page, so the
    // view is given the focus too.
    if (view_)
        view_->focus();
}

void WindowsDesktopShell::hide() {
    ShowWindow(window_->handle(), SW_HIDE);
}

void WindowsDesktopShell::minimize() {
    ShowWindow(window_->handle(), SW_MINIMIZE);
}

bool WindowsDesktopShell::window_visible() const {
    return window_ && IsWindowVisible(window_->handle());
}

void WindowsDesktopShell::broadcast(std::string_view event, std::string_view payload_json) {
    if (!bridge_ || !view_)
        return;
    // Parsed with exceptions off: text that is not JSON comes back discarded and is sent as null.
    const nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
    bridge_->send_event(event, payload.is_discarded() ? nlohmann::json(nullptr) : payload);
}

void WindowsDesktopShell::post(std::function<void()> task) {
    if (window_)
        window_->post(std::move(task));
}

void WindowsDesktopShell::start_timer(std::chrono::milliseconds delay) {
    // The one id means that starting again replaces a wait still running. Windows timers repeat,
    // so the timer hook kills it at the first tick.
    SetTimer(window_->handle(), kSequenceTimer, static_cast<UINT>(delay.count()), nullptr);
}

void WindowsDesktopShell::stop_timer() {
    if (window_)
        KillTimer(window_->handle(), kSequenceTimer);
}

int WindowsDesktopShell::run_loop() {
    MSG message{};
    int status = 0;
    for (;;) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            // WM_QUIT carries the status given to exit_application; a failed GetMessageW leaves it
            // at 0.
            status = static_cast<int>(message.wParam);
            break;
        }
        if (got < 0)
            break;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // A session's end has already reported and set run_ended_, so on_run_ending is told once.
    if (quit_hooked_ && !run_ended_) {
        run_ended_ = true;
        events_->on_run_ending();
    }
    return status;
}

// Only asks for WM_QUIT on the calling thread, so it has to be called on the thread that runs
// run_loop.
void WindowsDesktopShell::exit_application(int status) {
    PostQuitMessage(status);
}

PageBridgeShell WindowsDesktopShell::bridge_shell() {
    PageBridgeShell shell;
    // The bridge outlives a page, so view_ is looked at for each message, and one sent with no
    // page is dropped.
    shell.post = [this](const std::string& message) {
        if (view_)
            view_->post(message);
    };
    shell.on_window_thread = [this](std::function<void()> work) { post(std::move(work)); };
    shell.show_window = [this] { events_->on_page_wants_window(); };
    shell.connect_pending = [this](bool pending) { events_->on_page_connect_pending(pending); };
    shell.listening = [this](const std::string& event) { page_listens(event); };
    return shell;
}

void WindowsDesktopShell::page_listens(const std::string& event) {
    listening_.insert(event);
    events_->on_page_listening(event);
}

DesktopWindowHooks WindowsDesktopShell::window_hooks() {
    DesktopWindowHooks hooks;
    hooks.close_requested = [this] {
        // Close: the sequence has ended the run, and the loop's end closes the window.
        (void)events_->on_close_requested();
    };
    hooks.quit_asked = [this] {
        if (quit_hooked_)
            events_->on_quit_asked();
    };
    hooks.session_ending = [this] {
        // The session ends once this returns: the engine stops now, as a quit stops it.
        if (quit_hooked_ && !run_ended_) {
            // Marked before the call, so that run_loop, ended by the exit below, does not report a
            // second time.
            run_ended_ = true;
            events_->on_run_ending();
        }
        exit_application(0);
    };
    // Told before the window changes: the sequence hears of it once it has.
    hooks.shown = [this](bool visible) {
        post([this, visible] {
            if (visible)
                events_->on_window_shown();
            else
                events_->on_window_hidden();
        });
    };
    hooks.resized = [this] {
        if (view_)
            view_->fit();
    };
    hooks.tray_event = [this](LPARAM event) {
        if (tray_)
            tray_->on_event(event);
    };
    // Windows announces a new taskbar when Explorer restarts, and the icon is not in it until
    // added again.
    hooks.taskbar_created = [this] {
        if (tray_)
            tray_->add();
    };
    hooks.runtime_download = [this] {
        if (setup_)
            (void)setup_->url_opener.open_url(kRuntimeDownloadUrl);
    };
    hooks.menu_command = [this](UINT command) {
        // A command that is not the tray's gives an empty name and is passed over.
        if (const std::string_view item = tray_item_for(command); !item.empty())
            events_->on_menu_item(item);
    };
    hooks.timer = [this](UINT_PTR id) {
        if (id == kSequenceTimer) {
            // Killed before on_timer, which may start the next wait: killing it afterwards would
            // stop that one.
            KillTimer(window_->handle(), kSequenceTimer);
            events_->on_timer();
        }
    };
    return hooks;
}

}  // namespace corvane
