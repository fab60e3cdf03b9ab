#pragma once
// Starting the program again in another mode (see core/desktop/hand_over.h): on Linux the process
// replaces its own image, keeping its id; elsewhere a new process takes over.

#include <QString>

#include "core/desktop/hand_over.h"

namespace corvane {

// The mode this run was started in; the variable that carried it is removed, so that nothing this
// run starts (the engine's launch, a later start of the program) inherits it.
StartMode take_start_mode();

// The program that runs `mode`, beside this one: corvane-tray for tray-only, which links nothing
// of the web engine (this program itself when there is none), corvane for the rest. Needs the
// application object.
QString program_for(StartMode mode);

// Starts `program` (see program_for) in `mode`. Call with everything of this run torn down: the
// single-instance listener closed, the page's storage written, the web engine ended. On Linux it
// returns only when the image could not be replaced; elsewhere once the new process runs, or
// could not be started. False, with a diagnostic on the standard error stream, on failure.
bool start_again(StartMode mode, const QString& program);

}  // namespace corvane
