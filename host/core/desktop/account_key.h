#pragma once
// Where the account key is kept: the protected store first; when that is missing or refuses (no
// Secret Service, a keyring the user declined to create), an owner-only file in the configuration
// folder. The key is never lost because one of them is unavailable, and never kept readable by
// others.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/platform.h"

namespace corvane {

// The name under which the account key sits in the protected storage.
inline constexpr const char* kAccountKeySecret = "account-key";
// The fallback file in the configuration folder.
inline constexpr const char* kAccountKeyFile = "account-key";

// Each is followed by the system's text.
inline constexpr const char* kKeyNotStored =
    "Не удалось сохранить ключ ни в защищённом хранилище, ни в папке настроек: ";
inline constexpr const char* kKeyNotRead = "Не удалось прочитать сохранённый ключ: ";
inline constexpr const char* kKeyNotDeleted = "Не удалось удалить сохранённый ключ: ";

class AccountKeyStore {
  public:
    AccountKeyStore(SecretStore& secrets, std::function<Result<fs::path>()> config_dir);

    // The stored key, or an empty text when the user is signed out. Fails when a key may be
    // stored but can't be read (the protected store refuses and no file holds it): the user is
    // then not to be shown as signed out.
    Result<std::string> read();
    // Stores the key; an empty key signs out and clears both places.
    Result<void> write(std::string_view key);

  private:
    Result<std::string> read_file();
    Result<void> write_file(std::string_view key);
    Result<void> remove_file();

    SecretStore& secrets_;
    std::function<Result<fs::path>()> config_dir_;
};

}  // namespace corvane
