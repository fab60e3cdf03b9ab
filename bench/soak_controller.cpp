// soak_controller [CYCLES]: drives the real engine controller through this machine's own layer
// (the launch script, /proc, signals) for CYCLES connect/disconnect cycles (default 500) with the
// stand-in engine, and prints, before and after: engines left running that nobody recorded, this
// process's open descriptors, and its memory. Started by bench/soak.sh, which says where the
// stand-in engine is (CORVANE_STAND_IN_ENGINE).

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "core/engine/controller.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

// A process may end while its /proc files are read: the C++ library then throws from inside the
// stream buffer (reading gives ESRCH), and such a file reads as empty.
std::string read_text(const fs::path& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// The folders a test user has: data in a temporary folder, the engine in its resources.
struct SoakFolders final : KnownFolders {
    fs::path root;
    Result<fs::path> roaming_app_data() override { return root / "data"; }
    Result<fs::path> resource_dir() override { return root / "res"; }
    Result<fs::path> executable_dir() override { return root / "exe"; }
    Result<fs::path> local_app_data() override { return root / "local"; }
};

// Live processes started from the engine's file, whoever recorded them.
int engines_running(const fs::path& engine) {
    int count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string cmdline = read_text(entry.path() / "cmdline");
        const std::string stat = read_text(entry.path() / "stat");
        const std::size_t state = stat.rfind(") ");
        const bool zombie = state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0;
        if (!zombie && cmdline.substr(0, cmdline.find('\0')) == engine.string())
            ++count;
    }
    return count;
}

int open_descriptors() {
    return static_cast<int>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Resident and peak memory of this process, in KiB.
std::string memory() {
    const std::string status = read_text("/proc/self/status");
    const auto field = [&](const std::string& name) {
        const std::size_t at = status.find(name + ":");
        return at == std::string::npos ? std::string("?")
                                       : std::to_string(std::strtol(
                                             status.c_str() + at + name.size() + 1, nullptr, 10));
    };
    return "VmRSS " + field("VmRSS") + " KiB, VmHWM " + field("VmHWM") + " KiB";
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 500;
    const char* stand_in = std::getenv("CORVANE_STAND_IN_ENGINE");
    if (cycles <= 0 || stand_in == nullptr) {
        std::cerr << "usage: CORVANE_STAND_IN_ENGINE=PATH soak_controller [CYCLES]\n";
        return 2;
    }

    SoakFolders folders;
    char root_template[] = "/tmp/corvane-soak-XXXXXX";
    folders.root = mkdtemp(root_template);
    const NativePlatform platform = make_native_platform();
    const fs::path engine = folders.root / "res" / "binaries" / platform.engine_names.with_triple;
    fs::create_directories(engine.parent_path());
    fs::copy_file(stand_in, engine);

    EngineController manager(
        {folders, *platform.launcher, *platform.process_control, platform.engine_names});
    // The first cycle opens what stays open for good (the C library's own files): measured after.
    (void)manager.start("{}");
    (void)manager.stop();

    const int engines_before = engines_running(engine);
    const int descriptors_before = open_descriptors();
    const std::string memory_before = memory();
    int failures = 0;
    int leftover_after_stop = 0;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
        const Result<std::string> started = manager.start(R"({"log":{"level":"info"}})");
        const bool running = started.ok() && manager.is_running();
        const Result<std::string> stopped = manager.stop();
        if (!running || !stopped.ok()) {
            ++failures;
            std::cerr << "cycle " << i << ": " << (started.ok() ? "" : started.error())
                      << (stopped.ok() ? "" : stopped.error()) << "\n";
        }
        leftover_after_stop += engines_running(engine);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    std::cout << "Controller soak: " << cycles << " connect/disconnect cycles in " << seconds
              << " s (" << seconds * 1000 / cycles << " ms a cycle), failed cycles: " << failures
              << "\n"
              << "  engines running without a record: before " << engines_before << ", after "
              << engines_running(engine)
              << " (summed over every cycle's end: " << leftover_after_stop << ")\n"
              << "  open descriptors: before " << descriptors_before << ", after "
              << open_descriptors() << "\n"
              << "  memory: before " << memory_before << "; after " << memory() << "\n";
    fs::remove_all(folders.root);
    return failures == 0 && engines_running(engine) == 0 ? 0 : 1;
}
