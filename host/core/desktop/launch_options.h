#pragma once
// What the program reads from its own command line: only whether the system started it at login.
// Every other argument is ignored, as it always was.

#include <string_view>

namespace corvane {

// Written after the program's path in its login registration.
inline constexpr std::string_view kAutostartArgument = "--autostart";

struct LaunchOptions {
    // Started at login: the page may connect by itself, and a second launch shows no window.
    bool autostart = false;
};

// `argv` as main() receives it: argv[0] is the program, argc counts it.
LaunchOptions read_launch_options(int argc, const char* const* argv);

}  // namespace corvane
