#pragma once

namespace corvane {

// Assembles the desktop application and runs it until it exits; the process ends here. Of the
// command line (main's arguments) only the start-up argument is read.
[[noreturn]] void run(int argc, char** argv);

}  // namespace corvane
