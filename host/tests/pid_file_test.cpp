/*
 * Feeds texts to parse_pid and compares what comes back with an optional 32-bit number. Each row
 * of the table goes through the one parameterised test body, and the lambda at the end turns the
 * row's name into the test's name. White space around the number, Unicode spaces included, one
 * plus sign and leading zeros are accepted; the other texts must give nullopt rather than a
 * partial number.
 */
#include "core/engine/pid_file.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct PidCase {
    const char* name;
    std::string text;
    // nullopt means the text is refused, which is not the same as 0: the "zero" row expects 0 as a
    // value.
    std::optional<std::uint32_t> expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PidCase& c, std::ostream* os) {
    *os << c.name;
}

class PidFileContents : public testing::TestWithParam<PidCase> {};

TEST_P(PidFileContents, ParsesOnlyAnUnsigned32BitDecimal) {
    EXPECT_EQ(parse_pid(GetParam().text), GetParam().expected);
}

// Names may hold letters, digits and underscores and must not repeat. The UTF-8 literals are split
// before their digits because a hex escape takes in every hex digit after it: "\xA0" joined to
// "1234" would be one escape.
INSTANTIATE_TEST_SUITE_P(
    Table, PidFileContents,
    testing::Values(PidCase{"plain", "1234", 1234}, PidCase{"spaces", "  1234  ", 1234},
                    PidCase{"cr_lf", "\r\n1234\r\n", 1234}, PidCase{"tabs", "\t1234\t", 1234},
                    PidCase{"plus", "+1234", 1234}, PidCase{"leading_zeros", "0001234", 1234},
                    PidCase{"no_break_space",
                            "\xC2\xA0"
                            "1234\xC2\xA0",
                            1234},
                    PidCase{"ideographic_space",
                            "\xE3\x80\x80"
                            "1234\xE2\x80\xA8",
                            1234},
                    PidCase{"largest", "4294967295", 4294967295u}, PidCase{"zero", "0", 0u},
                    PidCase{"empty", "", std::nullopt}, PidCase{"only_space", " \n ", std::nullopt},
                    PidCase{"sign_alone", "+", std::nullopt},
                    PidCase{"minus", "-1234", std::nullopt},
                    PidCase{"two_plus", "++1234", std::nullopt},
                    PidCase{"trailing_letter", "1234a", std::nullopt},
                    PidCase{"inner_space", "12 34", std::nullopt},
                    PidCase{"one_above_max", "4294967296", std::nullopt},
                    PidCase{"far_above_max", "99999999999999999999999", std::nullopt},
                    PidCase{"space_after_sign", "+ 1234", std::nullopt},
                    PidCase{"fullwidth_digits", "\xEF\xBC\x91\xEF\xBC\x92", std::nullopt},
                    PidCase{"zero_width_space_is_not_white",
                            "\xE2\x80\x8B"
                            "1234",
                            std::nullopt}),
    [](const testing::TestParamInfo<PidCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
