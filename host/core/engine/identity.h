#pragma once
// Whether a process is an engine this host launched: the process a launch reported, or one a
// failed launch may have left running. A stranger under a reused id must never be taken over,
// let alone ended with administrator rights.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace corvane {

// True when `seen` runs `engine` (the same file) with "run -c <config>", as far as the OS shows
// its program and arguments, and, when `owners` is not empty and the owner can be read, under
// one of them. A process whose program can't be seen at all is not taken for the engine.
bool runs_our_engine(const ProcessControl::Identity& seen, const std::filesystem::path& engine,
                     const std::filesystem::path& config, const std::vector<std::string>& owners);

}  // namespace corvane
