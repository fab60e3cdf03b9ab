#include "core/desktop/page_commands.h"

#include <algorithm>
#include <cmath>
#include <future>

#include "base/utf8.h"
#include "core/engine/log.h"

namespace corvane {
namespace {

using nlohmann::json;

Result<json> null_or_error(const Result<void>& result) {
    if (!result.ok())
        return fail(result.error());
    return json(nullptr);
}

Result<json> text_or_error(const Result<std::string>& result) {
    if (!result.ok())
        return fail(result.error());
    return json(result.value());
}

// Reads one argument, refusing the call when it is absent or of another JSON type.
class Arguments {
  public:
    Arguments(std::string_view command, const json& args) : command_(command), args_(args) {}

    Result<std::string> string(const char* key) const {
        const json* value = find(key);
        if (value == nullptr)
            return missing(key);
        if (!value->is_string())
            return mistyped(key, "a string");
        return value->get<std::string>();
    }

    Result<bool> boolean(const char* key) const {
        const json* value = find(key);
        if (value == nullptr)
            return missing(key);
        if (!value->is_boolean())
            return mistyped(key, "a boolean");
        return value->get<bool>();
    }

    // Absent or null is nothing; otherwise a text.
    Result<std::optional<std::string>> optional_string(const char* key) const {
        const json* value = find(key);
        if (value == nullptr || value->is_null())
            return std::optional<std::string>();
        if (!value->is_string())
            return mistyped(key, "a string");
        return std::optional<std::string>(value->get<std::string>());
    }

    Result<std::vector<std::string>> strings(const char* key) const {
        const json* value = find(key);
        if (value == nullptr)
            return missing(key);
        if (!value->is_array())
            return mistyped(key, "a list of strings");
        std::vector<std::string> list;
        for (const json& item : *value) {
            if (!item.is_string())
                return mistyped(key, "a list of strings");
            list.push_back(item.get<std::string>());
        }
        return list;
    }

    // The connect's mode and services: nothing when the page sent no mode.
    Result<std::optional<ConnectChoice>> choice() const {
        const Result<std::optional<std::string>> mode = optional_string("mode");
        if (!mode.ok())
            return fail(mode.error());
        if (!mode.value())
            return std::optional<ConnectChoice>();
        const json* listed = find("services");
        if (listed == nullptr || listed->is_null())
            return std::optional<ConnectChoice>(ConnectChoice{*mode.value(), {}});
        const Result<std::vector<std::string>> services = strings("services");
        if (!services.ok())
            return fail(services.error());
        return std::optional<ConnectChoice>(ConnectChoice{*mode.value(), services.value()});
    }

    // Absent or null is nothing; otherwise a whole number.
    Result<std::optional<std::int64_t>> optional_integer(const char* key) const {
        const json* value = find(key);
        if (value == nullptr || value->is_null())
            return std::optional<std::int64_t>();
        if (value->is_number_integer())
            return std::optional<std::int64_t>(value->get<std::int64_t>());
        // A page's numbers are doubles; one without a fraction is as good.
        if (value->is_number_float()) {
            const double number = value->get<double>();
            if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 9e15)
                return std::optional<std::int64_t>(static_cast<std::int64_t>(number));
        }
        return mistyped(key, "a whole number");
    }

  private:
    const json* find(const char* key) const {
        if (!args_.is_object())
            return nullptr;
        const auto it = args_.find(key);
        return it == args_.end() ? nullptr : &*it;
    }
    Error missing(const char* key) const {
        return fail("invalid args for command " + std::string(command_) + ": missing key " + key);
    }
    Error mistyped(const char* key, const char* type) const {
        return fail("invalid args for command " + std::string(command_) + ": key " + key +
                    " must be " + type);
    }

    std::string_view command_;
    const json& args_;
};

// A file: address for a local folder, every byte outside the unreserved set and "/" escaped.
std::string file_url(const fs::path& folder) {
    std::string path = path_to_utf8(folder);
#ifdef _WIN32
    std::replace(path.begin(), path.end(), '\\', '/');
#endif
    if (path.empty() || path.front() != '/')
        path.insert(path.begin(), '/');  // C:/Users/... becomes /C:/Users/...
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':') {
            url += c;
        } else {
            url += '%';
            url += kDigits[byte >> 4];
            url += kDigits[byte & 0x0F];
        }
    }
    return url;
}

}  // namespace

CommandDispatcher::CommandDispatcher(CommandContext context) : ctx_(std::move(context)) {}

void CommandDispatcher::start(std::string config, std::optional<ConnectChoice> choice,
                              Connection::Done done) {
    Connection::Done answer = done;
    if (choice && ctx_.kept != nullptr) {
        // Kept only once the engine is up: a configuration that never connected is no fallback.
        answer = [kept = ctx_.kept, choice = *choice, config,
                  done](const Result<std::string>& result) {
            if (result.ok())
                (void)kept->keep(choice, config);
            done(result);
        };
    }
    if (Result<void> queued = ctx_.connection.request_start(std::move(config), answer);
        !queued.ok()) {
        done(fail(queued.error()));
    }
}

void CommandDispatcher::start_kept(const ConnectChoice& choice, std::string fetch_failure,
                                   Connection::Done done) {
    const std::optional<KeptConfig> kept =
        ctx_.kept != nullptr ? ctx_.kept->find(choice) : std::nullopt;
    if (!kept)
        return done(fail(std::move(fetch_failure)));
    Connection::Done answer = [done, fetch_failure,
                               at = kept->kept_at_ms](const Result<std::string>& result) {
        if (result.ok())
            done(kept_notice(at));
        else
            done(fail(kept_failed_text(fetch_failure, result.error())));
    };
    if (Result<void> queued = ctx_.connection.request_start(kept->config_json, answer);
        !queued.ok()) {
        done(fail(queued.error()));
    }
}

void CommandDispatcher::call(std::string_view command, const json& args, Reply reply) {
    const auto answer_text = [reply](const Result<std::string>& result) {
        reply(text_or_error(result));
    };
    if (command == "start_connection" && (args.is_object() || args.is_null())) {
        const Arguments arg(command, args);
        const Result<std::string> config = arg.string("configJson");
        if (!config.ok())
            return reply(fail(config.error()));
        const Result<std::optional<ConnectChoice>> choice = arg.choice();
        if (!choice.ok())
            return reply(fail(choice.error()));
        return start(config.value(), choice.value(), answer_text);
    }
    if (command == "start_kept_connection" && (args.is_object() || args.is_null())) {
        const Arguments arg(command, args);
        const Result<std::optional<ConnectChoice>> choice = arg.choice();
        const Result<std::string> failure = arg.string("failure");
        if (!choice.ok())
            return reply(fail(choice.error()));
        if (!choice.value())
            return reply(fail("invalid args for command start_kept_connection: missing key mode"));
        if (!failure.ok())
            return reply(fail(failure.error()));
        return start_kept(*choice.value(), failure.value(), answer_text);
    }
    if (command == "stop_connection" && (args.is_object() || args.is_null())) {
        ctx_.connection.request_stop(answer_text);
        return;
    }
    if ((command == "get_account_key" || command == "set_account_key") &&
        ctx_.background != nullptr) {
        ctx_.background->post(
            [this, name = std::string(command), args, reply] { reply(dispatch(name, args)); });
        return;
    }
    reply(dispatch(command, args));
}

Result<json> CommandDispatcher::dispatch(std::string_view command, const json& args) {
    if (!args.is_object() && !args.is_null()) {
        return fail("invalid args for command " + std::string(command) +
                    ": arguments must be a JSON object");
    }
    const Arguments arg(command, args);

    if (command == "start_connection" || command == "start_kept_connection") {
        std::promise<Result<json>> answered;
        call(command, args,
             [&answered](const Result<json>& result) { answered.set_value(result); });
        return answered.get_future().get();
    }
    if (command == "stop_connection") {
        std::promise<Result<std::string>> answered;
        ctx_.connection.request_stop(
            [&answered](const Result<std::string>& result) { answered.set_value(result); });
        return text_or_error(answered.get_future().get());
    }
    if (command == "get_connection_status") {
        return json(ctx_.connection.state().phase == ConnectionPhase::Connected);
    }
    if (command == "get_connection_state") {
        return to_json(ctx_.connection.state());
    }
    if (command == "get_engine_log") {
        const Result<std::optional<std::int64_t>> after = arg.optional_integer("after");
        if (!after.ok())
            return fail(after.error());
        const Result<std::vector<EngineLogLine>> lines = ctx_.connection.engine_log(after.value());
        if (!lines.ok())
            return fail(lines.error());
        return json{{"lines", engine_log_json(lines.value())}};
    }
    if (command == "open_log_folder") {
        const Result<fs::path> folder = ctx_.connection.config_dir();
        if (!folder.ok())
            return fail(folder.error());
        return null_or_error(ctx_.url_opener.open_url(file_url(folder.value())));
    }
    if (command == "set_minimize_on_close") {
        const Result<bool> enabled = arg.boolean("enabled");
        if (!enabled.ok())
            return fail(enabled.error());
        ctx_.app_state.set_minimize_on_close(enabled.value());
        return json(nullptr);
    }
    if (command == "copy_to_clipboard") {
        const Result<std::string> text = arg.string("text");
        if (!text.ok())
            return fail(text.error());
        return null_or_error(ctx_.clipboard.copy_text(text.value()));
    }
    if (command == "open_telegram") {
        return null_or_error(ctx_.url_opener.open_url(ctx_.contact_url));
    }
    if (command == "get_account_key" || command == "set_account_key") {
        AccountKeyStore account_key(ctx_.secrets, [this] { return ctx_.connection.config_dir(); });
        if (command == "get_account_key")
            return text_or_error(account_key.read());
        const Result<std::string> key = arg.string("key");
        if (!key.ok())
            return fail(key.error());
        const Result<void> written = account_key.write(key.value());
        // Signing out leaves no configuration behind: they hold the account's secrets.
        if (written.ok() && key.value().empty() && ctx_.kept != nullptr)
            return null_or_error(ctx_.kept->remove_all());
        return null_or_error(written);
    }
    if (ctx_.startup != nullptr) {
        StartupContext& startup = *ctx_.startup;
        if (command == "set_autostart") {
            const Result<bool> enabled = arg.boolean("enabled");
            if (!enabled.ok())
                return fail(enabled.error());
            if (!enabled.value())
                return null_or_error(startup.login_item.unregister());
            return null_or_error(startup.login_item.register_program(
                startup.executable, {std::string(kAutostartArgument)}));
        }
        if (command == "get_autostart") {
            const Result<bool> registered = startup.login_item.is_registered();
            if (!registered.ok())
                return fail(registered.error());
            return json(registered.value());
        }
        if (command == "get_launch_options") {
            return json{{"autostart", startup.launch.autostart}};
        }
        if (command == "set_minimize_on_start") {
            const Result<bool> enabled = arg.boolean("enabled");
            if (!enabled.ok())
                return fail(enabled.error());
            return null_or_error(startup.preferences.set_minimize_on_start(enabled.value()));
        }
    }
    return fail("unknown command " + std::string(command));
}

}  // namespace corvane
