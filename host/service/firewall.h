#pragma once
// The system's firewall as the engine service uses it: one block outside the tunnel, owned by the
// service, put in place and removed whole.

#include "base/result.h"
#include "service/block_policy.h"

namespace corvane {

class Firewall {
  public:
    virtual ~Firewall() = default;
    // Puts the block in place in one transaction, replacing any block before it (a service
    // started again takes its own over this way), and checks what the system then holds.
    virtual Result<void> block(const BlockPolicy& policy) = 0;
    // Removes the block; succeeds when there is none.
    virtual Result<void> unblock() = 0;
};

}  // namespace corvane
