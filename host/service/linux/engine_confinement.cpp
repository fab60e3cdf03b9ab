// The engine's confinement: prepared in the service before fork, applied in the engine's own
// process, where only plain system calls may run.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <utility>

#include "service/linux/engine_confinement.h"

namespace corvane {
namespace {

// Landlock's file rights (linux/landlock.h; spelled here for older headers).
constexpr std::uint64_t kFsExecute = 1ull << 0;
constexpr std::uint64_t kFsWriteFile = 1ull << 1;
constexpr std::uint64_t kFsRemoveDir = 1ull << 4;
constexpr std::uint64_t kFsRemoveFile = 1ull << 5;
constexpr std::uint64_t kFsMakeChar = 1ull << 6;
constexpr std::uint64_t kFsMakeDir = 1ull << 7;
constexpr std::uint64_t kFsMakeReg = 1ull << 8;
constexpr std::uint64_t kFsMakeSock = 1ull << 9;
constexpr std::uint64_t kFsMakeFifo = 1ull << 10;
constexpr std::uint64_t kFsMakeBlock = 1ull << 11;
constexpr std::uint64_t kFsMakeSym = 1ull << 12;
constexpr std::uint64_t kFsRefer = 1ull << 13;     // ABI 2
constexpr std::uint64_t kFsTruncate = 1ull << 14;  // ABI 3

struct RulesetAttr {
    std::uint64_t handled_access_fs;
};
struct PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
} __attribute__((packed));
constexpr int kRulePathBeneath = 1;
constexpr unsigned kCreateRulesetVersion = 1;

int landlock_abi() {
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

bool add_path_rule(int ruleset, const char* path, std::uint64_t access) {
    const int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;  // what is not there needs no right
    PathBeneathAttr rule{access, fd};
    const bool added = syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) == 0;
    close(fd);
    return added;
}

// The engine may execute only itself (and its interpreter) and write only in its working folder
// and to the tunnel's device: every other file it could reach as its user stays read-only to it.
bool apply_landlock(const EngineConfinement& c) {
    std::uint64_t handled = kFsExecute | kFsWriteFile | kFsRemoveDir | kFsRemoveFile | kFsMakeChar |
                            kFsMakeDir | kFsMakeReg | kFsMakeSock | kFsMakeFifo | kFsMakeBlock |
                            kFsMakeSym;
    if (c.landlock_abi >= 2)
        handled |= kFsRefer;
    if (c.landlock_abi >= 3)
        handled |= kFsTruncate;
    RulesetAttr attributes{handled};
    const int ruleset =
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof(attributes), 0));
    if (ruleset < 0)
        return false;
    const std::uint64_t in_folder = handled & ~(kFsExecute | kFsMakeChar | kFsMakeBlock);
    const std::uint64_t device = kFsWriteFile | (handled & kFsTruncate);
    bool added = add_path_rule(ruleset, c.working_dir.c_str(), in_folder) &&
                 add_path_rule(ruleset, "/dev/net/tun", device) &&
                 add_path_rule(ruleset, "/dev/null", device);
    for (const std::string& executable : c.executables)
        added = added && add_path_rule(ruleset, executable.c_str(), kFsExecute);
    const bool restricted = added && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    close(ruleset);
    return restricted;
}

// /proc/self/mountinfo writes spaces, tabs, newlines and backslashes in a path as \ooo.
std::string unescape_mount_path(const std::string& field) {
    std::string path;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                path += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        path += field[i];
    }
    return path;
}

// The flags a mount keeps when it is made read-only: a remount gives the ones it is not told
// again up, and a mount inherited from a less privileged namespace refuses to lose them.
unsigned long kept_flags(const std::string& options) {
    static const std::pair<const char*, unsigned long> kKept[] = {
        {"nosuid", MS_NOSUID},           {"nodev", MS_NODEV},           {"noexec", MS_NOEXEC},
        {"noatime", MS_NOATIME},         {"nodiratime", MS_NODIRATIME}, {"relatime", MS_RELATIME},
        {"strictatime", MS_STRICTATIME},
    };
    unsigned long flags = MS_RDONLY;
    std::istringstream list(options);
    for (std::string option; std::getline(list, option, ',');) {
        for (const auto& [name, flag] : kKept)
            if (option == name)
                flags |= flag;
    }
    return flags;
}

std::vector<EngineConfinement::Mount> current_mounts() {
    std::vector<EngineConfinement::Mount> mounts;
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, options;
        if (fields >> id >> parent >> device >> root >> point >> options)
            mounts.push_back({unescape_mount_path(point), kept_flags(options)});
    }
    return mounts;
}

// execve lets exactly the engine's own call through: the one whose file name is the service's
// string at its address in this process. The engine's address space is its own after that
// exec, and a configuration chooses no pointers; execveat and the other ABIs' calls are refused.
std::vector<sock_filter> exec_filter(const char* exec_name) {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return {};
#endif
    const auto address = reinterpret_cast<std::uintptr_t>(exec_name);
    const auto low = static_cast<std::uint32_t>(address);
    const auto high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(address) >> 32);
    constexpr std::uint32_t deny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
    const std::uint32_t nr = offsetof(seccomp_data, nr);
    const std::uint32_t first = offsetof(seccomp_data, args);  // args[0], low half first
    std::vector<sock_filter> f = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr),
#if defined(__x86_64__)
        // The x32 calls, numbered from bit 30, reach execve by another number.
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 7, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JA | BPF_K, 0, 0, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, low, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first + 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, deny),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return f;
}

bool apply_filter(const EngineConfinement& c) {
    if (c.filter.empty())
        return true;
    sock_fprog program{static_cast<unsigned short>(c.filter.size()),
                       const_cast<sock_filter*>(c.filter.data())};
    // no_new_privs is already set, which an unprivileged filter needs.
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0 &&
           prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == SECCOMP_MODE_FILTER;
}

}  // namespace

EngineConfinement prepare_confinement(const std::string& working_dir, const char* exec_name,
                                      std::vector<std::string> executables, bool without_landlock) {
    EngineConfinement c;
    c.working_dir = working_dir;
    c.landlock_abi = without_landlock ? 0 : landlock_abi();
    if (c.landlock_abi > 0) {
        c.kind = EngineConfinement::Kind::Landlock;
        c.executables = std::move(executables);
        return c;
    }
    // On an architecture the filter is not written for, the mounts alone.
    c.filter = exec_filter(exec_name);
    c.kind = EngineConfinement::Kind::MountsAndFilter;
    c.mounts = current_mounts();
    return c;
}

bool seal_mounts(const EngineConfinement& c) {
    if (c.kind != EngineConfinement::Kind::MountsAndFilter)
        return true;
    struct statvfs root {};
    if (unshare(CLONE_NEWNS) != 0) {
        // A service manager that keeps the service from making mounts (the unit's bounding set
        // has no CAP_SYS_ADMIN) holds it, and the engine with it, in read-only mounts of its own
        // (ProtectSystem=strict, the engine's folder alone writable): those do, if they are there.
        return errno == EPERM && statvfs("/", &root) == 0 && (root.f_flag & ST_RDONLY) != 0;
    }
    // Private first: nothing done here may reach the service's own mounts.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    for (const EngineConfinement::Mount& m : c.mounts) {
        // Gone, or hidden under a later mount (no longer a mount point by that path): nothing
        // the engine could reach there.
        if (mount(nullptr, m.path.c_str(), nullptr, MS_REMOUNT | MS_BIND | m.flags, nullptr) != 0 &&
            errno != ENOENT && errno != EINVAL)
            return false;
    }
    // The working folder alone stays writable, and runs nothing.
    const char* folder = c.working_dir.c_str();
    if (mount(folder, folder, nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, folder, nullptr, MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0)
        return false;
    // The check that it took effect: the root is read-only, the folder is not.
    struct statvfs own {};
    return statvfs("/", &root) == 0 && (root.f_flag & ST_RDONLY) != 0 &&
           statvfs(folder, &own) == 0 && (own.f_flag & ST_RDONLY) == 0;
}

bool confine_engine(const EngineConfinement& c) {
    switch (c.kind) {
        case EngineConfinement::Kind::Landlock:
            return apply_landlock(c);
        case EngineConfinement::Kind::MountsAndFilter:
            return apply_filter(c);
    }
    return false;
}

}  // namespace corvane
