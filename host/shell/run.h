#pragma once

namespace corvane {

// Assembles the desktop application and runs it until it exits; the process ends here.
[[noreturn]] void run();

}  // namespace corvane
