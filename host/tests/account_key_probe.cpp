// account_key_probe get | set KEY: the desktop program's key commands with this machine's own
// layer, in a process of their own, so that each test can give it the session bus it wants.
// Prints the key (get) and exits 0, or prints the rejection's text and exits 1.

#include <iostream>
#include <string_view>

#include "core/connection/owning_connection.h"
#include "core/desktop/page_commands.h"

int main(int argc, char** argv) {
    using namespace corvane;
    NativePlatform platform = make_native_platform();
    EngineController engine(
        {*platform.folders, *platform.launcher, *platform.process_control, platform.engine_names});
    OwningConnection connection(engine, nullptr);
    AppState app_state;
    CommandDispatcher commands(
        {connection, app_state, *platform.clipboard, *platform.url_opener, *platform.secrets, ""});

    Result<nlohmann::json> result = Error{"usage: account_key_probe get | set KEY"};
    if (argc == 2 && std::string_view(argv[1]) == "get")
        result = commands.dispatch("get_account_key", nlohmann::json::object());
    else if (argc == 3 && std::string_view(argv[1]) == "set")
        result = commands.dispatch("set_account_key", {{"key", argv[2]}});
    if (!result.ok()) {
        std::cout << result.error();
        return 1;
    }
    if (result.value().is_string())
        std::cout << result.value().get<std::string>();
    return 0;
}
