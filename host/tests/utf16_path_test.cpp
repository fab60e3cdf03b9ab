// Paths to and from UTF-16 text: the names a user's folders really have (Cyrillic, an emoji
// beyond the basic plane, an apostrophe) survive both ways, on every OS, and the file system
// finds what the text names.

#include <gtest/gtest.h>

#include "base/utf16_path.h"
#include "base/utf8.h"
#include "test_support.h"

namespace corvane {
namespace {

struct FolderName {
    const char* name;
    std::u16string utf16;
    std::string utf8;
};

void PrintTo(const FolderName& row, std::ostream* out) {
    *out << row.name;
}

class Utf16Paths : public testing::TestWithParam<FolderName> {};

TEST_P(Utf16Paths, SurviveTheRoundTripAndNameTheSameFolder) {
    const testing_support::TempDir temp;
    const std::u16string base = path_to_utf16(temp.path());
    const std::u16string text = base + u"/" + GetParam().utf16 + u"/webview";

    const std::filesystem::path path = path_from_utf16(text);
    EXPECT_EQ(path, temp.path() / path_from_utf8(GetParam().utf8) / "webview");
    EXPECT_EQ(path_to_utf16(path_from_utf16(text)), text);
    EXPECT_EQ(path_to_utf8(path), path_to_utf8(temp.path()) + "/" + GetParam().utf8 + "/webview");

    std::filesystem::create_directories(path);
    EXPECT_TRUE(std::filesystem::is_directory(temp.path() / path_from_utf8(GetParam().utf8)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf16Paths,
    testing::Values(FolderName{"cyrillic", u"Пользователь", "Пользователь"},
                    FolderName{"emoji", u"Папка 🦊", "Папка 🦊"},
                    FolderName{"apostrophe", u"O'Brien d’Artagnan", "O'Brien d’Artagnan"},
                    FolderName{"all_together", u"Иван O'Brien 🦊 ’",
                               "Иван O'Brien 🦊 ’"}),
    [](const testing::TestParamInfo<FolderName>& info) { return info.param.name; });

TEST(Utf16Paths, WhatHasNoTextFormBecomesTheReplacementCharacter) {
    // A lone surrogate is no text; neither is a stray byte in a POSIX path.
    const std::u16string lone =
        u"a\xD800"
        u"b";
    if constexpr (sizeof(std::filesystem::path::value_type) == sizeof(char16_t)) {
        EXPECT_EQ(path_to_utf16(path_from_utf16(lone)), lone);  // Windows keeps the units
    } else {
        EXPECT_EQ(path_from_utf16(lone).native(),
                  "a\xEF\xBF\xBD"
                  "b");
        EXPECT_EQ(path_to_utf16(std::filesystem::path("x\xFFy")), u"x\uFFFDy");
    }
}

}  // namespace
}  // namespace corvane
