// The command dispatcher over stand-ins for the OS: any command name and any JSON arguments. A
// call is refused, with nothing done, exactly when the reference says its arguments are wrong; a
// good call does what it names (the configuration written byte for byte, the text copied, the
// key kept and read back).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/desktop/page_commands.h"
#include "core/engine/configuration_policy.h"
#include "fake_platform.h"

namespace {

using nlohmann::json;
using namespace corvane;
using namespace corvane::testing_support;

// Aborting, unlike assert, also works in a build with NDEBUG, and the fuzzer reports the abort as
// a crash with its input.
void require(bool holds) {
    if (!holds)
        std::abort();
}

struct World : FakeEngineWorld {
    World() { connection.open(); }

    AppState app_state;
    FakeClipboard clipboard;
    FakeUrlOpener opener;
    FakeSecretStore secrets;
    CommandDispatcher dispatcher{
        {connection, app_state, clipboard, opener, secrets, "https://t.me/x"}};
};

// What each command needs: its argument and that argument's type, and a second text argument
// where it has one.
struct Need {
    const char* command;
    const char* key;  // nullptr: none
    json::value_t type;
    const char* text_key = nullptr;  // nullptr: none
};
constexpr Need kCommands[] = {
    {"start_connection", "configJson", json::value_t::string},
    {"stop_connection", nullptr, json::value_t::null},
    {"get_connection_status", nullptr, json::value_t::null},
    {"get_connection_state", nullptr, json::value_t::null},
    {"set_minimize_on_close", "enabled", json::value_t::boolean},
    {"copy_to_clipboard", "text", json::value_t::string},
    {"open_telegram", nullptr, json::value_t::null},
    {"get_account_key", nullptr, json::value_t::null},
    {"set_account_key", "key", json::value_t::string},
    {"end_block", nullptr, json::value_t::null},
    {"get_block_support", nullptr, json::value_t::null},
    // Last, so that the kept seeds' first bytes still name the commands they were made for.
    {"start_kept_connection", "mode", json::value_t::string, "failure"},
};

// The starts' optional arguments: absent, null or of their type (a list: of texts only).
constexpr Need kStartOptions[] = {
    {"start_connection", "mode", json::value_t::string},
    {"start_connection", "services", json::value_t::array},
    {"start_connection", "block", json::value_t::boolean},
    {"start_connection", "allowLan", json::value_t::boolean},
    {"start_kept_connection", "services", json::value_t::array},
    {"start_kept_connection", "block", json::value_t::boolean},
    {"start_kept_connection", "allowLan", json::value_t::boolean},
};

bool optional_arguments_fit(const std::string& command, const json& args) {
    for (const Need& option : kStartOptions) {
        if (command != option.command || !args.contains(option.key))
            continue;
        const json& value = args.at(option.key);
        if (value.is_null())
            continue;
        if (value.type() != option.type)
            return false;
        if (value.is_array()) {
            for (const json& item : value) {
                if (!item.is_string())
                    return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool known = data[0] < std::size(kCommands);
    // An unknown name is the text up to the first new line.
    const std::string name = known ? kCommands[data[0]].command : rest.substr(0, rest.find('\n'));
    json args = json::parse(rest, nullptr, false);
    if (args.is_discarded())
        args = json{{known && kCommands[data[0]].key ? kCommands[data[0]].key : "x", rest}};

    const std::size_t launches = world.launcher.calls.size();
    const std::size_t copies = world.clipboard.copied.size();
    const std::size_t opened = world.opener.opened.size();
    const Result<json> result = world.dispatcher.dispatch(name, args);

    const bool args_usable = args.is_object() || args.is_null();
    bool expect_refused = !args_usable;
    const Need* need = nullptr;
    for (const Need& n : kCommands) {
        if (name == n.command)
            need = &n;
    }
    if (need == nullptr) {
        require(!result.ok());
        require(result.error() == (args_usable ? "unknown command " + name
                                               : "invalid args for command " + name +
                                                     ": arguments must be a JSON object"));
    } else if (need->key != nullptr) {
        expect_refused = expect_refused || !args.is_object() || !args.contains(need->key) ||
                         args.at(need->key).type() != need->type ||
                         (need->text_key != nullptr && (!args.contains(need->text_key) ||
                                                        !args.at(need->text_key).is_string())) ||
                         !optional_arguments_fit(need->command, args);
    }
    if (expect_refused || need == nullptr) {
        require(!result.ok());
        require(result.error().rfind("invalid args for command " + name, 0) == 0 ||
                need == nullptr);
        require(world.launcher.calls.size() == launches);
        require(world.clipboard.copied.size() == copies);
        require(world.opener.opened.size() == opened);
        return 0;
    }

    const std::string command = need->command;
    if (command == "start_connection" && args.value("block", json()) == true) {
        // Nothing here keeps a block: refused, and nothing launched.
        require(!result.ok() && world.launcher.calls.size() == launches);
    } else if (command == "start_kept_connection") {
        // Nothing is kept here: the fetch's failure stands as the page gave it, and nothing is
        // launched.
        require(!result.ok() && result.error() == args.at("failure").get<std::string>());
        require(world.launcher.calls.size() == launches);
    } else if (command == "end_block") {
        // Without a block in place there is nothing to lift, and nothing else is done.
        require(world.launcher.calls.size() == launches);
    } else if (command == "start_connection") {
        // The engine is given what the configuration policy makes of the text, or nothing when
        // the policy refuses it, with the policy's own words.
        const json parsed = json::parse(args.at("configJson").get<std::string>(), nullptr, false);
        const Result<json> confined = apply_configuration_policy(parsed, world.config_dir());
        if (!confined.ok()) {
            require(!result.ok() && result.error() == confined.error());
            require(world.launcher.calls.size() == launches);
            return 0;
        }
        require(result.ok() && result.value() == "Connected");
        require(read_file(world.config_dir() / "singbox.json") == confined.value().dump());
        require(world.dispatcher.dispatch("get_connection_status", nullptr).value() == true);
        require(world.dispatcher.dispatch("stop_connection", nullptr).value() == "Disconnected");
    } else if (command == "copy_to_clipboard") {
        require(result.ok() && world.clipboard.copied.back() == args.at("text"));
    } else if (command == "set_minimize_on_close") {
        require(result.ok() && world.app_state.minimize_on_close() == args.at("enabled"));
    } else if (command == "set_account_key") {
        require(result.ok());
        require(world.dispatcher.dispatch("get_account_key", nullptr).value() == args.at("key"));
    } else {
        require(result.ok());
    }
    return 0;
}
