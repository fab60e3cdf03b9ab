#pragma once
// Shared by the start-up suites: a command context that also serves the start-up commands.

#include "core/desktop/page_commands.h"

namespace corvane::testing_support {

inline CommandContext with_startup(CommandContext context, StartupContext& startup) {
    context.startup = &startup;
    return context;
}

}  // namespace corvane::testing_support
