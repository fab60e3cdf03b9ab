// Reads the executable resources back from corvane.exe, the way Windows and Explorer do: by
// default the one this build made, or the one CORVANE_EXECUTABLE names (the installed copy, or a
// real build of the desktop program; the program is static and can be copied to Windows for
// that, with CORVANE_SOURCE_DIR naming a checkout of the sources).

#include "windows_test_support.h"  // <windows.h> first

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace corvane {
namespace {

using testing_support::read_file;

fs::path from_environment(const wchar_t* name, const fs::path& otherwise) {
    const wchar_t* chosen = _wgetenv(name);
    return chosen != nullptr && *chosen != L'\0' ? fs::path(chosen) : otherwise;
}

fs::path executable_under_test() {
    return from_environment(L"CORVANE_EXECUTABLE", fs::absolute(CORVANE_PROGRAM_EXE));
}

// The sources the resources were made from: this checkout's, or the one CORVANE_SOURCE_DIR names
// (when this program is copied to a Windows machine to check a build made there).
fs::path source_file(const char* built_in, const fs::path& below_source) {
    const fs::path source = from_environment(L"CORVANE_SOURCE_DIR", {});
    return source.empty() ? fs::path(built_in) : source / below_source;
}

class ExecutableResources : public testing::Test {
  protected:
    ExecutableResources()
        : module(LoadLibraryExW(executable_under_test().wstring().c_str(), nullptr,
                                LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ~ExecutableResources() override {
        if (module != nullptr)
            FreeLibrary(module);
    }

    // The resource's bytes; empty when there is none.
    std::string resource(const wchar_t* type, WORD id) {
        HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), type);
        if (found == nullptr)
            return {};
        HGLOBAL loaded = LoadResource(module, found);
        if (loaded == nullptr)
            return {};
        return std::string(static_cast<const char*>(LockResource(loaded)),
                           SizeofResource(module, found));
    }

    HMODULE module;
};

TEST_F(ExecutableResources, VersionInformation) {
    ASSERT_NE(module, nullptr);
    std::string block = resource(RT_VERSION, 1);
    ASSERT_FALSE(block.empty());
    block.resize(block.size() * 2);  // VerQueryValue may convert in place at the end

    void* value = nullptr;
    UINT size = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &size));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);  // 1.0
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);  // .0.0
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000000u);
    EXPECT_EQ(fixed->dwFileFlags, 0u);
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &size));
    ASSERT_EQ(size, 4u);
    const auto* translation = static_cast<const WORD*>(value);
    EXPECT_EQ(translation[0], 0x0000);  // language neutral
    EXPECT_EQ(translation[1], 0x04B0);  // Unicode

    const std::vector<std::pair<std::wstring, std::wstring>> strings = {
        {L"CompanyName", L"halvorn"},
        {L"FileDescription", L"Corvane"},
        {L"FileVersion", L"1.0.0"},
        {L"ProductName", L"Corvane"},
        {L"ProductVersion", L"1.0.0"}};
    for (const auto& [name, expected] : strings) {
        const std::wstring key = L"\\StringFileInfo\\000004b0\\" + name;
        ASSERT_TRUE(VerQueryValueW(block.data(), key.c_str(), &value, &size)) << to_utf8(name);
        EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(value)), expected) << to_utf8(name);
    }
}

// The icon group lists its images by size and colour depth and names each by its resource
// number; every image must be the icon file's own, in the file's order.
TEST_F(ExecutableResources, IconGroup32512HoldsTheSixImagesOfTheIconFile) {
    ASSERT_NE(module, nullptr);
    const std::string group = resource(RT_GROUP_ICON, 32512);
    ASSERT_GE(group.size(), 6u);
    const std::string ico =
        read_file(source_file(CORVANE_ICON_FILE, fs::path("packaging") / "icons" / "icon.ico"));
    ASSERT_GE(ico.size(), 6u);

    const auto word = [](const std::string& bytes, std::size_t at) {
        WORD value = 0;
        std::memcpy(&value, bytes.data() + at, sizeof(value));
        return value;
    };
    const auto dword = [](const std::string& bytes, std::size_t at) {
        DWORD value = 0;
        std::memcpy(&value, bytes.data() + at, sizeof(value));
        return value;
    };
    EXPECT_EQ(word(group, 2), 1);  // icons, not cursors
    const WORD count = word(group, 4);
    ASSERT_EQ(count, 6);
    ASSERT_EQ(group.size(), 6u + 14u * count);

    const std::vector<int> sizes = {32, 16, 24, 48, 64, 256};
    for (WORD i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 14 * i;    // GRPICONDIRENTRY
        const std::size_t in_file = 6 + 16 * i;  // ICONDIRENTRY
        const int width = static_cast<unsigned char>(group[entry]);
        const int height = static_cast<unsigned char>(group[entry + 1]);
        EXPECT_EQ(width == 0 ? 256 : width, sizes[i]) << "image " << i;  // 0 stands for 256
        EXPECT_EQ(height, width) << "image " << i;
        EXPECT_EQ(word(group, entry + 6), 32) << "image " << i;  // bits per pixel

        const std::string image = resource(RT_ICON, word(group, entry + 12));
        EXPECT_EQ(image.size(), dword(group, entry + 8)) << "image " << i;
        EXPECT_EQ(image, ico.substr(dword(ico, in_file + 12), dword(ico, in_file + 8)))
            << "image " << i;
    }
}

TEST_F(ExecutableResources, ManifestAsksForCommonControls6AndNoElevation) {
    ASSERT_NE(module, nullptr);
    const std::string manifest = resource(RT_MANIFEST, 1);
    EXPECT_EQ(manifest,
              read_file(source_file(CORVANE_MANIFEST_FILE,
                                    fs::path("packaging") / "windows" / "corvane.manifest")));
    for (const char* part :
         {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
          "processorArchitecture=\"*\"", "language=\"*\"", "publicKeyToken=\"6595b64144ccf1df\""}) {
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(manifest.find("requestedExecutionLevel"), std::string::npos);
    EXPECT_EQ(manifest.find("<trustInfo"), std::string::npos);
}

}  // namespace
}  // namespace corvane
