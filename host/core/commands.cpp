#include "core/commands.h"

#include <future>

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

}  // namespace

CommandDispatcher::CommandDispatcher(CommandContext context) : ctx_(std::move(context)) {}

void CommandDispatcher::call(std::string_view command, const json& args, Reply reply) {
    const auto answer_text = [reply](const Result<std::string>& result) {
        reply(text_or_error(result));
    };
    if (command == "start_connection" && (args.is_object() || args.is_null())) {
        const Result<std::string> config = Arguments(command, args).string("configJson");
        if (!config.ok())
            return reply(fail(config.error()));
        if (Result<void> queued = ctx_.connection.request_start(config.value(), answer_text);
            !queued.ok()) {
            reply(fail(queued.error()));
        }
        return;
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

    if (command == "start_connection") {
        const Result<std::string> config = arg.string("configJson");
        if (!config.ok())
            return fail(config.error());
        std::promise<Result<std::string>> answered;
        Result<void> queued = ctx_.connection.request_start(
            config.value(),
            [&answered](const Result<std::string>& result) { answered.set_value(result); });
        if (!queued.ok())
            return fail(queued.error());
        return text_or_error(answered.get_future().get());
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
        return null_or_error(account_key.write(key.value()));
    }
    return fail("unknown command " + std::string(command));
}

}  // namespace corvane
