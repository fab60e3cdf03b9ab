#include "shell/host_bridge.h"

namespace corvane {
namespace {

QString reply(const nlohmann::json& envelope) {
    return QString::fromStdString(
        envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

QString rejection(const std::string& text) {
    return reply({{"ok", false}, {"error", text}});
}

}  // namespace

HostBridge::HostBridge(CommandDispatcher& dispatcher, std::function<bool()> page_is_trusted,
                       QObject* parent)
    : QObject(parent), dispatcher_(dispatcher), page_is_trusted_(std::move(page_is_trusted)) {}

void HostBridge::broadcast(const QString& event) {
    emit hostEvent(event, QStringLiteral("null"));
}

QString HostBridge::invoke(const QString& command, const QString& args_json) {
    const std::string name = command.toStdString();
    if (!page_is_trusted_()) {
        return rejection("command " + name + " refused: the page is not the app's own");
    }
    const nlohmann::json args = nlohmann::json::parse(args_json.toStdString(), nullptr, false);
    if (args.is_discarded()) {
        return rejection("invalid args for command " + name + ": not JSON");
    }
    const Result<nlohmann::json> result = dispatcher_.dispatch(name, args);
    if (!result.ok()) {
        return rejection(result.error());
    }
    return reply({{"ok", true}, {"value", result.value()}});
}

}  // namespace corvane
