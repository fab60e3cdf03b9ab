#pragma once
// Files: the user's folders and the owner-only writes of the configuration folder.

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace corvane {

namespace fs = std::filesystem;

class KnownFolders {
  public:
    virtual ~KnownFolders() = default;
    // The user's roaming application-data folder (XDG data home on Linux).
    virtual Result<fs::path> roaming_app_data() = 0;
    // The user's local application-data folder, for what must stay on this machine and not
    // travel with a roaming profile, such as the web engine's cache (XDG cache home on Linux).
    virtual Result<fs::path> local_app_data() = 0;
    // Where the installed resources are; in a build tree, the executable's folder.
    virtual Result<fs::path> resource_dir() = 0;
    virtual Result<fs::path> executable_dir() = 0;
};

// Files of the configuration folder hold the account's proxy credentials and may hold the
// account key: they are their owner's alone from the moment they exist, whatever the process's
// umask. On Linux a folder is 0700 (the configuration folder is narrowed to it even when an older
// version made it wider, and every parent created on the way is made so) and a file 0600; on
// Windows both take the access list of the user's own profile folder they lie in.
Result<void> create_private_directories(const fs::path& dir);
// Writes the whole file: a new owner-only file beside it, filled, then renamed over the old one,
// so that no reader, not even one that opened an older and wider file, sees the new contents.
Result<void> write_private_file(const fs::path& path, std::string_view bytes);
// The same for a file that means nothing once the machine restarts (the engine's configuration,
// rewritten at every connect, and its fresh log): not waited onto the disk, as no engine outlives
// a restart to read it. A connect waits for every millisecond of it.
Result<void> write_private_boot_file(const fs::path& path, std::string_view bytes);
std::unique_ptr<KnownFolders> make_known_folders();

}  // namespace corvane
