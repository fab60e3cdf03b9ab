#pragma once
// Reading a file under /proc whole, for processes that may end while they are looked at.

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// The file's bytes, or nothing when it cannot be opened or read to its end: the process it
// describes has gone (a read of a process's file that ended after the open fails with ESRCH).
std::optional<std::string> read_proc_file(const std::string& path);

struct ProcessUids {
    std::uint32_t real = 0;
    std::uint32_t effective = 0;
};

// The real and effective uid /proc/<pid>/status names, or nothing when the process has gone.
std::optional<ProcessUids> process_uids(std::uint32_t pid);

}  // namespace corvane
