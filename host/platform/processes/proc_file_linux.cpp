/*
 * Reads a /proc file whole into a string and picks two uids out of a process's status text; a
 * failed open or read yields nothing.
 */
#include "platform/processes/proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace corvane {

std::optional<std::string> read_proc_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string bytes;
    char buffer[4096];
    for (;;) {
        // Files under /proc commonly report a size of 0, so the end is found only by reading until
        // 0 bytes come.
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return bytes;
}

std::optional<ProcessUids> process_uids(std::uint32_t pid) {
    const std::optional<std::string> status =
        read_proc_file("/proc/" + std::to_string(pid) + "/status");
    if (!status)
        return std::nullopt;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        // Past the four-character label, extraction skips the tabs: "Uid:\t1000\t0\t0\t0" gives
        // real 1000, effective 0, and the later ids stay unread.
        std::istringstream fields(line.substr(4));
        ProcessUids uids;
        if (fields >> uids.real >> uids.effective)
            return uids;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace corvane
