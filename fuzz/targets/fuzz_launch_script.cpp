// The launch scripts with any paths. PowerShell: read back as PowerShell reads it, every path is
// exactly one single-quoted literal holding the path's text, and everything outside the literals
// is the fixed script. POSIX shell: the paths never enter the script's text at all.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "core/engine/launch_script.h"

namespace {

void require(bool holds) {
    if (!holds)
        std::abort();
}

// PowerShell takes U+0027 and U+2018 to U+201B for a single quote.
std::size_t quote_length(std::string_view text, std::size_t pos) {
    if (pos < text.size() && text[pos] == '\'')
        return 1;
    if (pos + 2 < text.size() && text.substr(pos, 2) == "\xE2\x80" &&
        static_cast<unsigned char>(text[pos + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[pos + 2]) <= 0x9B)
        return 3;
    return 0;
}

// Reads the literal that starts after its opening quote at `pos`: two quotes in a row stand for
// one; a single one ends it. Moves `pos` past the closing quote.
std::string read_literal(std::string_view script, std::size_t& pos) {
    std::string value;
    for (;;) {
        require(pos < script.size());  // an unterminated literal swallowed the script
        const std::size_t quote = quote_length(script, pos);
        if (quote == 0) {
            value += script[pos++];
            continue;
        }
        const std::size_t next = quote_length(script, pos + quote);
        if (next == 0) {
            pos += quote;
            return value;
        }
        value.append(script.substr(pos, quote));
        pos += quote + next;
    }
}

// Splits the input at its first two NUL bytes: no path can hold one.
std::vector<std::filesystem::path> three_paths(std::string_view bytes) {
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < 2; ++i) {
        const std::size_t end = std::min(bytes.find('\0'), bytes.size());
        paths.emplace_back(std::string(bytes.substr(0, end)));
        bytes.remove_prefix(std::min(end + 1, bytes.size()));
    }
    const std::size_t end = std::min(bytes.find('\0'), bytes.size());
    paths.emplace_back(std::string(bytes.substr(0, end)));
    return paths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto paths = three_paths(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string script = corvane::build_launch_script(paths[0], paths[1], paths[2]);
    const std::string empty = corvane::build_launch_script("", "", "");

    // The fixed text between the literals, taken from the script for empty paths.
    // Each piece runs from one literal's closing quote to the next one's opening quote.
    // The id file is named twice: where its new copy goes, and where that copy is moved.
    const std::size_t literal_path[] = {0, 1, 2, 2};
    constexpr int kLiterals = 4;
    std::vector<std::string> fixed;
    std::size_t at = 0;
    for (int i = 0; i < kLiterals; ++i) {
        const std::size_t open = empty.find("''", at);
        fixed.push_back(empty.substr(at, open + 1 - at));
        at = open + 1;
    }
    fixed.push_back(empty.substr(at));

    std::size_t pos = 0;
    for (int i = 0; i < kLiterals; ++i) {
        require(script.compare(pos, fixed[i].size(), fixed[i]) == 0);
        pos += fixed[i].size();
        require(read_literal(script, pos) == corvane::path_to_utf8(paths[literal_path[i]]));
        --pos;  // the closing quote belongs to the fixed text that follows
    }
    require(script.substr(pos) == fixed[kLiterals]);

    const corvane::EngineLaunch posix =
        corvane::make_engine_launch(paths[0], paths[1], paths[2], paths[1]);
    require(posix.script == corvane::kPosixLaunchScript);
    require(posix.engine == paths[0] && posix.config == paths[1] && posix.pid_file == paths[2] &&
            posix.log_file == paths[1]);
    return 0;
}
