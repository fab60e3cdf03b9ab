#pragma once
// Which launch is the program's one instance per user and data folder: the instance lock
// decides (platform/instance_lock), and a launch that finds it held asks the holder for its
// window through the shell's channel, waiting for a holder still starting, or for the run before
// a start again to let go.

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"

namespace corvane {

// True when this process holds the lock `name` in `folder` (taken now or earlier in its life);
// false when another runs and, if `activate`, `ask_holder` reached it (true once it took the
// request for its window), so this one should end. A start again (`starting_again`) waits a
// moment for the run before it to let go first. Fails with a text for the user when another
// holds the lock but never answers, or the lock cannot be had.
Result<bool> claim_instance_lock(const std::filesystem::path& folder, const std::string& name,
                                 bool activate, bool starting_again,
                                 const std::function<bool()>& ask_holder);

}  // namespace corvane
