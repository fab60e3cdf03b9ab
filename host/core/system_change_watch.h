#pragma once
// Tells the connection of sleep, resume and changes of network for as long as it lives, so that
// it can check its tunnel afterwards. Where the system cannot tell (no system bus, say), the
// connection simply goes without those checks: nothing else depends on them.

#include <memory>

#include "core/connection.h"
#include "platform/platform.h"

namespace corvane {

class SystemChangeWatch {
  public:
    explicit SystemChangeWatch(Connection& connection)
        : power_(make_power_events()), network_(make_network_changes()) {
        const SystemChangeListener notice = [&connection](SystemChange change) {
            connection.notice(change);
        };
        (void)power_->start(notice);
        (void)network_->start(notice);
    }

  private:
    std::unique_ptr<PowerEvents> power_;
    std::unique_ptr<NetworkChanges> network_;
};

}  // namespace corvane
