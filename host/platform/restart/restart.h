#pragma once
// Starting this program again in this run's place: on Linux the process replaces its own image,
// keeping its id and its instance lock; on Windows a new process takes over.

#include <filesystem>

#include "base/result.h"

namespace corvane {

// Waits, off every other thread, for exactly the children an earlier image of this process named
// when it replaced itself: never for one this image starts, whose end its starter waits for.
// Nothing on Windows, where no image is replaced.
void reap_children_of_previous_image();

// Runs `program`, without arguments and with this process's environment, in this run's place.
// Call with everything of this run torn down. On Linux it returns only when the image could not
// be replaced; on Windows once the new process runs. Fails with the system's text.
Result<void> restart_as(const std::filesystem::path& program);

}  // namespace corvane
