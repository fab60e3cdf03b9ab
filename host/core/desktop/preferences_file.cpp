#include "core/desktop/preferences_file.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kMinimizeOnStart = "minimizeOnStart";

// The stored object; anything else (no file, not JSON, not an object) counts as empty.
json read_object(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return json::object();
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    json stored = json::parse(text, nullptr, /*allow_exceptions=*/false);
    return stored.is_object() ? stored : json::object();
}

}  // namespace

bool PreferencesFile::minimize_on_start() const {
    std::lock_guard lock(mutex_);
    const json stored = read_object(path_);
    const auto it = stored.find(kMinimizeOnStart);
    return it != stored.end() && it->is_boolean() && it->get<bool>();
}

Result<void> PreferencesFile::set_minimize_on_start(bool enabled) {
    std::lock_guard lock(mutex_);
    json stored = read_object(path_);
    stored[kMinimizeOnStart] = enabled;
    // Owner-only like the rest of the configuration folder, and replaced whole: a crash mid-write
    // leaves the old preferences, never half a file.
    if (Result<void> made = create_private_directories(path_.parent_path()); !made.ok())
        return made;
    return write_private_file(path_, stored.dump(2) + "\n");
}

}  // namespace corvane
