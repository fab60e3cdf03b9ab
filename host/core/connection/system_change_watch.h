#pragma once
// Tells the connection of sleep, resume and changes of network for as long as it lives, so that
// it can check its tunnel afterwards. Where the system cannot tell (no system bus, say), the
// connection simply goes without those checks: nothing else depends on them.

#include <memory>

#include "core/connection/connection.h"
#include "platform/platform.h"

namespace corvane {

class SystemChangeWatch {
  public:
    // Where sleep and resume come another way (a Windows service hears them from the service
    // manager), only the network is watched here.
    enum class Power { Watched, FromElsewhere };

    explicit SystemChangeWatch(Connection& connection, Power power = Power::Watched)
        : network_(make_network_changes()) {
        const SystemChangeListener notice = [&connection](SystemChange change) {
            connection.notice(change);
        };
        if (power == Power::Watched) {
            power_ = make_power_events();
            (void)power_->start(notice);
        }
        (void)network_->start(notice);
    }

  private:
    std::unique_ptr<PowerEvents> power_;
    std::unique_ptr<NetworkChanges> network_;
};

}  // namespace corvane
