#pragma once
// The few preferences the host needs before the page has loaded, kept in a small file of the
// configuration folder (`preferences.json`, readable by its owner only). The page stays the owner
// of the settings; it hands the host a copy of these whenever they change.

#include <filesystem>
#include <mutex>

#include "base/result.h"

namespace corvane {

inline constexpr const char* kPreferencesFileName = "preferences.json";

class PreferencesFile {
  public:
    explicit PreferencesFile(std::filesystem::path path) : path_(std::move(path)) {}

    // Whether every start leaves the window hidden in the tray. False when the file is missing or
    // unreadable: a start then looks as it always did.
    bool minimize_on_start() const;
    // Stores the preference, keeping whatever else the file holds; the folder is made if needed.
    Result<void> set_minimize_on_start(bool enabled);

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    // Commands may arrive on more than one thread; writes must not interleave.
    mutable std::mutex mutex_;
};

}  // namespace corvane
