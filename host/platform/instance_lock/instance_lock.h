#pragma once
// One running program per user and data folder, for sure: an exclusive lock, taken before the
// program looks for a running one and held for the life of the process (on Linux across its
// start again in another mode, which keeps the process). Races between two launches end at the
// lock, not at a socket that one of them may not have made yet.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace corvane {

namespace fs = std::filesystem;

enum class InstanceLock {
    // This process holds it now (again, when it already did).
    Taken,
    // Another process of this user holds it: another instance runs, or is starting.
    HeldElsewhere,
};

// Where the lock and the channel to the running instance live, owner-only: the user's runtime
// folder ($XDG_RUNTIME_DIR, when it is the user's own and no one else's to enter), else
// `config_dir`, made owner-only. Windows names its objects in the session instead and gives back
// `config_dir` unused.
Result<fs::path> instance_folder(const fs::path& config_dir);

// Takes the lock `name` in `folder` (a file on Linux, a named mutex in the session's namespace on
// Windows, either one the user's alone). Fails with the system's text when neither answer can be
// had, e.g. something that is not ours stands where the lock goes.
Result<InstanceLock> take_instance_lock(const fs::path& folder, const std::string& name);

// Before replacing the process image (true): the new image inherits the held lock and finds it
// through an environment variable that take_instance_lock reads and removes. After a replacement
// that failed (false): back as it was, nothing for this process's children. No effect elsewhere.
void keep_instance_lock_across_exec(bool keep);

// The address of the holder's channel, written by the holder into the lock's companion record
// once it listens, read by a later launch. Empty when none is published (yet).
Result<void> publish_instance_channel(const fs::path& folder, const std::string& name,
                                      const std::string& address);
std::string read_instance_channel(const fs::path& folder, const std::string& name);

// Whether the other end of a connected local socket runs as this user. Windows pipes carry an
// owner-only access list instead: true there.
bool local_peer_is_this_user(std::intptr_t descriptor);

}  // namespace corvane
