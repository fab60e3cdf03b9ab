/*
 * Carries JSON messages between the page and the command dispatcher. An incoming message passes
 * the origin check, then the shape checks, and then goes to the shell, for the few calls that
 * concern the window, or to the dispatcher. Replies to calls take one path, which moves them to
 * the window thread before they are posted; events are posted directly, so their sender must
 * already be on that thread.
 */
#include "core/desktop/page_bridge.h"

#include "core/desktop/web_origin.h"

namespace corvane {
namespace {

std::string text_of(const nlohmann::json& message) {
    // Invalid UTF-8 in a value or an error text would make a plain dump() throw; here it becomes
    // U+FFFD and the message still goes out.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<nlohmann::json> refused(std::string text) {
    return fail(std::move(text));
}

}  // namespace

std::string page_reply_json(const nlohmann::json& id, const Result<nlohmann::json>& result) {
    nlohmann::json reply{{"type", "reply"}, {"id", id}, {"ok", result.ok()}};
    if (result.ok())
        reply["value"] = result.value();
    else
        reply["error"] = result.error();
    return text_of(reply);
}

std::string page_event_json(std::string_view event, const nlohmann::json& payload) {
    return text_of({{"type", "event"}, {"event", event}, {"payload", payload}});
}

PageBridge::PageBridge(CommandDispatcher& dispatcher, PageBridgeShell shell)
    : dispatcher_(dispatcher), shell_(std::move(shell)) {}

void PageBridge::send_event(std::string_view event, const nlohmann::json& payload) {
    shell_.post(page_event_json(event, payload));
}

void PageBridge::answer(const nlohmann::json& id, const Result<nlohmann::json>& result) {
    // The generation is copied when the reply is queued and compared when the work runs: with 3
    // copied and page_gone() called in between, 4 is found and nothing is posted.
    shell_.on_window_thread([this, id, result, generation = generation_] {
        if (generation == generation_)
            shell_.post(page_reply_json(id, result));
    });
}

void PageBridge::receive(std::string_view source, std::string_view message_json) {
    // The origin comes first, so text from any other document is not even parsed.
    if (!is_web_app_url(source))
        return;
    const nlohmann::json message = nlohmann::json::parse(message_json, nullptr, false);
    if (!message.is_object())
        return;
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string())
        return;

    if (*type == "listening") {
        const auto event = message.find("event");
        if (event != message.end() && event->is_string())
            shell_.listening(event->get<std::string>());
        return;
    }
    if (*type != "invoke")
        return;
    const auto id = message.find("id");
    // Without a numeric id no reply could be matched to its call, so the message is dropped. From
    // here on each refusal is answered.
    if (id == message.end() || !id->is_number())
        return;
    const auto command = message.find("command");
    if (command == message.end() || !command->is_string())
        return answer(*id, refused("invalid call: no command name"));
    const std::string name = command->get<std::string>();
    // No arguments are none; arguments of another kind the dispatcher refuses in its own words.
    nlohmann::json args = nlohmann::json::object();
    if (const auto given = message.find("args"); given != message.end() && !given->is_null())
        args = *given;

    // Showing the window and the page's pending connect are the shell's, not the dispatcher's:
    // they involve nothing the host keeps.
    if (name == "show_window") {
        shell_.show_window();
        return answer(*id, Result<nlohmann::json>(nlohmann::json(nullptr)));
    }
    if (name == "set_connect_pending") {
        // find() on a value that is no object gives end(), so a list or a number as args gets the
        // same refusal as a missing key.
        const auto pending = args.find("pending");
        if (pending == args.end() || !pending->is_boolean()) {
            return answer(*id, refused("invalid args for command " + name +
                                       ": pending must be true or false"));
        }
        shell_.connect_pending(pending->get<bool>());
        return answer(*id, Result<nlohmann::json>(nlohmann::json(nullptr)));
    }
    // The result may come after this method has returned, when the parsed message is gone, so the
    // callback holds its own copy of the id.
    dispatcher_.call(name, args, [this, call_id = *id](const Result<nlohmann::json>& result) {
        answer(call_id, result);
    });
}

}  // namespace corvane
