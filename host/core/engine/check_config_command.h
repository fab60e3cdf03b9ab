#pragma once
// `corvane-engine-service --check-config FILE`: the service's policy applied to a file, for a
// provider testing its template. Exit 0 with the configuration the engine would be given on the
// output, 1 with the refusal on the error stream, 2 when the file is unreadable or not JSON.

#include <filesystem>
#include <ostream>

namespace corvane {

inline constexpr int kConfigAccepted = 0;
inline constexpr int kConfigRefused = 1;
inline constexpr int kConfigUnreadable = 2;

// `engine_folder`: the service's engine folder, where the state files are shown to go. The
// control line the service adds at each start (a fresh port and secret) is not shown.
int check_config_file(const std::filesystem::path& file, const std::filesystem::path& engine_folder,
                      std::ostream& out, std::ostream& err);

}  // namespace corvane
