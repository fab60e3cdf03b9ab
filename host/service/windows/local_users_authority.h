#pragma once
// Windows: who may start and stop the engine through the service's pipe.

#include "service/caller.h"

namespace corvane {

// Who may start and stop: the pipe already lets in only SYSTEM, the administrators and the
// users logged on at the machine (checked again at connect, since that is the rule), and the
// service's own rules give the engine to the user who started it.
class LocalUsers final : public CallerAuthority {
  public:
    bool may_control(const Caller&) override { return true; }
};

}  // namespace corvane
