/*
 * Scans the arguments after the program's name for an exact, case-sensitive match of the login
 * flag; a null argv gives the defaults.
 */
#include "core/desktop/launch_options.h"

namespace corvane {

LaunchOptions read_launch_options(int argc, const char* const* argv) {
    LaunchOptions options;
    for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
        if (std::string_view(argv[i]) == kAutostartArgument)
            options.autostart = true;
    }
    return options;
}

}  // namespace corvane
