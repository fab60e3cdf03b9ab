/*
 * Keeps the preferences as one JSON object on disk, with no copy held between calls. Reading and
 * changing a preference both load the file afresh under the same mutex, and a change writes the
 * whole object back through a temporary file.
 */
#include "core/preferences_file.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kMinimizeOnStart = "minimizeOnStart";

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

// The stored object; anything else (no file, not JSON, not an object) counts as empty.
json read_object(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return json::object();
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    json stored = json::parse(text, nullptr, /*allow_exceptions=*/false);
    return stored.is_object() ? stored : json::object();
}

// Written owner-only beside the file and renamed over it: a crash mid-write leaves the old
// preferences, never half a file.
Result<void> replace_private_file(const fs::path& path, const std::string& contents) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return fail(ec.message());
    fs::path temporary = path;
    temporary += ".new";
    {
        // Cleared so that an old error is not reported for this open; if the stream leaves errno
        // at zero, EIO stands in.
        errno = 0;
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return fail(errno_text(errno != 0 ? errno : EIO));
        // Narrowed while the file is still empty, so the contents are not written under wider
        // permissions.
        fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace, ec);
        if (ec)
            return fail(ec.message());
        out << contents;
        out.flush();
        if (!out) {
            // Copied before the removal, which may itself change errno.
            const int error = errno != 0 ? errno : EIO;
            fs::remove(temporary, ec);
            return fail(errno_text(error));
        }
    }
    fs::rename(temporary, path, ec);
    if (ec) {
        // The message is taken first because the removal reuses ec and would clear or replace the
        // rename's error.
        const std::string text = ec.message();
        fs::remove(temporary, ec);
        return fail(text);
    }
    return {};
}

}  // namespace

bool PreferencesFile::minimize_on_start() const {
    std::lock_guard lock(mutex_);
    const json stored = read_object(path_);
    const auto it = stored.find(kMinimizeOnStart);
    // A missing key or a value that is not a boolean, such as 1 or "true", reads as false.
    return it != stored.end() && it->is_boolean() && it->get<bool>();
}

Result<void> PreferencesFile::set_minimize_on_start(bool enabled) {
    std::lock_guard lock(mutex_);
    // The lock spans reading and writing, so two changes through this object cannot undo each
    // other. Other keys in the file are kept; an unreadable object is replaced by one holding this
    // key alone.
    json stored = read_object(path_);
    stored[kMinimizeOnStart] = enabled;
    return replace_private_file(path_, stored.dump(2) + "\n");
}

}  // namespace corvane
