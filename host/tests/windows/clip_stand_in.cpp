// Stands in for clip.exe in the Windows tests (Wine has none): reads its standard input to the
// end and writes the bytes, unchanged, to the file named by CORVANE_CLIP_LOG. Exits with the code
// in CORVANE_CLIP_EXIT (default 0), so a test can show that the caller ignores it. With
// CORVANE_CLIP_EXIT_AT_ONCE set it reads nothing, as a tool that fails at start would. Every run
// records its console (console_record.h).

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "console_record.h"

int main() {
    corvane::testing_support::record_console("clip");
    const char* exit_code = std::getenv("CORVANE_CLIP_EXIT");
    if (std::getenv("CORVANE_CLIP_EXIT_AT_ONCE") != nullptr)
        return 1;
    _setmode(_fileno(stdin), _O_BINARY);
    const std::string bytes{std::istreambuf_iterator<char>(std::cin),
                            std::istreambuf_iterator<char>()};
    if (const char* log = std::getenv("CORVANE_CLIP_LOG")) {
        std::ofstream(log, std::ios::binary | std::ios::trunc) << bytes;
    }
    return exit_code == nullptr ? 0 : std::atoi(exit_code);
}
