// Reading the engine's id back: the host's parser against a reference written from the rule
// (Unicode white space around, an optional "+", decimal digits only, at most 4294967295).

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/engine/pid_file.h"
#include "reference_utf8.h"

namespace {

std::optional<std::uint32_t> reference_pid(std::string_view bytes) {
    // Only text is read: the controller refuses a file that is not UTF-8 before parsing.
    if (!reference::is_valid(bytes))
        return std::nullopt;
    std::string text = reference::trimmed(bytes);
    if (!text.empty() && text[0] == '+')
        text.erase(0, 1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
    if (text.size() > 10 || (text.size() == 10 && text > "4294967295"))
        return std::nullopt;
    return static_cast<std::uint32_t>(std::stoull(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (corvane::parse_pid(bytes) != reference_pid(bytes))
        std::abort();
    return 0;
}
