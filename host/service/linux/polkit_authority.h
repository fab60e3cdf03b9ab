#pragma once
// Linux: polkit decides who may start and stop the engine, asked about the very process that
// connected (its id, start time and uid, as the kernel reported them) through pkcheck.

#include <string>

#include "platform/platform.h"
#include "service/caller.h"

namespace corvane {

inline constexpr const char* kConnectAction = "com.halvorn.corvane.connect";

class PolkitAuthority final : public CallerAuthority {
  public:
    explicit PolkitAuthority(Processes& processes, std::string pkcheck = "/usr/bin/pkcheck")
        : processes_(processes), pkcheck_(std::move(pkcheck)) {}

    // root always may; anyone else when polkit says yes, after asking the user through their
    // authentication agent where the action's defaults want that.
    bool may_control(const Caller& caller) override;

  private:
    Processes& processes_;
    std::string pkcheck_;
};

}  // namespace corvane
