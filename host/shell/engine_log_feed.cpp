/*
 * Polls the engine log on a timer and broadcasts what is new as one event. Polling starts when the
 * bridge reports a listener for that event; start() marks the log's current end, and each tick
 * moves the mark on.
 */
#include "shell/engine_log_feed.h"

#include "core/engine/log.h"

namespace corvane {
namespace {

constexpr int kLookEveryMs = 250;

}  // namespace

EngineLogFeed::EngineLogFeed(Connection& connection, HostBridge& bridge, QObject* parent)
    : QObject(parent), connection_(connection), bridge_(bridge) {
    timer_.setInterval(kLookEveryMs);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { send_new_lines(); });
    QObject::connect(&bridge_, &HostBridge::pageListening, this, [this](const QString& event) {
        if (event == QString::fromUtf8(kEngineLogEvent))
            start();
    });
}

void EngineLogFeed::start() {
    // A page that announces itself again must not move the mark, or lines not yet sent would be
    // skipped.
    if (timer_.isActive())
        return;
    // From here on: what the log holds already, the page asks for itself.
    const Result<std::vector<EngineLogLine>> lines = connection_.engine_log(std::nullopt);
    last_sent_ = lines.ok() && !lines.value().empty() ? lines.value().back().n : 0;
    timer_.start();
}

void EngineLogFeed::send_new_lines() {
    const Result<std::vector<EngineLogLine>> lines = connection_.engine_log(last_sent_);
    // After a failed read the mark stays, so the next tick asks from the same line.
    if (!lines.ok() || lines.value().empty())
        return;
    last_sent_ = lines.value().back().n;
    const nlohmann::json payload{{"lines", engine_log_json(lines.value())}};
    // With the default handler, dump would throw on invalid UTF-8 in a log line.
    bridge_.broadcast(QString::fromUtf8(kEngineLogEvent),
                      QString::fromStdString(
                          payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

}  // namespace corvane
