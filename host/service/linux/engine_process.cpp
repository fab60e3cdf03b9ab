// The engine service's launch: fork three times (the engine is no child of the service, as a launch
// script's would not be, but of a watcher that tells its end), drop to the engine's user in the
// last child with only the network capabilities, and exec. Everything the children need is
// prepared before fork: a multithreaded process's child may only make plain system calls.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include "service/linux/engine_confinement.h"
#include "service/linux/engine_process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

// How deep the emptied folder may go before the service gives up on it.
constexpr int kMaxFolderDepth = 16;
// The children report at most the engine's id and one failure, within this.
constexpr std::chrono::seconds kReportWithin{10};
constexpr std::size_t kMaxReports = 4;

// What the two children tell the service through a close-on-exec pipe: the grandchild's id, or
// the step that failed and its errno. Nothing more arriving means the exec succeeded.
struct Report {
    std::int32_t kind;  // 0: pid, 1: a failed step
    std::int32_t value;
    std::int32_t step;
};

enum Step : std::int32_t {
    kStepSession = 1,
    kStepFork,
    kStepStreams,
    kStepBounding,
    kStepGroups,
    kStepGid,
    kStepUid,
    kStepCapabilities,
    kStepAmbient,
    kStepNoNewPrivileges,
    kStepWorkingDir,
    kStepFile,
    kStepMounts,
    kStepLandlock,
    kStepFilter,
    kStepExec,
};

const char* step_name(std::int32_t step) {
    switch (step) {
        case kStepSession:
            return "setsid";
        case kStepFork:
            return "fork";
        case kStepStreams:
            return "standard streams";
        case kStepBounding:
            return "capability bounding set";
        case kStepGroups:
            return "setgroups";
        case kStepGid:
            return "setresgid";
        case kStepUid:
            return "setresuid";
        case kStepCapabilities:
            return "capset";
        case kStepAmbient:
            return "ambient capabilities";
        case kStepNoNewPrivileges:
            return "no_new_privs";
        case kStepWorkingDir:
            return "working folder";
        case kStepFile:
            return "configuration file";
        case kStepMounts:
            return "read-only mounts";
        case kStepLandlock:
            return "Landlock";
        case kStepFilter:
            return "seccomp";
        case kStepExec:
            return "exec";
    }
    return "start";
}

void report(int fd, Report message) {
    (void)!write(fd, &message, sizeof(message));
}

[[noreturn]] void fail_step(int fd, std::int32_t step) {
    report(fd, {1, errno, step});
    _exit(127);
}

int last_capability() {
    std::ifstream in("/proc/sys/kernel/cap_last_cap");
    int last = 40;
    in >> last;
    return last;
}

struct Prepared {
    std::string executable;
    std::vector<std::string> strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string home_variable;
    std::string path_variable;
    std::string working_dir;
    std::string file_name;
    const std::string* file_bytes;
    gid_t gid;
    uid_t uid;
    std::uint64_t mask = 0;
    std::vector<int> keep;
    int last_cap;
    std::string ended_with_code;
    std::string ended_by_signal;
    EngineConfinement confinement;
};

// The program's interpreter (PT_INTERP) for a dynamically linked ELF file, which the kernel
// executes with it; nothing for a static one.
std::optional<std::string> elf_interpreter(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char header[64] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof(header)) || header[4] != 2)
        return std::nullopt;  // not a 64-bit ELF file
    std::uint64_t phoff = 0;
    std::uint16_t phentsize = 0;
    std::uint16_t phnum = 0;
    std::memcpy(&phoff, header + 32, sizeof(phoff));
    std::memcpy(&phentsize, header + 54, sizeof(phentsize));
    std::memcpy(&phnum, header + 56, sizeof(phnum));
    for (std::uint16_t i = 0; i < phnum && phentsize >= 56; ++i) {
        unsigned char entry[56] = {};
        in.seekg(static_cast<std::streamoff>(phoff + std::uint64_t{i} * phentsize));
        if (!in.read(reinterpret_cast<char*>(entry), sizeof(entry)))
            return std::nullopt;
        std::uint32_t type = 0;
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        std::memcpy(&type, entry, sizeof(type));
        std::memcpy(&offset, entry + 8, sizeof(offset));
        std::memcpy(&size, entry + 32, sizeof(size));
        if (type != 3 || size == 0 || size > 4096)
            continue;
        std::string path(size, '\0');
        in.seekg(static_cast<std::streamoff>(offset));
        if (!in.read(path.data(), static_cast<std::streamsize>(size)))
            return std::nullopt;
        path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
        return path;
    }
    return std::nullopt;
}

// Appends `text` to `out` within its `size`; false when it does not fit.
bool append(char* out, std::size_t size, std::size_t& used, const char* text, std::size_t length) {
    if (used + length > size)
        return false;
    std::memcpy(out + used, text, length);
    used += length;
    return true;
}

// The watcher: the engine's parent, from its start to its end. Holds nothing of the service's
// but the engine's output, and writes there how the engine ended. Only system calls here.
[[noreturn]] void watch_engine(const Prepared& p, pid_t engine, int output_fd) {
    if (output_fd > 3)
        syscall(SYS_close_range, 3u, static_cast<unsigned>(output_fd - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(output_fd + 1), ~0u, 0u);
    int status = 0;
    while (waitpid(engine, &status, 0) < 0) {
        if (errno != EINTR)
            _exit(0);
    }
    if (p.ended_with_code.empty())
        _exit(0);
    char line[512];
    std::size_t used = 0;
    char digits[12];
    std::size_t count = 0;
    const char* name = WIFSIGNALED(status) ? sigabbrev_np(WTERMSIG(status)) : nullptr;
    const std::string& prefix = name != nullptr ? p.ended_by_signal : p.ended_with_code;
    if (name == nullptr) {
        unsigned value = WIFEXITED(status) ? static_cast<unsigned>(WEXITSTATUS(status))
                                           : 128u + static_cast<unsigned>(WTERMSIG(status));
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (std::size_t i = 0; i < count / 2; ++i) std::swap(digits[i], digits[count - 1 - i]);
        name = digits;
    } else {
        count = std::strlen(name);
    }
    if (append(line, sizeof line, used, prefix.data(), prefix.size()) &&
        append(line, sizeof line, used, name, count) && append(line, sizeof line, used, ")\n", 2))
        (void)!write(output_fd, line, used);
    _exit(0);
}

// The grandchild: from here on only system calls.
[[noreturn]] void become_engine(const Prepared& p, int report_fd, int null_fd, int output_fd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP)
            ::signal(signal, SIG_DFL);
    }
    if (dup2(null_fd, STDIN_FILENO) < 0 || dup2(output_fd, STDOUT_FILENO) < 0 ||
        dup2(output_fd, STDERR_FILENO) < 0)
        fail_step(report_fd, kStepStreams);
    // Nothing of the service's but the report pipe, which closes at exec.
    if (report_fd > 3)
        syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0u, 0u);

    for (int cap = 0; cap <= p.last_cap; ++cap) {
        if ((p.mask & (std::uint64_t{1} << cap)) == 0 &&
            prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
            fail_step(report_fd, kStepBounding);
    }
    // While still root: where there is no Landlock, a mount namespace of the engine's own.
    if (!seal_mounts(p.confinement))
        fail_step(report_fd, kStepMounts);
    // Kept across the change of user; only the ones named are raised again below.
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        fail_step(report_fd, kStepUid);
    if (setgroups(0, nullptr) != 0)
        fail_step(report_fd, kStepGroups);
    if (setresgid(p.gid, p.gid, p.gid) != 0)
        fail_step(report_fd, kStepGid);
    if (setresuid(p.uid, p.uid, p.uid) != 0)
        fail_step(report_fd, kStepUid);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = data[0].inheritable =
        static_cast<std::uint32_t>(p.mask);
    data[1].effective = data[1].permitted = data[1].inheritable =
        static_cast<std::uint32_t>(p.mask >> 32);
    if (syscall(SYS_capset, &header, data) != 0)
        fail_step(report_fd, kStepCapabilities);
    for (const int cap : p.keep) {
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0)
            fail_step(report_fd, kStepAmbient);
    }
    if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fail_step(report_fd, kStepNoNewPrivileges);
    umask(077);
    if (chdir(p.working_dir.c_str()) != 0)
        fail_step(report_fd, kStepWorkingDir);
    if (!p.file_name.empty()) {
        // The folder was emptied for this start: anything at the name now (a link, a FIFO that
        // would hold this open and the service's start with it) is refused, never written
        // through or waited on.
        const int file =
            open(p.file_name.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (file < 0)
            fail_step(report_fd, kStepFile);
        struct stat made {};
        if (fstat(file, &made) != 0 || !S_ISREG(made.st_mode)) {
            errno = EINVAL;
            fail_step(report_fd, kStepFile);
        }
        const char* bytes = p.file_bytes->data();
        std::size_t left = p.file_bytes->size();
        while (left > 0) {
            const ssize_t written = write(file, bytes, left);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                fail_step(report_fd, kStepFile);
            bytes += written;
            left -= static_cast<std::size_t>(written);
        }
        close(file);
    }
    if (!confine_engine(p.confinement))
        fail_step(report_fd, p.confinement.kind == EngineConfinement::Kind::Landlock ? kStepLandlock
                                                                                     : kStepFilter);
    execve(p.executable.c_str(), p.argv.data(), p.envp.data());
    fail_step(report_fd, kStepExec);
}

// Removes everything in the folder held open as `dir`, through descriptors only: a link is
// removed, never followed, and a folder swapped for a link mid-way is not entered.
bool empty_folder(int dir, int depth) {
    if (depth > kMaxFolderDepth)
        return false;
    const int listed = dup(dir);
    if (listed < 0)
        return false;
    DIR* entries = fdopendir(listed);
    if (entries == nullptr) {
        close(listed);
        return false;
    }
    bool emptied = true;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    closedir(entries);
    for (const std::string& name : names) {
        if (unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT)
            continue;
        if (errno != EISDIR) {
            emptied = false;
            continue;
        }
        const int inner =
            openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (inner < 0) {
            emptied = false;
            continue;
        }
        emptied = empty_folder(inner, depth + 1) && emptied;
        close(inner);
        if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            emptied = false;
    }
    return emptied;
}

// Reads the children's reports until the pipe closes (the engine ran its program) or the time
// is up; at most a few reports are taken, whatever arrives.
struct Reports {
    std::optional<std::uint32_t> engine;
    std::optional<Report> failure;
    bool timed_out = false;
};

Reports read_reports(int fd) {
    Reports reports;
    const auto deadline = std::chrono::steady_clock::now() + kReportWithin;
    std::string bytes;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            reports.timed_out = true;
            break;
        }
        pollfd waiting{fd, POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;  // the deadline is checked above
        char chunk[sizeof(Report) * kMaxReports];
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        bytes.append(chunk, static_cast<std::size_t>(got));
        if (bytes.size() >= sizeof(Report) * kMaxReports)
            break;
    }
    for (std::size_t at = 0; at + sizeof(Report) <= bytes.size(); at += sizeof(Report)) {
        Report message{};
        std::memcpy(&message, bytes.data() + at, sizeof(message));
        if (message.kind == 0 && message.value > 0)
            reports.engine = static_cast<std::uint32_t>(message.value);
        else if (message.kind != 0)
            reports.failure = message;
    }
    return reports;
}

Result<void> check_owned_by_root(const fs::path& path, bool is_last, bool parent_sticky) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return fail(path.string() + ": " + errno_text(errno));
    if (info.st_uid != 0)
        return fail(path.string() + " does not belong to root");
    const bool others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (is_last) {
        if (!S_ISREG(info.st_mode) || others_write)
            return fail(path.string() + " is not a file only root can change");
        return {};
    }
    (void)parent_sticky;
    if (!S_ISDIR(info.st_mode))
        return fail(path.string() + " is not a folder");
    // A writable folder is safe only when sticky: no one may then move root's entry in it.
    if (others_write && (info.st_mode & S_ISVTX) == 0)
        return fail(path.string() + " may be changed by users other than root");
    return {};
}

}  // namespace

Result<SystemUser> find_system_user(const std::string& name) {
    errno = 0;
    const passwd* entry = getpwnam(name.c_str());
    if (entry == nullptr)
        return fail("no system user " + name);
    return SystemUser{entry->pw_uid, entry->pw_gid};
}

Result<fs::path> root_owned_file(const fs::path& path) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec)
        return fail(path.string() + ": " + ec.message());
    fs::path walked = "/";
    if (Result<void> root = check_owned_by_root(walked, false, false); !root.ok())
        return fail(root.error());
    const fs::path relative = real.relative_path();
    const std::vector<fs::path> parts(relative.begin(), relative.end());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        walked /= parts[i];
        if (Result<void> checked = check_owned_by_root(walked, i + 1 == parts.size(), false);
            !checked.ok())
            return fail(checked.error());
    }
    // The file must also run: a folder entry that can't be executed is of no use.
    if (access(real.c_str(), X_OK) != 0)
        return fail(real.string() + ": " + errno_text(errno));
    return real;
}

Result<void> prepare_user_folder(const fs::path& folder, const SystemUser& user) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(folder.string() + ": " + errno_text(errno));
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail(folder.string() + ": " + errno_text(errno));
    // Nothing of an earlier engine's is left for this one to meet: the folder is its user's, and
    // what that user left there (a FIFO, a link) is not the service's to trust.
    if (!empty_folder(fd, 0)) {
        close(fd);
        return fail(folder.string() + ": could not be emptied");
    }
    const bool done = fchown(fd, user.uid, user.gid) == 0 && fchmod(fd, 0700) == 0;
    const int error = errno;
    close(fd);
    if (!done)
        return fail(folder.string() + ": " + errno_text(error));
    return {};
}

Result<std::uint32_t> spawn_restricted(const RestrictedProgram& program) {
    Prepared p;
    p.executable = program.executable.string();
    p.strings.push_back(p.executable);
    p.strings.insert(p.strings.end(), program.arguments.begin(), program.arguments.end());
    for (std::string& s : p.strings) p.argv.push_back(s.data());
    p.argv.push_back(nullptr);
    // The engine gets a clean environment: nothing of the service's own.
    p.home_variable = "HOME=" + program.working_dir.string();
    p.path_variable = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    p.envp = {p.home_variable.data(), p.path_variable.data(), nullptr};
    p.working_dir = program.working_dir.string();
    p.file_name = program.file_name;
    p.file_bytes = &program.file_bytes;
    p.uid = program.user.uid;
    p.gid = program.user.gid;
    if (p.uid == 0 || p.gid == 0)
        return fail("the engine must not run as root");
    for (const int cap : program.capabilities) {
        p.mask |= std::uint64_t{1} << cap;
        p.keep.push_back(cap);
    }
    p.last_cap = last_capability();
    p.ended_with_code = program.ended_with_code;
    p.ended_by_signal = program.ended_by_signal;
    // Where the kernel has Landlock, a ruleset that can't be applied fails the start; where it
    // has none, so does a read-only mount or an exec filter that can't be.
    std::vector<std::string> executables;
    std::error_code ec;
    executables.push_back(fs::canonical(program.executable, ec).string());
    if (const std::optional<std::string> interpreter = elf_interpreter(program.executable)) {
        const fs::path real = fs::canonical(*interpreter, ec);
        if (!ec)
            executables.push_back(real.string());
    }
    bool without_landlock = false;
#ifdef CORVANE_TEST_HOOKS
    // The test builds' stand-in engine serves its proxy through Debian's microsocks, a child of
    // its own; sing-box runs nothing, and a build for users never has this. The tests of the
    // fallback take it on a kernel with Landlock.
    if (const fs::path proxy = fs::canonical("/usr/bin/microsocks", ec); !ec)
        executables.push_back(proxy.string());
    without_landlock = std::getenv("CORVANE_TEST_WITHOUT_LANDLOCK") != nullptr;
#endif
    p.confinement = prepare_confinement(p.working_dir, p.executable.c_str(), std::move(executables),
                                        without_landlock);

    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0)
        return fail(errno_text(errno));
    int output_fd = null_fd;
    if (!program.output.empty()) {
        // Appended to, never through a link; the caller made it and keeps it from other users.
        output_fd = open(program.output.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (output_fd < 0) {
            const int error = errno;
            close(null_fd);
            return fail(program.output.string() + ": " + errno_text(error));
        }
    }
    const auto close_streams = [null_fd, output_fd] {
        if (output_fd != null_fd)
            close(output_fd);
        close(null_fd);
    };
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        const int error = errno;
        close_streams();
        return fail(errno_text(error));
    }
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close_streams();
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return fail(errno_text(error));
    }
    if (child == 0) {
        close(pipe_fds[0]);
        if (setsid() < 0)
            fail_step(pipe_fds[1], kStepSession);
        const pid_t watcher = fork();
        if (watcher < 0)
            fail_step(pipe_fds[1], kStepFork);
        if (watcher == 0) {
            const pid_t engine = fork();
            if (engine < 0)
                fail_step(pipe_fds[1], kStepFork);
            if (engine == 0)
                become_engine(p, pipe_fds[1], null_fd, output_fd);
            report(pipe_fds[1], {0, engine, 0});
            watch_engine(p, engine, output_fd);
        }
        _exit(0);
    }
    close(pipe_fds[1]);
    close_streams();
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const Reports reports = read_reports(pipe_fds[0]);
    close(pipe_fds[0]);
    if (reports.timed_out) {
        // Stuck before its program ran: it never becomes an engine the service would not know.
        if (reports.engine)
            ::kill(static_cast<pid_t>(*reports.engine), SIGKILL);
        return fail("the engine did not start within " +
                    std::to_string(std::chrono::seconds(kReportWithin).count()) + " s");
    }
    if (reports.failure)
        return fail(std::string(step_name(reports.failure->step)) + ": " +
                    errno_text(reports.failure->value));
    if (!reports.engine)
        return fail("the engine was not started");
    return *reports.engine;
}

}  // namespace corvane
