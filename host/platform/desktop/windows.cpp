#include "platform/desktop/desktop.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After <windows.h>, which they build on:
#include <objbase.h>
#include <shellapi.h>
#include <wincred.h>

#include "base/app_identity.h"
#include "platform/win32/child.h"
#include "platform/win32/text.h"

namespace corvane {
namespace {

// `clip` reads its input as bytes; the text goes in as UTF-8, without a byte-order mark or a line
// end. Its exit status says nothing the user could act on, so it is not examined.
class ClipTool final : public Clipboard {
  public:
    Result<void> copy_text(std::string_view utf8) override {
        Result<ChildProcess> started = ChildProcess::start({"cmd", "/C", "clip"}, {true, false});
        if (!started.ok())
            return fail(started.error());
        ChildProcess child = std::move(started).value();
        if (!utf8.empty()) {
            // On failure the child's handles are released without waiting for it, which also
            // closes its input.
            if (Result<void> written = child.write_input(utf8); !written.ok())
                return written;
        }
        child.close_input();
        if (Result<int> ended = child.wait(); !ended.ok())
            return fail(ended.error());
        return {};
    }
};

// Shell handlers may use COM; the thread's COM state is left as it was found.
class ComScope {
  public:
    ComScope()
        : initialized_(SUCCEEDED(
              CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ~ComScope() {
        if (initialized_)
            CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

  private:
    bool initialized_;
};

// ShellExecuteEx rather than ShellExecute: it waits until the hand-over is done (NOASYNC) and
// reports a failure through GetLastError, whose text can be passed on; it shows no dialog of its
// own.
class ShellUrlOpener final : public UrlOpener {
  public:
    Result<void> open_url(const std::string& url) override {
        const ComScope com;
        const std::wstring address = to_wide(url);
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof(info);
        info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
        info.lpVerb = L"open";
        info.lpFile = address.c_str();
        info.nShow = SW_SHOWNORMAL;
        if (!ShellExecuteExW(&info))
            return fail(last_error_text());
        return {};
    }
};

// The Credential Manager target under which a secret of this application is kept.
std::wstring credential_target(std::string_view name) {
    return to_wide(std::string(kAppIdentifier) + "/" + std::string(name));
}

// Generic credentials of the current user, kept on this computer only: the account key must not
// roam to other machines with the profile.
class CredentialManagerStore final : public SecretStore {
  public:
    Result<std::string> read_secret(std::string_view name) override {
        if (name.empty())
            return fail(kUnnamed);
        const std::wstring target = credential_target(name);
        PCREDENTIALW credential = nullptr;
        if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
            const DWORD error = GetLastError();
            if (error == ERROR_NOT_FOUND)
                return std::string();
            return fail(system_error_text(error));
        }
        std::string value(reinterpret_cast<const char*>(credential->CredentialBlob),
                          credential->CredentialBlobSize);
        SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
        CredFree(credential);
        return value;
    }

    Result<void> write_secret(std::string_view name, std::string_view value) override {
        if (name.empty())
            return fail(kUnnamed);
        const std::wstring target = credential_target(name);
        if (value.empty()) {
            if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0) &&
                GetLastError() != ERROR_NOT_FOUND) {
                return fail(last_error_text());
            }
            return {};
        }
        std::wstring user = L"Corvane";
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = const_cast<wchar_t*>(target.c_str());
        credential.UserName = user.data();
        credential.CredentialBlobSize = static_cast<DWORD>(value.size());
        credential.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(value.data()));
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        if (!CredWriteW(&credential, 0))
            return fail(last_error_text());
        return {};
    }

  private:
    static constexpr const char* kUnnamed = "a secret needs a name";
};

}  // namespace

std::unique_ptr<Clipboard> make_clipboard() {
    return std::make_unique<ClipTool>();
}

std::unique_ptr<UrlOpener> make_url_opener() {
    return std::make_unique<ShellUrlOpener>();
}

std::unique_ptr<SecretStore> make_secret_store() {
    return std::make_unique<CredentialManagerStore>();
}

}  // namespace corvane
