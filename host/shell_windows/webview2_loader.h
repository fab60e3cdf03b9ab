#pragma once
// WebView2Loader.dll, loaded from the program's own folder (never from the search path), and the
// two calls of it the program makes: which runtime is installed, and creating the environment.

#include <filesystem>
#include <string>

#include "base/result.h"

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

namespace corvane {

class WebView2Loader final {
  public:
    // Fails with the system's text when the DLL is missing or lacks the calls.
    static Result<WebView2Loader> load(const std::filesystem::path& dll);

    // The installed runtime's version; fails when there is none.
    Result<std::wstring> runtime_version() const;
    // Starts creating the environment, the page's data in `user_data`; `done` is called on this
    // thread with the outcome. Fails at once with the system's code as text.
    Result<void> create_environment(
        const std::filesystem::path& user_data,
        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const;

  private:
    using VersionFunction = long(__stdcall*)(const wchar_t*, wchar_t**);
    using CreateFunction =
        long(__stdcall*)(const wchar_t*, const wchar_t*, void*,
                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

    VersionFunction version_ = nullptr;
    CreateFunction create_ = nullptr;
};

// "0x8007...": an HRESULT as the text a failure carries.
std::string hresult_text(long hr);

}  // namespace corvane
