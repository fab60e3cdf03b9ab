/*
 * Keeps one key in two places, the secret store and a file in the folder that config_dir_ returns.
 * A read turns to the file when the store fails or is empty; a write does so only when the store
 * refuses. The folder is asked for anew by each file operation, so its failure comes back as that
 * operation's error.
 */
#include "core/desktop/account_key.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace corvane {

AccountKeyStore::AccountKeyStore(SecretStore& secrets, std::function<Result<fs::path>()> config_dir)
    : secrets_(secrets), config_dir_(std::move(config_dir)) {}

Result<std::string> AccountKeyStore::read() {
    const Result<std::string> stored = secrets_.read_secret(kAccountKeySecret);
    if (stored.ok() && !stored.value().empty()) {
        return stored.value();
    }
    // Reached also when the store answers with nothing, since an earlier write may have gone to
    // the file.
    const Result<std::string> from_file = read_file();
    if (from_file.ok() && !from_file.value().empty()) {
        return from_file.value();
    }
    // Signed out only when both places say so.
    if (!stored.ok()) {
        return fail(kKeyNotRead + stored.error());
    }
    if (!from_file.ok()) {
        return fail(kKeyNotRead + from_file.error());
    }
    return std::string();
}

Result<void> AccountKeyStore::write(std::string_view key) {
    if (key.empty()) {
        const Result<void> cleared = secrets_.write_secret(kAccountKeySecret, "");
        // Runs before either result is checked, so a refusing store does not keep the file from
        // being deleted.
        const Result<void> removed = remove_file();
        if (!cleared.ok()) {
            return fail(kKeyNotDeleted + cleared.error());
        }
        if (!removed.ok()) {
            return fail(kKeyNotDeleted + removed.error());
        }
        return {};
    }
    const Result<void> stored = secrets_.write_secret(kAccountKeySecret, key);
    if (stored.ok()) {
        // An older key in the file would only be read were the store to refuse later.
        (void)remove_file();
        return {};
    }
    const Result<void> in_file = write_file(key);
    if (!in_file.ok()) {
        return fail(kKeyNotStored + stored.error() + "; " + in_file.error());
    }
    return {};
}

// No file is no key: an empty text.
Result<std::string> AccountKeyStore::read_file() {
    const Result<fs::path> dir = config_dir_();
    if (!dir.ok()) {
        return fail(dir.error());
    }
    const fs::path path = dir.value() / kAccountKeyFile;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        // A missing file leaves ec clear; a failed lookup sets it and must not pass for signed
        // out.
        if (ec) {
            return fail(ec.message());
        }
        return std::string();
    }
    // Cleared so that an earlier call's error is not reported; EIO stands in when none is set.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    std::string key{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.is_open() || in.bad()) {
        return fail(std::generic_category().message(errno != 0 ? errno : EIO));
    }
    return key;
}

Result<void> AccountKeyStore::write_file(std::string_view key) {
    const Result<fs::path> dir = config_dir_();
    if (!dir.ok()) {
        return fail(dir.error());
    }
    return write_private_file(dir.value() / kAccountKeyFile, key);
}

Result<void> AccountKeyStore::remove_file() {
    const Result<fs::path> dir = config_dir_();
    if (!dir.ok()) {
        return fail(dir.error());
    }
    // Removing an absent file sets no error.
    std::error_code ec;
    fs::remove(dir.value() / kAccountKeyFile, ec);
    if (ec) {
        return fail(ec.message());
    }
    return {};
}

}  // namespace corvane
