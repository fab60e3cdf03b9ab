/*
 * Compares a process's reported program, arguments and owner with those expected of the engine,
 * and rejects it on the first mismatch.
 */
#include "core/engine/identity.h"

#include <algorithm>
#include <system_error>

#include "base/utf8.h"

namespace corvane {

bool runs_our_engine(const ProcessControl::Identity& seen, const std::filesystem::path& engine,
                     const std::filesystem::path& config, const std::vector<std::string>& owners) {
    if (seen.executable.empty())
        return false;
    // The same file, however it was named (relative, case, links).
    std::error_code ec;
    if (!std::filesystem::equivalent(path_from_utf8(seen.executable), engine, ec) || ec)
        return false;
    // Arguments the OS didn't give are let through; a list that was read must match in full, order
    // included.
    if (seen.arguments &&
        *seen.arguments != std::vector<std::string>{"run", "-c", path_to_utf8(config)})
        return false;
    if (!owners.empty() && seen.owner &&
        std::find(owners.begin(), owners.end(), *seen.owner) == owners.end())
        return false;
    return true;
}

}  // namespace corvane
