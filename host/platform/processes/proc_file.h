#pragma once
// Reading a file under /proc whole, for processes that may end while they are looked at.

#include <optional>
#include <string>

namespace corvane {

// The file's bytes, or nothing when it cannot be opened or read to its end: the process it
// describes has gone (a read of a process's file that ended after the open fails with ESRCH).
std::optional<std::string> read_proc_file(const std::string& path);

}  // namespace corvane
