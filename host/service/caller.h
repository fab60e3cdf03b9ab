#pragma once
// Who is on the other end of a connection to the engine service, as the OS vouches for it (never
// as the peer claims), and who decides whether that caller may start and stop the engine.

#include <cstdint>
#include <string>

namespace corvane {

struct Caller {
    std::uint32_t pid = 0;
    // When that process began, in the OS's own units, read as it connected: an authority asks
    // about that very process, never a later one given the same id.
    std::uint64_t process_start = 0;
    // The account: the uid as text on Linux, the SID on Windows. One engine belongs to one user.
    std::string user;
    // root, or a member of Administrators: may always control the engine.
    bool privileged = false;
};

class CallerAuthority {
  public:
    virtual ~CallerAuthority() = default;
    // Whether the caller may start and stop the engine. May block (it may ask the user), so it
    // never runs on the thread that serves the connections.
    virtual bool may_control(const Caller& caller) = 0;
};

}  // namespace corvane
