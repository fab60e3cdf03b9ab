/*
 * Checks that malformed UTF-8 is rejected or repaired with U+FFFD, and that a path survives the
 * round trip.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Utf8, ValidityFollowsTheUnicodeRules) {
    EXPECT_TRUE(is_valid_utf8("Подключено ‘q’ \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("abc\xE2\x80"));       // cut short
}

TEST(Utf8, EachIllFormedSubpartBecomesOneReplacement) {
    // The literal is split because \xFFb would be read as one hex escape.
    EXPECT_EQ(to_valid_utf8("a\xFF"
                            "b"),
              "a\xEF\xBF\xBD"
              "b");
    // E2 80 begins a valid three-byte character, so both bytes share one replacement.
    EXPECT_EQ(to_valid_utf8("\xE2\x80"
                            "x"),
              "\xEF\xBF\xBD"
              "x");
    // C0 can begin no character, so each byte gets its own replacement.
    EXPECT_EQ(to_valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, PathsWithoutATextFormKeepTheirReadableParts) {
    EXPECT_EQ(path_to_utf8(path_from_utf8("C:/Users/Дарья/it’s")), "C:/Users/Дарья/it’s");
}

}  // namespace
}  // namespace corvane
