#pragma once
// Finding the engine's executable among the places an installation may have put it.

#include <filesystem>

#include "base/result.h"
#include "platform/platform.h"

namespace corvane {

inline constexpr const char* kEngineNotFound = "sing-box не найден. Переустановите Corvane.";

// Probes, first found wins: the resource directory's binaries/<triple name>, the resource
// directory's <triple name>, the executable's folder with <triple name> and <plain name>, the
// resource directory's binaries/ with both names, and last binaries/<plain name> relative to the
// working directory (returned relative).
Result<std::filesystem::path> locate_engine(KnownFolders& folders, const EngineNames& names);

}  // namespace corvane
