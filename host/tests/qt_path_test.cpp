// The shell's path helper: folder names with Cyrillic, an emoji and an apostrophe reach Qt as
// the same text and come back as the same path; a folder Qt makes from the text is the folder
// std::filesystem names, and the other way round.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "base/utf8.h"
#include "shell/qt_path.h"
#include "test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

struct FolderName {
    const char* name;
    const char* utf8;
};

void PrintTo(const FolderName& row, std::ostream* out) {
    *out << row.name;
}

class QtPaths : public testing::TestWithParam<FolderName> {
  protected:
    testing_support::TempDir temp;
    const fs::path folder = temp.path() / path_from_utf8(GetParam().utf8) / "webview";
    const QString text = QString::fromUtf8(path_to_utf8(temp.path())) + QStringLiteral("/") +
                         QString::fromUtf8(GetParam().utf8) + QStringLiteral("/webview");
};

TEST_P(QtPaths, BecomeTheSameTextAndComeBackUnchanged) {
    EXPECT_EQ(path_to_qstring(folder), text);
    EXPECT_EQ(path_from_qstring(text), folder);
    EXPECT_EQ(path_from_qstring(path_to_qstring(folder)), folder);
}

TEST_P(QtPaths, AFolderQtMakesIsTheOneTheFileSystemNames) {
    ASSERT_TRUE(QDir().mkpath(path_to_qstring(folder)));
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST_P(QtPaths, AFolderTheFileSystemMakesIsTheOneQtNames) {
    fs::create_directories(path_from_qstring(text));
    EXPECT_TRUE(QFileInfo(text).isDir());
    EXPECT_TRUE(fs::is_directory(folder));
}

INSTANTIATE_TEST_SUITE_P(Table, QtPaths,
                         testing::Values(FolderName{"cyrillic", "Пользователь"},
                                         FolderName{"emoji", "Папка 🦊"},
                                         FolderName{"apostrophe", "O'Brien d’Artagnan"},
                                         FolderName{"all_together", "Иван O'Brien 🦊 ’"}),
                         [](const testing::TestParamInfo<FolderName>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace corvane
