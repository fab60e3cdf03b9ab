#pragma once
// The desktop's services: the clipboard, the default address handler and the protected secret
// store.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane {

namespace fs = std::filesystem;

// Puts text on the system clipboard through the system's clipboard tool.
class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // The text goes to the tool as UTF-8 bytes, unchanged; an empty text is no write at all.
    // Fails with the system's text when the tool can't be started or fed.
    virtual Result<void> copy_text(std::string_view utf8) = 0;
};

// Opens an address with the system's default handler.
class UrlOpener {
  public:
    virtual ~UrlOpener() = default;
    virtual Result<void> open_url(const std::string& url) = 0;
};

// Per-user protected storage (libsecret on Linux, Credential Manager on Windows) for small
// secrets such as the account key. Failures carry the system's text; nothing falls back to
// storing in the clear.
class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // The stored value, or an empty text when none is stored.
    virtual Result<std::string> read_secret(std::string_view name) = 0;
    // Stores the value; an empty value deletes what is stored.
    virtual Result<void> write_secret(std::string_view name, std::string_view value) = 0;
};

std::unique_ptr<Clipboard> make_clipboard();
std::unique_ptr<UrlOpener> make_url_opener();
std::unique_ptr<SecretStore> make_secret_store();

}  // namespace corvane
