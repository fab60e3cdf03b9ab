#pragma once
// The commands the page may call: exact names, JSON arguments checked by their camelCase keys,
// JSON results. A rejection's value is the error text itself.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/serial_queue.h"
#include "core/connection/connection.h"
#include "core/desktop/account_key.h"
#include "core/desktop/app_state.h"
#include "core/desktop/kept_config.h"
#include "core/desktop/launch_options.h"
#include "core/desktop/preferences_file.h"
#include "core/engine/controller.h"
#include "platform/platform.h"

namespace corvane {

// What the start-up options act on: this program's login registration, how this process was
// started, and the preferences read before the page loads.
struct StartupContext {
    LoginItem& login_item;
    // The running program, registered with the autostart argument.
    fs::path executable;
    LaunchOptions launch;
    PreferencesFile& preferences;
};

struct CommandContext {
    Connection& connection;
    AppState& app_state;
    Clipboard& clipboard;
    UrlOpener& url_opener;
    SecretStore& secrets;
    std::string contact_url;
    // Where the commands that may wait on the user (a keyring asking) run; without it they run
    // in the caller's thread.
    SerialQueue* background = nullptr;
    // Without it the start-up commands are unknown names.
    StartupContext* startup = nullptr;
    // Where a configuration that brought the engine up is kept; without it nothing is kept and
    // start_kept_connection fails with the fetch's failure.
    KeptConfigs* kept = nullptr;
};

class CommandDispatcher {
  public:
    explicit CommandDispatcher(CommandContext context);

    using Reply = std::function<void(const Result<nlohmann::json>&)>;

    // Runs `command` with `args` (a JSON object; keys a command does not use are ignored).
    // Unknown names, missing or mistyped arguments are refused before any command body runs.
    // Blocks until the command's work is done.
    Result<nlohmann::json> dispatch(std::string_view command, const nlohmann::json& args);

    // The same without blocking the caller: starts and stops go to the connection's worker, the
    // secret store to the background queue, and `reply` is called once, at once or later from
    // another thread, when the work ends.
    void call(std::string_view command, const nlohmann::json& args, Reply reply);

  private:
    // Queues a start of `config`; on success keeps it for `choice` when there is one.
    void start(std::string config, std::optional<ConnectChoice> choice, Connection::Done done);
    // Starts the configuration kept for `choice`; `done` gets the notice, or both failures.
    void start_kept(const ConnectChoice& choice, std::string fetch_failure, Connection::Done done);

    CommandContext ctx_;
};

}  // namespace corvane
