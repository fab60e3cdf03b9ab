#pragma once
// The engine as the service runs it: started without a console window and without any of the
// service's handles but its log's, inside a job object that ends it when the service's process
// ends, however that happens (a stop, a crash, being killed), so no engine runs on that nobody
// controls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"

namespace corvane {

class JobEngine {
  public:
    // Starts `executable` with `arguments` in `working_dir`. With an `output` file, its standard
    // output and error are appended there (the one handle it inherits); else it has none.
    static Result<std::unique_ptr<JobEngine>> start(const std::filesystem::path& executable,
                                                    const std::vector<std::string>& arguments,
                                                    const std::filesystem::path& working_dir,
                                                    const std::filesystem::path& output = {});
    // Takes over an engine that still runs (recorded before the service restarted): the process
    // with this id and start time whose image is `executable`, put into a job of this process.
    // Fails when there is no such process.
    static Result<std::unique_ptr<JobEngine>> adopt(std::uint32_t pid, ProcessStartTime started,
                                                    const std::filesystem::path& executable);

    virtual ~JobEngine() = default;
    virtual std::uint32_t pid() const = 0;
    // The creation FILETIME, as the rest of the Windows layer counts a process's start.
    virtual ProcessStartTime started() const = 0;
    // Whether the engine is still running.
    virtual bool running() = 0;
    // Waits up to `limit` for the engine to end by itself; true once it has.
    virtual bool wait_for_end(std::chrono::milliseconds limit) = 0;
    // Ends the engine (and anything it started, which shares its job) and waits up to `limit`
    // until it is gone; true once it is. sing-box on Windows has no request to end that a
    // service could send it, so this is the end it gets.
    virtual bool terminate(std::chrono::milliseconds limit) = 0;
};

}  // namespace corvane
