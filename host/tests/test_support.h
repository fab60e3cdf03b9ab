#pragma once
// Shared by the test suites: throw-away folders and a KnownFolders that points where a test says.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "base/result.h"
#include "platform/platform.h"

namespace corvane::testing_support {

// Waits (up to five seconds) for a condition that another process brings about.
template <class Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 250; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The loop sleeps 250 times 20 ms; this last look catches a change made during the final
    // sleep.
    return condition();
}

class TempDir {
  public:
    TempDir() {
        std::random_device random;
        // The counter separates folders within one process, the random number those of different
        // runs.
        path_ = std::filesystem::temp_directory_path() /
                ("corvane-test-" + std::to_string(random()) + std::to_string(counter_++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor, which would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would delete the same folder a second time.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    static inline std::atomic<int> counter_{0};
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the contents can be read as
    // soon as the function returns.
    std::ofstream(path, std::ios::binary) << contents;
}

// What could be read; empty when the file is missing. A file that fails mid-read (one of a
// process that ended after the open: the read gives ESRCH, which the stream throws) gives what
// came before.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
    }
    return bytes;
}

struct FixedFolders : KnownFolders {
    Result<std::filesystem::path> roaming = Error{"no roaming folder"};
    Result<std::filesystem::path> local = Error{"no local folder"};
    Result<std::filesystem::path> resources = Error{"no resource folder"};
    Result<std::filesystem::path> executable = Error{"no executable folder"};

    Result<std::filesystem::path> roaming_app_data() override { return roaming; }
    Result<std::filesystem::path> local_app_data() override { return local; }
    Result<std::filesystem::path> resource_dir() override { return resources; }
    Result<std::filesystem::path> executable_dir() override { return executable; }
};

}  // namespace corvane::testing_support
