#pragma once
// Starting the program at login on a freedesktop desktop: an entry in the user's autostart folder,
// which the session runs through the entry's Exec line.

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace corvane {

// The Exec value for a program and its arguments, as it is written in the entry: each argument
// quoted where the Desktop Entry rules reserve one of its characters, '%' doubled (field codes),
// then escaped as a string value (backslash, line break, tab). Fails when a text is not UTF-8,
// which an entry must be.
Result<std::string> desktop_entry_exec(const fs::path& executable,
                                       const std::vector<std::string>& arguments);

// `$XDG_CONFIG_HOME/autostart` (default `~/.config/autostart`), looked up at every call.
std::unique_ptr<LoginItem> make_xdg_autostart();

}  // namespace corvane
