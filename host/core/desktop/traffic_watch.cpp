#include "core/desktop/traffic_watch.h"

namespace corvane {

std::optional<TrafficSource> traffic_wanted(bool window_shown,
                                            std::optional<TrafficSource> available,
                                            const std::optional<ConnectChoice>& choice) {
    if (!window_shown || !available)
        return std::nullopt;
    available->count_all = choice && choice->mode == "full";
    return available;
}

void TrafficWatch::window_shown(bool shown) {
    shown_ = shown;
    connection_changed();
}

void TrafficWatch::connection_changed() {
    // The source is asked for only while shown: a hidden window costs not even that.
    meter_.watch(traffic_wanted(shown_, shown_ ? connection_.traffic_source() : std::nullopt,
                                kept_ != nullptr ? kept_->last_kept() : std::nullopt));
}

void TrafficWatch::stop() {
    shown_ = false;
    meter_.watch(std::nullopt);
}

}  // namespace corvane
