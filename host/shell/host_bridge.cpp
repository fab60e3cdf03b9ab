#include "shell/host_bridge.h"

#include <QMetaObject>

namespace corvane {
namespace {

QString envelope_text(const nlohmann::json& envelope) {
    return QString::fromStdString(
        envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

QString rejection(const std::string& text) {
    return envelope_text({{"ok", false}, {"error", text}});
}

}  // namespace

HostBridge::HostBridge(CommandDispatcher& dispatcher, std::function<bool()> page_is_trusted,
                       QObject* parent)
    : QObject(parent), dispatcher_(dispatcher), page_is_trusted_(std::move(page_is_trusted)) {}

void HostBridge::broadcast(const QString& event, const QString& payload_json) {
    QMetaObject::invokeMethod(
        this, [this, event, payload_json] { emit hostEvent(event, payload_json); },
        Qt::QueuedConnection);
}

void HostBridge::answer(double call_id, const QString& reply_json) {
    QMetaObject::invokeMethod(
        this,
        [this, call_id, reply_json] {
            // An answer that arrives after the page has changed (an account key read while the
            // keyring asked) goes to no other page.
            if (page_is_trusted_())
                emit reply(call_id, reply_json);
        },
        Qt::QueuedConnection);
}

void HostBridge::invoke(double call_id, const QString& command, const QString& args_json) {
    const std::string name = command.toStdString();
    if (!page_is_trusted_()) {
        return answer(call_id,
                      rejection("command " + name + " refused: the page is not the app's own"));
    }
    // Showing the window is the shell's, not the dispatcher's: it happens on the window's thread
    // and involves nothing the host keeps.
    if (name == "show_window") {
        emit showWindowAsked();
        return answer(call_id, envelope_text({{"ok", true}, {"value", nullptr}}));
    }
    const nlohmann::json args = nlohmann::json::parse(args_json.toStdString(), nullptr, false);
    if (args.is_discarded()) {
        return answer(call_id, rejection("invalid args for command " + name + ": not JSON"));
    }
    // Also the shell's: a connect the page has under way only keeps this run from being handed
    // over to tray-only meanwhile.
    if (name == "set_connect_pending") {
        const auto pending = args.find("pending");
        if (pending == args.end() || !pending->is_boolean()) {
            return answer(call_id, rejection("invalid args for command " + name +
                                             ": pending must be true or false"));
        }
        emit connectPendingChanged(pending->get<bool>());
        return answer(call_id, envelope_text({{"ok", true}, {"value", nullptr}}));
    }
    dispatcher_.call(name, args, [this, call_id](const Result<nlohmann::json>& result) {
        answer(call_id, result.ok() ? envelope_text({{"ok", true}, {"value", result.value()}})
                                    : rejection(result.error()));
    });
}

void HostBridge::listening(const QString& event) {
    if (page_is_trusted_())
        emit pageListening(event);
}

}  // namespace corvane
