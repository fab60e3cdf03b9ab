/*
 * Implements the commands the page can call. A table pairs each name with its arguments, the place
 * it runs in and a body; the dispatcher finds the row, checks the arguments and hands the body an
 * object holding just the checked ones. Bodies reply through a callback, at once or when the
 * connection reports back. A start from a fetched configuration keeps it under the user's choice
 * once it succeeds, and a start from a kept one looks it up by that choice. call() does not wait
 * for a late reply, while dispatch() blocks until it comes.
 */
#include "core/desktop/page_commands.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>
#include <optional>

#include "base/utf8.h"
#include "core/engine/log.h"

namespace corvane {
namespace {

using nlohmann::json;

// Success without a value reaches the page as JSON null, so a reply always has something to carry.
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

// Checks a call's arguments against its row: each key present and of its type, or the refusal
// naming the first that is not. The checked object holds each argument by its key.
Result<json> checked_arguments(std::string_view command, const std::vector<CommandArgument>& row,
                               const json& args) {
    // The key is appended directly after `what`, which therefore has to end in a space.
    const auto refusal = [command](const char* key, const char* what) {
        return fail("invalid args for command " + std::string(command) + ": " + what + key);
    };
    // Only keys named in the row are copied, so extra arguments are ignored. On success every key
    // of the row is present, with null for an absent optional one, which is why the bodies can use
    // at() without checking.
    json checked = json::object();
    for (const CommandArgument& argument : row) {
        const char* key = argument.key;
        // Stays null when the key is absent and also when the args are null as a whole, so a call
        // without arguments fails only on a required key.
        const json* value = nullptr;
        if (args.is_object()) {
            const auto it = args.find(key);
            if (it != args.end())
                value = &*it;
        }
        switch (argument.type) {
            case ArgumentType::String:
                if (value == nullptr)
                    return refusal(key, "missing key ");
                if (!value->is_string())
                    return fail("invalid args for command " + std::string(command) + ": key " +
                                key + " must be a string");
                checked[key] = *value;
                break;
            case ArgumentType::Boolean:
                if (value == nullptr)
                    return refusal(key, "missing key ");
                if (!value->is_boolean())
                    return fail("invalid args for command " + std::string(command) + ": key " +
                                key + " must be a boolean");
                checked[key] = *value;
                break;
            case ArgumentType::OptionalBoolean:
                // Absent and null are stored alike, as null: a body cannot tell them apart, and
                // false stays distinct from both.
                if (value == nullptr || value->is_null()) {
                    checked[key] = nullptr;
                    break;
                }
                if (!value->is_boolean())
                    return fail("invalid args for command " + std::string(command) + ": key " +
                                key + " must be a boolean");
                checked[key] = *value;
                break;
            case ArgumentType::OptionalInteger: {
                // Absent or null is nothing; otherwise a whole number.
                if (value == nullptr || value->is_null()) {
                    checked[key] = nullptr;
                    break;
                }
                if (value->is_number_integer()) {
                    checked[key] = value->get<std::int64_t>();
                    break;
                }
                // A page's numbers are doubles; one without a fraction is as good.
                if (value->is_number_float()) {
                    const double number = value->get<double>();
                    // 5.0 is taken as 5, while 5.5 is refused. The bound lies below 2^53, up to
                    // which a double holds every whole number exactly, and keeps the cast within
                    // the range of 64 bits.
                    if (std::isfinite(number) && std::floor(number) == number &&
                        std::fabs(number) < 9e15) {
                        checked[key] = static_cast<std::int64_t>(number);
                        break;
                    }
                }
                return fail("invalid args for command " + std::string(command) + ": key " + key +
                            " must be a whole number");
            }
            case ArgumentType::OptionalString:
                if (value == nullptr || value->is_null()) {
                    checked[key] = nullptr;
                    break;
                }
                if (!value->is_string())
                    return fail("invalid args for command " + std::string(command) + ": key " +
                                key + " must be a string");
                checked[key] = *value;
                break;
            case ArgumentType::OptionalStrings: {
                if (value == nullptr || value->is_null()) {
                    checked[key] = nullptr;
                    break;
                }
                // The array check has to come first, since iterating a plain JSON value visits the
                // value itself, and a lone string would pass. An empty list passes.
                const bool all_strings =
                    value->is_array() &&
                    std::all_of(value->begin(), value->end(),
                                [](const json& item) { return item.is_string(); });
                if (!all_strings)
                    return fail("invalid args for command " + std::string(command) + ": key " +
                                key + " must be a list of strings");
                checked[key] = *value;
                break;
            }
        }
    }
    return checked;
}

// A file: address for a local folder, every byte outside the unreserved set and "/" escaped.
std::string file_url(const fs::path& folder) {
    std::string path = path_to_utf8(folder);
#ifdef _WIN32
    // Only Windows separates folders with a backslash; elsewhere it is an ordinary character of a
    // name and is escaped below.
    std::replace(path.begin(), path.end(), '\\', '/');
#endif
    if (path.empty() || path.front() != '/')
        path.insert(path.begin(), '/');  // C:/Users/... becomes /C:/Users/...
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const char c : path) {
        // char may be signed, and a negative value shifted right would index before the start of
        // kDigits.
        const auto byte = static_cast<unsigned char>(c);
        // The colon is let through as well, which keeps the drive in "/C:/Users" as it is.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':') {
            url += c;
        } else {
            // A space, byte 0x20, becomes "%20": the upper four bits pick the first digit, the
            // lower four the second. A character of several UTF-8 bytes gets one escape for each
            // byte.
            url += '%';
            url += kDigits[byte >> 4];
            url += kDigits[byte & 0x0F];
        }
    }
    return url;
}

// The connection's answer to a start or a stop, as the page sees it: its text.
Connection::Done as_text(CommandAnswer answer) {
    // The wrapper owns the answer, so it can be called after the command's body has returned.
    return [answer = std::move(answer)](const Result<std::string>& result) {
        answer(text_or_error(result));
    };
}

std::optional<std::int64_t> optional_integer(const json& value) {
    if (value.is_null())
        return std::nullopt;
    return value.get<std::int64_t>();
}

// The block asked with a start: `block` (full mode and the user's choice) and `allowLan`, which
// is on unless the page says otherwise.
std::optional<BlockChoice> block_choice(const json& args) {
    // Compared with true rather than read as a bool: the value may be null, which differs from
    // true and so asks for no block.
    if (args.at("block") != true)
        return std::nullopt;
    // Null differs from false, so an absent allowLan gives true and only an explicit false turns
    // it off.
    return BlockChoice{args.at("allowLan") != false};
}

// The connect's mode and services, when the page sent a mode.
std::optional<ConnectChoice> choice_of(const json& args) {
    // at() throws on a missing key, so this serves only commands whose rows list both mode and
    // services.
    const json& mode = args.at("mode");
    if (mode.is_null())
        return std::nullopt;
    ConnectChoice choice{mode.get<std::string>(), {}};
    // Null services leave the list empty, which makes the same choice as an empty list sent by the
    // page.
    if (const json& services = args.at("services"); services.is_array())
        choice.services = services.get<std::vector<std::string>>();
    return choice;
}

// Starts `config` with the block asked in `args`; once the engine is up it is kept for
// `choice`: a configuration that never connected is no fallback.
void start_and_keep(CommandContext& ctx, std::string config, std::optional<ConnectChoice> choice,
                    std::optional<BlockChoice> block, CommandAnswer answer) {
    // Takes a copy of the answer; the original is still needed below if the request is not queued.
    Connection::Done done = as_text(answer);
    if (choice && ctx.kept != nullptr) {
        // The new callback holds copies of the old one, the choice and the configuration, so the
        // configuration must be copied here, before the request below moves it away. The kept
        // store is held by plain pointer and must outlive the connection's work.
        done = [kept = ctx.kept, choice = *choice, config,
                done](const Result<std::string>& result) {
            // Kept before the page is told, so the record is written by the time the answer
            // arrives. A failure to keep is ignored: the engine is up, and the connect has still
            // succeeded.
            if (result.ok())
                (void)kept->keep(choice, config);
            done(result);
        };
    }
    // A request that is refused outright is answered here with its own error, and nothing is kept.
    if (Result<void> queued = ctx.connection.request_start_with(std::move(config), block, done);
        !queued.ok())
        answer(fail(queued.error()));
}

// Starts the configuration kept for `choice`, with the same block as a fetched one would have;
// the answer is the notice, or both failures. With none kept (or too old) the fetch's failure
// stands as it came.
void start_kept(CommandContext& ctx, const ConnectChoice& choice, std::optional<BlockChoice> block,
                std::string fetch_failure, CommandAnswer answer) {
    // Without a store this is the same case as nothing kept; find() also turns away records that
    // are too old or unreadable.
    const std::optional<KeptConfig> kept =
        ctx.kept != nullptr ? ctx.kept->find(choice) : std::nullopt;
    if (!kept)
        return answer(fail(std::move(fetch_failure)));
    // `kept` is local to this function, so the callback copies the one field it needs, the date
    // for the notice.
    Connection::Done done = [answer, fetch_failure,
                             at = kept->kept_at_ms](const Result<std::string>& result) {
        if (result.ok())
            answer(json(kept_notice(at)));
        else
            answer(fail(kept_failed_text(fetch_failure, result.error())));
    };
    if (Result<void> queued = ctx.connection.request_start_with(kept->config_json, block, done);
        !queued.ok())
        answer(fail(queued.error()));
}

AccountKeyStore account_key_store(CommandContext& ctx) {
    // The store's callback refers to the context and must not outlive it; the commands below use
    // the store within one expression.
    return AccountKeyStore(ctx.secrets, [&ctx] { return ctx.connection.config_dir(); });
}

using Place = CommandPlace;
using Type = ArgumentType;

}  // namespace

const std::vector<PageCommand>& page_commands() {
    // Built on the first call and unchanged afterwards, so pointers to its rows stay valid for the
    // life of the program. prepare() hands out such pointers, and background work holds on to
    // them.
    static const std::vector<PageCommand> table = {
        {"start_connection",
         {{"configJson", Type::String},
          {"mode", Type::OptionalString},
          {"services", Type::OptionalStrings},
          {"block", Type::OptionalBoolean},
          {"allowLan", Type::OptionalBoolean}},
         Place::Connection,
         false,
         [](CommandContext& ctx, const json& args, CommandAnswer answer) {
             // Mode is optional here: without one there is no choice, and the start goes ahead
             // with nothing kept for later.
             start_and_keep(ctx, args.at("configJson").get<std::string>(), choice_of(args),
                            block_choice(args), std::move(answer));
         }},
        {"start_kept_connection",
         {{"mode", Type::String},
          {"services", Type::OptionalStrings},
          {"failure", Type::String},
          {"block", Type::OptionalBoolean},
          {"allowLan", Type::OptionalBoolean}},
         Place::Connection,
         false,
         [](CommandContext& ctx, const json& args, CommandAnswer answer) {
             // Mode is a required string in this row, so choice_of() always has a value here.
             // Making it optional would need a check before the dereference.
             start_kept(ctx, *choice_of(args), block_choice(args),
                        args.at("failure").get<std::string>(), std::move(answer));
         }},
        {"end_block",
         {},
         Place::Connection,
         false,
         [](CommandContext& ctx, const json&, CommandAnswer answer) {
             // Answered by the connection when the request is done, not when this body returns.
             ctx.connection.request_end_block(as_text(std::move(answer)));
         }},
        {"get_block_support",
         {},
         Place::Caller,
         false,
         [](CommandContext& ctx, const json&, CommandAnswer answer) {
             if (ctx.connection.can_block())
                 return answer(json{{"available", true}, {"reason", nullptr}});
             answer(json{{"available", false}, {"reason", kBlockNeedsService}});
         }},
        {"stop_connection",
         {},
         Place::Connection,
         false,
         [](CommandContext& ctx, const json&, CommandAnswer answer) {
             ctx.connection.request_stop(as_text(std::move(answer)));
         }},
        {"get_connection_status",
         {},
         Place::Caller,
         false,
         [](CommandContext& ctx, const json&, CommandAnswer answer) {
             // True for the Connected phase alone; a start or a stop under way counts as false.
             // get_connection_state gives the page the whole state.
             answer(json(ctx.connection.state().phase == ConnectionPhase::Connected));
         }},
        {"get_connection_state",
         {},
         Place::Caller,
         false,
         [](CommandContext& ctx, const json&, CommandAnswer answer) {
             answer(to_json(ctx.connection.state()));
         }},
        {"get_engine_log",
         {{"after", Type::OptionalInteger}},
         Place::Caller,
         false,
         [](CommandContext& ctx, const json& args, CommandAnswer answer) {
             // Without "after" the connection is given no starting point, which is kept distinct
             // from the number 0.
             const Result<std::vector<EngineLogLine>> lines =
                 ctx.connection.engine_log(optional_integer(args.at("after")));
             if (!lines.ok())
                 return answer(fail(lines.error()));
             answer(json{{"lines", engine_log_json(lines.value())}});
         }},
        {"open_log_folder",
         {},
         Place::Caller,
         false,
         [](CommandContext& ctx, const json&, CommandAnswer answer) {
             // The folder opened is the connection's configuration folder, passed to the system as
             // a file: address.
             const Result<fs::path> folder = ctx.connection.config_dir();
             if (!folder.ok())
                 return answer(fail(folder.error()));
             answer(null_or_error(ctx.url_opener.open_url(file_url(folder.value()))));
         }},
        {"set_minimize_on_close",
         {{"enabled", Type::Boolean}},
         Place::Caller,
         false,
         [](CommandContext& ctx, const json& args, CommandAnswer answer) {
             ctx.app_state.set_minimize_on_close(args.at("enabled").get<bool>());
             answer(json(nullptr));
         }},
        {"copy_to_clipboard",
         {{"text", Type::String}},
         Place::Caller,
         false,
         [](CommandContext& ctx, const json& args, CommandAnswer answer) {
             answer(null_or_error(ctx.clipboard.copy_text(args.at("text").get<std::string>())));
         }},
        {"open_telegram",
         {},
         Place::Caller,
         false,
         [](CommandContext& ctx, const json&, CommandAnswer answer) {
             answer(null_or_error(ctx.url_opener.open_url(ctx.contact_url)));
         }},
        {"get_account_key",
         {},
         Place::Background,
         false,
         [](CommandContext& ctx, const json&, CommandAnswer answer) {
             answer(text_or_error(account_key_store(ctx).read()));
         }},
        {"set_account_key",
         {{"key", Type::String}},
         Place::Background,
         false,
         [](CommandContext& ctx, const json& args, CommandAnswer answer) {
             const std::string key = args.at("key").get<std::string>();
             // The key is written first, and the kept configurations go only if that succeeded: a
             // sign-out that failed leaves them in place. After a successful one the answer is the
             // result of the removal, so a folder that cannot be deleted is reported to the page.
             const Result<void> written = account_key_store(ctx).write(key);
             // Signing out leaves no configuration behind: they hold the account's secrets.
             if (written.ok() && key.empty() && ctx.kept != nullptr)
                 return answer(null_or_error(ctx.kept->remove_all()));
             answer(null_or_error(written));
         }},
        {"set_autostart",
         {{"enabled", Type::Boolean}},
         Place::Caller,
         true,
         [](CommandContext& ctx, const json& args, CommandAnswer answer) {
             // Not null here: the row is marked as needing startup, and prepare() does not find
             // such rows without that context. A new command using it needs the same mark.
             StartupContext& startup = *ctx.startup;
             if (!args.at("enabled").get<bool>())
                 return answer(null_or_error(startup.login_item.unregister()));
             // The flag registered here is the one read_launch_options() looks for, which is how a
             // later run learns that it was started at login.
             answer(null_or_error(startup.login_item.register_program(
                 startup.executable, {std::string(kAutostartArgument)})));
         }},
        {"get_autostart",
         {},
         Place::Caller,
         true,
         [](CommandContext& ctx, const json&, CommandAnswer answer) {
             const Result<bool> registered = ctx.startup->login_item.is_registered();
             if (!registered.ok())
                 return answer(fail(registered.error()));
             answer(json(registered.value()));
         }},
        {"get_launch_options",
         {},
         Place::Caller,
         true,
         [](CommandContext& ctx, const json&, CommandAnswer answer) {
             answer(json{{"autostart", ctx.startup->launch.autostart}});
         }},
        {"set_minimize_on_start",
         {{"enabled", Type::Boolean}},
         Place::Caller,
         true,
         [](CommandContext& ctx, const json& args, CommandAnswer answer) {
             answer(null_or_error(
                 ctx.startup->preferences.set_minimize_on_start(args.at("enabled").get<bool>())));
         }},
    };
    return table;
}

CommandDispatcher::CommandDispatcher(CommandContext context) : ctx_(std::move(context)) {}

Result<std::pair<const PageCommand*, json>> CommandDispatcher::prepare(std::string_view command,
                                                                       const json& args) const {
    // Null passes as "no arguments"; a list, a string or a number is refused before the command's
    // name is even looked up.
    if (!args.is_object() && !args.is_null()) {
        return fail("invalid args for command " + std::string(command) +
                    ": arguments must be a JSON object");
    }
    const std::vector<PageCommand>& table = page_commands();
    const auto row = std::find_if(table.begin(), table.end(), [&](const PageCommand& c) {
        // Without a startup context its commands are skipped, so calling one gives the same
        // "unknown command" text as a misspelt name.
        return c.name == command && (!c.needs_startup || ctx_.startup != nullptr);
    });
    if (row == table.end())
        return fail("unknown command " + std::string(command));
    Result<json> checked = checked_arguments(command, row->arguments, args);
    if (!checked.ok())
        return fail(checked.error());
    // The row is passed on by address, which is sound because the table is static; the checked
    // arguments are moved into the pair.
    return std::pair<const PageCommand*, json>(&*row, std::move(checked).value());
}

void CommandDispatcher::call(std::string_view command, const json& args, Reply reply) {
    Result<std::pair<const PageCommand*, json>> prepared = prepare(command, args);
    // A refusal is delivered at once on the caller's thread, also for commands that would have run
    // in the background.
    if (!prepared.ok())
        return reply(fail(prepared.error()));
    const PageCommand* row = prepared.value().first;
    json checked = std::move(prepared).value().second;
    // Without a background queue these commands run on the caller's thread like the others, and
    // the caller waits for them.
    if (row->place == CommandPlace::Background && ctx_.background != nullptr) {
        // The work owns its arguments and the reply but reaches the context through `this`, so the
        // dispatcher must live until the queue has run it.
        ctx_.background->post([this, row, checked = std::move(checked), reply = std::move(reply)] {
            row->body(ctx_, checked, reply);
        });
        return;
    }
    // Commands placed on the connection come this way too: their bodies only put in a request, and
    // the reply follows from the connection's callback.
    row->body(ctx_, checked, std::move(reply));
}

Result<json> CommandDispatcher::dispatch(std::string_view command, const json& args) {
    Result<std::pair<const PageCommand*, json>> prepared = prepare(command, args);
    if (!prepared.ok())
        return fail(prepared.error());
    const PageCommand* row = prepared.value().first;
    const json& checked = prepared.value().second;
    // The body answers once, here or from the connection's worker.
    auto answered = std::make_shared<std::promise<Result<json>>>();
    std::future<Result<json>> answer = answered->get_future();
    // The row's place is not consulted: the body runs on the caller's thread, even for a
    // background command.
    row->body(ctx_, checked,
              [answered](const Result<json>& result) { answered->set_value(result); });
    // Blocks until the body has answered, so it must not be called on a thread the answer itself
    // depends on: the wait would not end.
    return answer.get();
}

}  // namespace corvane
