#pragma once
// The block on Windows: filters of the Windows Filtering Platform in the service's own sublayer
// at the highest weight, added in one transaction of a session that is not dynamic, so they
// outlive a crash of the service. Every object has a fixed key, so a service started again (or
// the uninstaller) finds and removes what an earlier one left.

#include <filesystem>

#include "service/firewall.h"

namespace corvane {

class WfpFirewall final : public Firewall {
  public:
    // `engine`: the one executable whose traffic passes outside the tunnel.
    explicit WfpFirewall(std::filesystem::path engine);

    // The tunnel's filter needs its adapter, which the engine makes: until it exists the block
    // holds without it, and the service puts the block in place again once connected.
    Result<void> block(const BlockPolicy& policy) override;
    Result<void> unblock() override;

  private:
    std::filesystem::path engine_;
};

}  // namespace corvane
