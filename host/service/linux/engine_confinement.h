#pragma once
// What the engine may do beyond its account's rights: execute only itself and write only in its
// folder and to the tunnel's device. Landlock where the kernel has it; elsewhere a private mount
// namespace in which every mount but the folder is read-only, and a seccomp filter that refuses
// every exec after the engine's own.

#include <linux/filter.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

struct EngineConfinement {
    enum class Kind { Landlock, MountsAndFilter };
    Kind kind = Kind::MountsAndFilter;
    int landlock_abi = 0;
    std::string working_dir;
    // Landlock: the files the engine may execute (itself, its ELF interpreter).
    std::vector<std::string> executables;
    // The fallback: every mount point and the flags it keeps once read-only, and the filter
    // (none on an architecture it is not written for).
    struct Mount {
        std::string path;
        unsigned long flags;
    };
    std::vector<Mount> mounts;
    std::vector<sock_filter> filter;
};

// Prepared before fork. `exec_name` is the very string the child hands to execve: the filter
// lets exactly that call through, so the engine itself starts and nothing after it does.
// `without_landlock` takes the fallback where Landlock would do (for the tests of the fallback).
EngineConfinement prepare_confinement(const std::string& working_dir, const char* exec_name,
                                      std::vector<std::string> executables, bool without_landlock);

// In the child while it is still root, before it gives up its rights: the fallback's private,
// read-only mounts with the working folder writable. True when there is nothing to do. Only
// system calls.
bool seal_mounts(const EngineConfinement& confinement);

// In the child right before exec: the Landlock ruleset or the fallback's filter, checked to have
// taken effect. Only system calls.
bool confine_engine(const EngineConfinement& confinement);

}  // namespace corvane
