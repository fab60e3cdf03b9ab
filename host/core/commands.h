#pragma once
// The commands the page may call: exact names, JSON arguments checked by their camelCase keys,
// JSON results. A rejection's value is the error text itself.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/account_key.h"
#include "core/app_state.h"
#include "core/launch_options.h"
#include "core/preferences_file.h"
#include "core/singbox.h"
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
    SingBoxManager& engine;
    AppState& app_state;
    Clipboard& clipboard;
    UrlOpener& url_opener;
    SecretStore& secrets;
    std::string contact_url;
    // Without it the start-up commands are unknown names.
    StartupContext* startup = nullptr;
};

class CommandDispatcher {
  public:
    explicit CommandDispatcher(CommandContext context);

    // Runs `command` with `args` (a JSON object; keys a command does not use are ignored).
    // Unknown names, missing or mistyped arguments are refused before any command body runs.
    Result<nlohmann::json> dispatch(std::string_view command, const nlohmann::json& args);

  private:
    CommandContext ctx_;
};

}  // namespace corvane
