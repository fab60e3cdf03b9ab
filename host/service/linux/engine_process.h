#pragma once
// Starting a program with fewer rights than the service that starts it: as an unprivileged system
// user with only the capabilities named, no new privileges, none of the service's descriptors,
// and only from a file that only root can have put there.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane {

struct SystemUser {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// The account's ids, or a text saying it is missing.
Result<SystemUser> find_system_user(const std::string& name);

// The file's real path when it and every folder above it belong to root and nobody else can
// change them: no write for group or others (a sticky folder such as /tmp counts only for the
// root-owned entry in it), links followed to their end.
Result<std::filesystem::path> root_owned_file(const std::filesystem::path& path);

// A folder that belongs to `user` alone (0700), made when missing; never a link. Emptied of
// whatever is in it (through descriptors, never following a link), so each start begins clean.
Result<void> prepare_user_folder(const std::filesystem::path& folder, const SystemUser& user);

struct RestrictedProgram {
    std::filesystem::path executable;
    std::vector<std::string> arguments;  // after argv[0]
    std::filesystem::path working_dir;
    // A file the program needs, written into working_dir as the user before the program starts,
    // so the service never writes as root into a folder that user owns.
    std::string file_name;
    std::string file_bytes;
    SystemUser user;
    // Capability numbers (CAP_NET_ADMIN is 12) kept effective, permitted, inheritable and
    // ambient; every other one leaves the bounding set.
    std::vector<int> capabilities;
    // Where the program's output and errors are appended (opened by the caller, who may be the
    // only one allowed to); empty: the null device.
    std::filesystem::path output;
    // The line appended to `output` when the program ends: `ended_with_code` and its exit code,
    // or `ended_by_signal` and the signal's name without "SIG" ("KILL"), then ")". Empty: none.
    std::string ended_with_code;
    std::string ended_by_signal;
};

// Starts the program detached (its own session, not a child of the caller) and returns its
// process id once it runs the program; a failure on the way (a right that could not be dropped
// included) is reported and nothing runs. Its parent is a process of its own that only waits for
// its end, writes the end line, and exits.
Result<std::uint32_t> spawn_restricted(const RestrictedProgram& program);

}  // namespace corvane
