#pragma once
// Windows hands a program one command line, which its C runtime splits back into arguments. To
// pass an argument list through unchanged, each argument is quoted by the rules that splitting
// follows (those of the Microsoft C runtime and CommandLineToArgvW).

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One argument, quoted only when it needs to be. Works on UTF-8: every character the rules care
// about (space, tab, line breaks, double quote, backslash) is a single byte there.
std::string quote_windows_argument(std::string_view argument);

// The arguments joined by single spaces, each quoted as above.
std::string build_windows_command_line(const std::vector<std::string>& arguments);

}  // namespace corvane
