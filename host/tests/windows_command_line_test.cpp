#include "platform/win32/command_line.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(WindowsCommandLine, QuotesByTheRulesTheCRuntimeSplitsBy) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"C:\\dir\\file.exe", "C:\\dir\\file.exe"},  // backslashes alone are literal
        {"", "\"\""},
        {"with space", "\"with space\""},
        {"tab\there", "\"tab\there\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},  // a backslash before a quote is doubled, the quote escaped
        {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},  // and so before the closing quote
        {"Кириллица ’", "\"Кириллица ’\""},
    };
    for (const auto& [argument, expected] : cases) {
        EXPECT_EQ(quote_windows_argument(argument), expected) << argument;
    }
}

TEST(WindowsCommandLine, JoinsTheQuotedArgumentsWithSpaces) {
    EXPECT_EQ(build_windows_command_line({"powershell", "-Command", "\nexit 0\n"}),
              "powershell -Command \"\nexit 0\n\"");
}

}  // namespace
}  // namespace corvane
