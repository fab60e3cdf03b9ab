/*
 * Binds two exports of WebView2Loader.dll at run time, so the program can start and report the
 * problem even where the DLL or the runtime is absent. load comes first: it hands back an object
 * only when both function pointers are set, and the other calls rely on that. Failures come back
 * as text, either the system's message or the HRESULT in hex.
 */
#include "shell_windows/webview2_loader.h"

#include <windows.h>

#include <objbase.h>

#include <cstdio>

#include "platform/win32/text.h"

namespace corvane {

// The cast makes a negative code print as its eight digits: E_FAIL gives "0x80004005", ten
// characters and the terminator, within the sixteen.
std::string hresult_text(long hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
    return text;
}

Result<WebView2Loader> WebView2Loader::load(const std::filesystem::path& dll) {
    // The full path alone: a DLL of that name elsewhere on the search path is never taken.
    HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return fail(last_error_text());
    WebView2Loader loader;
    loader.version_ = reinterpret_cast<VersionFunction>(reinterpret_cast<void*>(
        GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
    loader.create_ = reinterpret_cast<CreateFunction>(reinterpret_cast<void*>(
        GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
    if (!loader.version_ || !loader.create_) {
        // Taken before FreeLibrary, which may change the thread's last error.
        const std::string why = last_error_text();
        FreeLibrary(module);
        return fail(why);
    }
    // Kept loaded for the life of the process: the environment's objects live in it.
    return loader;
}

Result<std::wstring> WebView2Loader::runtime_version() const {
    wchar_t* version = nullptr;
    const HRESULT hr = version_(nullptr, &version);
    // Success without a string also counts as no runtime. The string is the caller's to free, on
    // this path and on the good one.
    if (FAILED(hr) || !version) {
        if (version)
            CoTaskMemFree(version);
        return fail(FAILED(hr) ? hresult_text(hr) : std::string("no WebView2 runtime"));
    }
    std::wstring text(version);
    CoTaskMemFree(version);
    return text;
}

Result<void> WebView2Loader::create_environment(
    const std::filesystem::path& user_data,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const {
    const HRESULT hr = create_(nullptr, user_data.c_str(), nullptr, done);
    if (FAILED(hr))
        return fail(hresult_text(hr));
    return {};
}

}  // namespace corvane
