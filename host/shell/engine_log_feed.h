#pragma once
// The engine-log event: once the page listens for it, the engine's new lines are sent to it as
// they come. Looking is cheap while nothing is new (the log's size alone is read).

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <optional>

#include "core/connection/connection.h"
#include "shell/host_bridge.h"

namespace corvane {

class EngineLogFeed final : public QObject {
  public:
    EngineLogFeed(Connection& connection, HostBridge& bridge, QObject* parent = nullptr);

  private:
    void start();
    void send_new_lines();

    Connection& connection_;
    HostBridge& bridge_;
    QTimer timer_;
    // The last line the page was sent; lines before the page listened it reads with
    // get_engine_log.
    std::optional<std::int64_t> last_sent_;
};

}  // namespace corvane
