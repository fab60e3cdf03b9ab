#pragma once
// When the traffic is read: only while the main window is shown and the connection is up, so a
// hidden window, the tray alone or a tray-only run read nothing. The desktop shell tells it the
// window's and the connection's changes, on its window thread.

#include <optional>

#include "core/connection/connection.h"
#include "core/desktop/kept_config.h"
#include "core/engine/traffic_meter.h"

namespace corvane {

// The source to read now, or nothing: `available` while the window is shown, counting all the
// engine's traffic when the connect was made in full mode.
std::optional<TrafficSource> traffic_wanted(bool window_shown,
                                            std::optional<TrafficSource> available,
                                            const std::optional<ConnectChoice>& choice);

class TrafficWatch final {
  public:
    // `kept` tells the mode of the last connect (none: the tunnel's own connections count).
    TrafficWatch(TrafficMeter& meter, const Connection& connection, const KeptConfigs* kept)
        : meter_(meter), connection_(connection), kept_(kept) {}

    void window_shown(bool shown);
    // The connection's state changed; call from the window thread, never from its listener.
    void connection_changed();
    // Reads nothing more (the program is ending).
    void stop();

  private:
    TrafficMeter& meter_;
    const Connection& connection_;
    const KeptConfigs* kept_;
    bool shown_ = false;
};

}  // namespace corvane
