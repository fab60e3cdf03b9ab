#pragma once
// The commands the page may call: exact names, JSON arguments checked by their camelCase keys,
// JSON results. A rejection's value is the error text itself.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Where a command's body runs when the page calls it (CommandDispatcher::call).
enum class CommandPlace {
    // In the caller's thread, at once.
    Caller,
    // Queued on the connection's worker: the answer comes once the start or stop has ended.
    Connection,
    // On the background queue when there is one: the secret store may wait on the user.
    Background,
};

// An optional one is null in the checked arguments when absent or null.
enum class ArgumentType {
    String,
    Boolean,
    OptionalInteger,
    OptionalBoolean,
    OptionalString,
    OptionalStrings,
};

struct CommandArgument {
    const char* key;
    ArgumentType type;
};

// Calls the answer exactly once, at once or later from another thread.
using CommandAnswer = std::function<void(const Result<nlohmann::json>&)>;

// One command the page may call. Its arguments are checked against `arguments` before the body
// runs; the body reads them by key from the checked object (an absent optional integer is null
// there, a whole float an integer).
struct PageCommand {
    std::string_view name;
    std::vector<CommandArgument> arguments;
    CommandPlace place;
    // Only with a StartupContext; without one the name is unknown.
    bool needs_startup = false;
    std::function<void(CommandContext& context, const nlohmann::json& args, CommandAnswer answer)>
        body;
};

// Every command the page may call, one row each.
const std::vector<PageCommand>& page_commands();

class CommandDispatcher {
  public:
    explicit CommandDispatcher(CommandContext context);

    using Reply = CommandAnswer;

    // Runs `command` with `args` (a JSON object; keys a command does not use are ignored).
    // Unknown names, missing or mistyped arguments are refused before any command body runs.
    // Blocks until the command's work is done.
    Result<nlohmann::json> dispatch(std::string_view command, const nlohmann::json& args);

    // The same without blocking the caller: starts and stops go to the connection's worker, the
    // secret store to the background queue, and `reply` is called once, at once or later from
    // another thread, when the work ends.
    void call(std::string_view command, const nlohmann::json& args, Reply reply);

  private:
    // The row for `command` and its checked arguments, or the refusal.
    Result<std::pair<const PageCommand*, nlohmann::json>> prepare(std::string_view command,
                                                                  const nlohmann::json& args) const;

    CommandContext ctx_;
};

}  // namespace corvane
