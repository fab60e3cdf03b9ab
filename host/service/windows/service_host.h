#pragma once
// Running a process as a Windows service: the dispatcher, the service's main function and its
// control handler, with the status reports the service manager expects.

#include <functional>
#include <string>

#include "base/result.h"

namespace corvane {

struct ServiceWork {
    // The service's work: it calls `ready` once it serves (the service manager then reports it
    // running, so whoever started it may use it at once) and returns at its end; a failure is
    // reported to the service manager (and to the event log) as the service's end.
    std::function<Result<void>(const std::function<void()>& ready)> run;
    // Called from the service manager's thread when asked to stop or at shutdown: `run` must
    // then return soon.
    std::function<void()> stop;
    // Sleep and resume as the service manager tells a service (a service's windows are not
    // dependably sent the power broadcast). Optional; called on the service manager's thread.
    std::function<void(bool resumed)> power;
};

// Blocks while the service runs. Fails with the system's text when this process was not started
// by the service manager (run from a console, say).
Result<void> run_as_service(const std::string& name, ServiceWork work);

}  // namespace corvane
