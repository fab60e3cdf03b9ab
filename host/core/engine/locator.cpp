#include "core/engine/locator.h"

#include <system_error>

namespace corvane {
namespace {

// Links are followed and the kind of entry is not examined; an error counts as absent.
bool has_entry(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

}  // namespace

Result<fs::path> locate_engine(KnownFolders& folders, const EngineNames& names) {
    const Result<fs::path> resources = folders.resource_dir();
    if (resources.ok()) {
        for (const fs::path& candidate : {resources.value() / "binaries" / names.with_triple,
                                          resources.value() / names.with_triple}) {
            if (has_entry(candidate))
                return candidate;
        }
    }

    const Result<fs::path> executable_dir = folders.executable_dir();
    if (executable_dir.ok()) {
        for (const fs::path& candidate :
             {executable_dir.value() / names.with_triple, executable_dir.value() / names.plain}) {
            if (has_entry(candidate))
                return candidate;
        }
    }

    // From here a resource directory that can't be determined is an error, not a skipped probe.
    if (!resources.ok()) {
        return fail(resources.error());
    }
    for (const fs::path& candidate :
         {resources.value() / "binaries" / names.with_triple,
          resources.value() / "binaries" / names.plain, fs::path("binaries") / names.plain}) {
        if (has_entry(candidate))
            return candidate;
    }
    return fail(kEngineNotFound);
}

}  // namespace corvane
