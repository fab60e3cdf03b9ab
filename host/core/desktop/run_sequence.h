#pragma once
// One run of the desktop program, apart from any toolkit: the start-up (data folder, one
// instance, quit hooks, the tray, the page), the run loop's policy (show, hide, tray-only after
// the hidden delay, quit and the end of the session stopping the engine, the pending connect), the
// tray's decisions, the configurations kept for a connect while the service is out of reach and
// the tunnel's traffic read while the window is shown. A shell implements DesktopShell
// (desktop_shell.h) and calls run_desktop.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/serial_queue.h"
#include "core/connection/connection.h"
#include "core/desktop/desktop_shell.h"
#include "core/desktop/hand_over.h"
#include "core/desktop/launch_options.h"
#include "platform/platform.h"

namespace corvane {

// How a run ended: with an exit status, or with the program to start again in another mode
// (the connection lives on for it).
struct RunOutcome {
    int status = 0;
    std::optional<StartMode> next;

    bool operator==(const RunOutcome&) const = default;
};

// Where the sequence reads the time; tests turn it by hand.
class DesktopClock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~DesktopClock() = default;
    virtual time_point now() const = 0;
};

// What a run works with besides its shell; all outlive the run.
struct DesktopParts {
    KnownFolders& folders;
    Clipboard& clipboard;
    UrlOpener& url_opener;
    SecretStore& secrets;
    LoginItem& login_item;
    Connection& connection;
    // The maker's contact link, for the page's command that opens it.
    std::string contact_url;
    // How long the window stays hidden before the page is given up; nothing: never.
    std::optional<std::chrono::seconds> tray_only_delay = kDefaultTrayOnlyDelay;
    // Tell the connection of sleep, resume and changes of network (system_change_watch.h).
    bool watch_system_changes = true;
    // The time; nothing: the steady clock.
    const DesktopClock* clock = nullptr;
    // Where the page's work that may wait on the user runs (a keyring asking); nothing: the run
    // makes its own with its first page.
    SerialQueue* background = nullptr;
    // Where the engine's traffic is read while the window is shown; nothing: it is not read.
    LoopbackHttp* loopback_http = nullptr;
};

// Runs in `mode` (StartMode::TrayOnly: without the page) until the loop ends. `launch` is the
// first start's command line (an empty one for a start again).
RunOutcome run_sequence(DesktopShell& shell, const DesktopParts& parts, StartMode mode,
                        const LaunchOptions& launch);

// Settings fixed when the program is built (the shell's build_settings.h).
struct DesktopBuild {
    std::string contact_url;
    // What the engine fetches through the tunnel to measure its delay.
    std::string probe_url;
};

// The same over the native platform and the program's connection (the engine service when it
// answers); the delay from CORVANE_TRAY_ONLY_AFTER_SECONDS. What both shells call.
RunOutcome run_desktop(DesktopShell& shell, StartMode mode, const LaunchOptions& launch,
                       const DesktopBuild& build);

}  // namespace corvane
