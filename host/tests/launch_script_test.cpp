/*
 * Pins down the text of the PowerShell script that launches the engine. The whole script is
 * compared with a stored fixture, using paths full of apostrophes and their typographic variants,
 * so a missed doubling shows as a byte difference. The engine path and the quoting rule are then
 * checked alone.
 */
#include "core/engine/launch_script.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/utf8.h"

namespace corvane {
namespace {

// Binary mode keeps the stored line endings; a fixture that cannot be opened reads as an empty
// string.
std::string read_fixture(const char* name) {
    std::ifstream in(std::string(CORVANE_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LaunchScript, MatchesTheFixtureByteForByte) {
    const std::string script = build_launch_script(
        path_from_utf8(
            "C:\\Program Files\\O'Brien‘s Corvane\\binaries\\sing-box-x86_64-pc-windows-msvc.exe"),
        path_from_utf8(
            "C:\\Users\\d’Artagnan\\AppData\\Roaming\\com.halvorn.corvane\\config\\singbox.json"),
        path_from_utf8("C:\\Users\\‚low‛ quote\\'\\singbox.pid"));
    EXPECT_EQ(script, read_fixture("launch_script.ps1"));
}

TEST(LaunchScript, RelativeEnginePathGoesInUnchanged) {
    const std::string script = build_launch_script("binaries/sing-box.exe", "c.json", "p.pid");
    EXPECT_NE(script.find("-FilePath 'binaries/sing-box.exe' -ArgumentList"), std::string::npos);
}

TEST(LaunchScript, DoublesEveryCharacterPowerShellTakesForASingleQuote) {
    EXPECT_EQ(quote_for_powershell("a'b"), "a''b");
    // Four different characters go in and eight come out, each doubled as itself, not turned into
    // an ASCII apostrophe.
    EXPECT_EQ(quote_for_powershell("‘’‚‛"), "‘‘’’‚‚‛‛");
    // Double quotes and look-alikes outside U+2018..U+201B are no PowerShell single quotes.
    EXPECT_EQ(quote_for_powershell("\"“”′"), "\"“”′");
    EXPECT_EQ(quote_for_powershell(""), "");
}

}  // namespace
}  // namespace corvane
