#pragma once
// What a desktop shell (the Qt one on Linux, the Win32 one on Windows) does for the run sequence,
// and what it tells the sequence back. The shell holds no policy: it shows, hides, draws the
// tray, hosts the page and runs the loop; every decision is the sequence's (run_sequence.h).
//
// Threads: the sequence calls the shell on the shell's UI thread only (start-up included), and
// the shell calls DesktopEvents on that thread only; post() is the one way across.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/connection/connection.h"
#include "core/desktop/page_commands.h"
#include "core/desktop/tray_logic.h"
#include "platform/platform.h"

namespace corvane {

// Which instance of the program a launch is, and how it asks the running one for its window.
struct InstanceClaim {
    // Owner-only folder of the lock and the channel (instance_folder of
    // platform/instance_lock/instance_lock.h).
    std::filesystem::path folder;
    // The user's data folder, of which the instance's name is made: one instance per folder.
    std::filesystem::path data_dir;
    // Whether a running instance is asked to show its window (false: a start at login ends
    // quietly).
    bool activate = true;
    // This start is the program started again in another mode: the run before may still be
    // letting go of the lock.
    bool starting_again = false;
};

// What the shell needs to host the page.
struct PageSetup {
    // Runs the page's calls (`corvaneHost.invoke`).
    CommandDispatcher& commands;
    // Where links the page may open go (mail, phone and web links).
    UrlOpener& url_opener;
    // The page's own storage (localStorage), kept between runs.
    std::filesystem::path storage_dir;
    // The web engine's cache, on this machine only; nothing: the engine's default place.
    std::optional<std::filesystem::path> cache_dir;
};

// What the shell tells the sequence: the user's acts, the page's asks and the loop's ticks.
// Tray picks and clicks come through TrayHandler (core/tray_logic.h).
class DesktopEvents : public TrayHandler {
  public:
    // The user asked to close the window: the answer says what the shell does with the close
    // (Close: let the window close; the sequence has already ended the run).
    virtual CloseAction on_close_requested() = 0;
    // The window became visible, or hidden (to the tray; a minimized window is not hidden).
    virtual void on_window_shown() = 0;
    virtual void on_window_hidden() = 0;
    // The timer started with DesktopShell::start_timer ran out.
    virtual void on_timer() = 0;
    // A later launch of the program asked for the window (answer_later_launches).
    virtual void on_later_launch() = 0;
    // The system asked the program to end (SIGTERM/SIGINT on Linux, a WM_CLOSE from outside).
    virtual void on_quit_asked() = 0;
    // The loop is ending, whatever the cause, or the user's session ends (WM_ENDSESSION): stops
    // the engine unless the run is being handed over, and returns when it is stopped. Once only;
    // later calls return at once.
    virtual void on_run_ending() = 0;
    // The page began to hear `event` (`corvaneHost.listen`).
    virtual void on_page_listening(std::string_view event) = 0;
    // The page has something to tell the user (an alert, a failure while hidden): it needs the
    // window.
    virtual void on_page_wants_window() = 0;
    // A connect of the page's own (the configuration still downloads) began, or is over.
    virtual void on_page_connect_pending(bool pending) = 0;
};

// The toolkit's half of a desktop run. Window calls come only while there is a page.
class DesktopShell {
  public:
    virtual ~DesktopShell() = default;

    // First of all calls: where the shell reports what happens, until run_loop has returned.
    virtual void attach(DesktopEvents& events) = 0;
    // The running program's file, registered for the start at login.
    virtual std::filesystem::path program_file() const = 0;

    // True when this process is the instance; false when another runs (and, if asked to, took
    // the request for its window): this run then ends. Fails with a text for the user. The rule
    // is claim_instance_lock's (instance_claim.h); the shell brings its channel to the holder.
    virtual Result<bool> claim_instance(const InstanceClaim& claim) = 0;
    // Starts answering later launches: each that asks for the window is on_later_launch. Fails
    // with the system's text (later launches then cannot reach this run).
    virtual Result<void> answer_later_launches() = 0;
    // From now on the system's requests to end reach on_quit_asked, and the loop's end (or the
    // session's) reaches on_run_ending before anything of the run is torn down.
    virtual void hook_quit() = 0;

    // Whether the desktop shows tray icons: without one a hidden window could not come back.
    virtual bool tray_available() const = 0;
    // Shows the tray icon with kTrayMenu and kTrayTooltip; picks and clicks go to the events.
    virtual void show_tray() = 0;
    virtual void show_tray_state(const TrayView& view) = 0;

    // Makes the window, hidden, with its page and web engine, not yet loading: the web engine
    // comes up while the sequence reads what the first screen needs. Fails with a text for the
    // user (a resource missing from the build).
    virtual Result<void> make_page(const PageSetup& setup) = 0;
    // Loads the app's page into it. `first_screen` (core/desktop/first_screen.h) is for the page's
    // first document only; a later document (a reload) gets null and asks the host.
    virtual void load_page(const nlohmann::json& first_screen) = 0;
    // The page and its web engine go, now (the window is hidden or goes too); the tray stays.
    // Called at the end of a run, after the connection has stopped answering, and on the way to
    // tray-only where drops_page_in_this_run.
    virtual void drop_page() = 0;
    // Whether tray-only is this run without its page (Windows: the WebView2 controller closed,
    // made anew for "Открыть"). Otherwise the run ends and the program starts again in the other
    // mode (Linux: corvane-tray, since the web engine's processes end only with the process).
    virtual bool drops_page_in_this_run() const = 0;

    virtual void show() = 0;
    virtual void unminimize() = 0;
    virtual void focus() = 0;
    virtual void hide() = 0;
    virtual void minimize() = 0;
    virtual bool window_visible() const = 0;
    // Sends a host event to the page; the payload is JSON text.
    virtual void broadcast(std::string_view event, std::string_view payload_json) = 0;

    // Runs `task` on the UI thread, soon. Any thread; tasks left when the loop ends are dropped.
    virtual void post(std::function<void()> task) = 0;
    // One timer: on_timer once after `delay`; starting it again starts the count again.
    virtual void start_timer(std::chrono::milliseconds delay) = 0;
    virtual void stop_timer() = 0;
    // Runs the loop until exit_application; returns its status.
    virtual int run_loop() = 0;
    // Ends the loop with `status` (run_loop returns it); the window may then close.
    virtual void exit_application(int status) = 0;
};

}  // namespace corvane
