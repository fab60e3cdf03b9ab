// The account key's two places: the protected store first, an owner-only file when the store is
// missing or refuses. Over a stand-in store; the real one is in keyring_fallback_test.cpp.

#include "core/desktop/account_key.h"

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "test_support.h"

namespace corvane {
namespace {

using testing_support::FakeSecretStore;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr const char* kKey = "1234 5678 9012 3456";
// A refusal as the secret service words it; the tests below expect it unchanged inside the errors.
constexpr const char* kRefused =
    "Object does not exist at path “/org/freedesktop/secrets/collection/login”";

// The key store over a fake secret store and a folder made only when it is asked for. Either place
// can be made to fail alone, or both together.
class AccountKey : public testing::Test {
  protected:
    fs::path key_file() const { return dir / "account-key"; }

    // The order matters: dir is built from temp, and dir_result from dir.
    TempDir temp;
    fs::path dir = temp.path() / "config";
    Result<fs::path> dir_result = dir;
    FakeSecretStore secrets;
    // The folder is asked for through a call, so a test can change dir_result after the store is
    // built.
    AccountKeyStore store{secrets, [this]() -> Result<fs::path> {
                              if (dir_result.ok())
                                  fs::create_directories(dir);
                              return dir_result;
                          }};
};

// A write that the store accepts also removes the older file, so an outdated key cannot come back
// from it later.
TEST_F(AccountKey, AWorkingStoreHoldsTheKeyAndNoFileDoes) {
    write_file(key_file(), "an older key kept while the store refused");
    ASSERT_TRUE(store.write(kKey).ok());
    EXPECT_EQ(secrets.stored.at("account-key"), kKey);
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_EQ(store.read().value(), kKey);
}

TEST_F(AccountKey, AStoreThatRefusesLeavesTheKeyInAnOwnerOnlyFile) {
    // Only storing is refused here; clearing still works, which is why the sign-out below
    // succeeds.
    secrets.store_failure = kRefused;
    ASSERT_TRUE(store.write(kKey).ok());
    EXPECT_EQ(read_file(key_file()), kKey);
#ifndef _WIN32
    EXPECT_EQ(fs::status(key_file()).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(store.read().value(), kKey);

    ASSERT_TRUE(store.write("").ok());  // sign-out
    EXPECT_FALSE(fs::exists(key_file()));
    // An empty key stands for signed out and is a successful read, not an error.
    EXPECT_EQ(store.read().value(), "");
}

TEST_F(AccountKey, TheStoreWinsOverAFileLeftFromEarlier) {
    secrets.stored["account-key"] = kKey;
    write_file(key_file(), "0000 0000 0000 0000");
    EXPECT_EQ(store.read().value(), kKey);
}

// Unlike store_failure, failure refuses reads as well, so the key has to come from the file even
// though the store gives an error.
TEST_F(AccountKey, AStoreThatRefusesEverythingStillSignsInFromTheFile) {
    secrets.failure = kRefused;
    ASSERT_TRUE(store.write(kKey).ok());
    EXPECT_EQ(store.read().value(), kKey);
}

TEST_F(AccountKey, SignOutClearsBothPlaces) {
    secrets.stored["account-key"] = kKey;
    write_file(key_file(), kKey);
    ASSERT_TRUE(store.write("").ok());
    EXPECT_TRUE(secrets.stored.empty());
    EXPECT_FALSE(fs::exists(key_file()));
}

// Both reasons must reach the user: the store's text first, then the folder's, joined by "; ".
TEST_F(AccountKey, AKeyThatCanBeStoredNowhereSaysSoWithTheSystemsTexts) {
    secrets.failure = kRefused;
    dir_result = Error{"Permission denied"};
    const Result<void> written = store.write(kKey);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(),
              std::string("Не удалось сохранить ключ ни в защищённом хранилище, ни в папке "
                          "настроек: ") +
                  kRefused + "; Permission denied");
}

// With no file to fall back on, the store's refusal has to surface as an error: an empty key here
// would look like a sign-out.
TEST_F(AccountKey, AKeyThatMayBeStoredButCannotBeReadIsNotASignOut) {
    secrets.failure = "Cannot create an item in a locked collection";
    const Result<std::string> read = store.read();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(
        read.error(),
        "Не удалось прочитать сохранённый ключ: Cannot create an item in a locked collection");
}

// The two places are cleared independently: the file goes although the store refuses, and the call
// still fails because the store may still hold the key.
TEST_F(AccountKey, AFailedSignOutSaysSoAndStillClearsTheFile) {
    write_file(key_file(), kKey);
    secrets.failure = kRefused;
    const Result<void> cleared = store.write("");
    ASSERT_FALSE(cleared.ok());
    EXPECT_EQ(cleared.error(), std::string("Не удалось удалить сохранённый ключ: ") + kRefused);
    EXPECT_FALSE(fs::exists(key_file()));
}

}  // namespace
}  // namespace corvane
