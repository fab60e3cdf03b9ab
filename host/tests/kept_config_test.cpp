// The last configuration that brought the engine up: kept per mode and service choice, owner-only
// from the first byte, dated, unused past its age limit, and gone at sign-out; and the commands
// that keep it and connect with it when the configuration service cannot be reached.

#include "core/desktop/kept_config.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/desktop/page_commands.h"
#include "fake_platform.h"

namespace corvane {
namespace {

using nlohmann::json;
using namespace testing_support;

constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;
// 12 March 2026, noon UTC.
constexpr std::int64_t kMarch12 = 1773316800000;

class Kept : public testing::Test, protected FakeEngineWorld {
  protected:
    Kept() { connection.open(); }

    Result<json> call(std::string_view command, const json& args = json::object()) {
        return dispatcher.dispatch(command, args);
    }
    fs::path kept_dir() const { return config_dir() / kKeptFolder; }

    std::int64_t now = kMarch12;
    KeptConfigs kept{[this]() -> Result<fs::path> { return config_dir(); }, [this] { return now; }};
    AppState app_state;
    FakeClipboard clipboard;
    FakeUrlOpener opener;
    FakeSecretStore secrets;
    CommandDispatcher dispatcher{[this] {
        CommandContext context{connection, app_state, clipboard, opener, secrets, "https://t.me/x"};
        context.kept = &kept;
        return context;
    }()};
};

TEST_F(Kept, OnePerModeAndServiceChoiceWhateverTheOrderPicked) {
    ASSERT_TRUE(kept.keep({"combined", {"youtube", "telegram"}}, R"({"n":1})").ok());
    ASSERT_TRUE(kept.keep({"full", {"youtube", "telegram"}}, R"({"n":2})").ok());
    ASSERT_TRUE(kept.keep({"combined", {"discord"}}, R"({"n":3})").ok());
    EXPECT_EQ(kept.find({"combined", {"telegram", "youtube"}})->config_json, R"({"n":1})");
    EXPECT_EQ(kept.find({"full", {"youtube", "telegram"}})->config_json, R"({"n":2})");
    EXPECT_EQ(kept.find({"combined", {"discord"}})->kept_at_ms, kMarch12);
    EXPECT_FALSE(kept.find({"combined", {}}));
    EXPECT_FALSE(kept.find({"combined", {"youtube"}}));
    // A later connect replaces what was kept for its choice.
    now += kDayMs;
    ASSERT_TRUE(kept.keep({"combined", {"discord"}}, R"({"n":4})").ok());
    EXPECT_EQ(kept.find({"combined", {"discord"}})->config_json, R"({"n":4})");
    EXPECT_EQ(kept.find({"combined", {"discord"}})->kept_at_ms, kMarch12 + kDayMs);
    // Nothing the page sends names a file: a service id with a path in it is only hashed.
    ASSERT_TRUE(kept.keep({"combined", {"../../escape"}}, "{}").ok());
    for (const auto& entry : fs::directory_iterator(kept_dir()))
        EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
    EXPECT_FALSE(fs::exists(config_dir().parent_path().parent_path() / "escape"));
}

TEST_F(Kept, ThirtyDaysOldIsStillUsedADayMoreIsNot) {
    ASSERT_TRUE(kept.keep({"full", {}}, "{}").ok());
    now = kMarch12 + 30 * kDayMs;
    EXPECT_TRUE(kept.find({"full", {}}));
    now += 1;
    EXPECT_FALSE(kept.find({"full", {}}));
    // A clock set back before the keeping cannot vouch for it either.
    now = kMarch12 - 1;
    EXPECT_FALSE(kept.find({"full", {}}));
}

TEST_F(Kept, ABrokenFileIsNoKeptConfiguration) {
    ASSERT_TRUE(kept.keep({"full", {}}, "{}").ok());
    for (const auto& entry : fs::directory_iterator(kept_dir()))
        write_file(entry.path(), "{not json");
    EXPECT_FALSE(kept.find({"full", {}}));
}

#ifndef _WIN32
TEST_F(Kept, TheFilesAreTheOwnersAloneFromTheirFirstByte) {
    // Even with a umask that would let everyone read.
    const mode_t old_mask = umask(0);
    const Result<void> written = kept.keep({"combined", {"telegram"}}, R"({"secret":"x"})");
    umask(old_mask);
    ASSERT_TRUE(written.ok()) << written.error();
    struct stat info {};
    ASSERT_EQ(stat(kept_dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (const auto& entry : fs::directory_iterator(kept_dir())) {
        ASSERT_EQ(stat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
    }
}
#endif

TEST_F(Kept, AConnectThatReachedConnectedIsKeptAFailedOneIsNot) {
    EXPECT_EQ(call("start_connection", {{"configJson", R"({"ok":1})"},
                                        {"mode", "combined"},
                                        {"services", {"telegram", "youtube"}}})
                  .value(),
              json("Connected"));
    EXPECT_EQ(kept.find({"combined", {"youtube", "telegram"}})->config_json, R"({"ok":1})");
    EXPECT_EQ(kept.last_kept(), (ConnectChoice{"combined", {"telegram", "youtube"}}));
    launcher.exit_code = 1;
    EXPECT_FALSE(call("start_connection", {{"configJson", R"({"bad":1})"}, {"mode", "full"}}).ok());
    EXPECT_FALSE(kept.find({"full", {}}));
    // A page that sends no choice keeps nothing.
    launcher.exit_code = 0;
    ASSERT_TRUE(call("start_connection", {{"configJson", "{}"}}).ok());
    EXPECT_EQ(std::distance(fs::directory_iterator(kept_dir()), fs::directory_iterator()), 1);
    EXPECT_EQ(call("start_connection", {{"configJson", "{}"}, {"mode", 1}}).error(),
              "invalid args for command start_connection: key mode must be a string");
    EXPECT_EQ(call("start_connection", {{"configJson", "{}"}, {"mode", "full"}, {"services", {1}}})
                  .error(),
              "invalid args for command start_connection: key services must be a list of strings");
}

TEST_F(Kept, TheServiceOutOfReachConnectsWithTheKeptOneAndSaysFromWhen) {
    ASSERT_TRUE(
        call("start_connection",
             {{"configJson", R"({"kept":1})"}, {"mode", "combined"}, {"services", {"telegram"}}})
            .ok());
    ASSERT_TRUE(call("stop_connection").ok());
    write_file(config_dir() / "singbox.json", "");
    now = kMarch12 + 3 * kDayMs;
    const json choice{{"mode", "combined"}, {"services", {"telegram"}}};
    json args = choice;
    args["failure"] = "Failed to fetch";
    EXPECT_EQ(call("start_kept_connection", args).value(),
              json("Сервер Corvane недоступен — подключено с сохранённой конфигурацией от " +
                   local_day_month(kMarch12)));
    EXPECT_EQ(read_file(config_dir() / "singbox.json"), R"({"kept":1})");
    EXPECT_EQ(connection.state().phase, ConnectionPhase::Connected);
    ASSERT_TRUE(call("stop_connection").ok());

    // The kept one fails too: both failures are told.
    launcher.exit_code = 1;
    EXPECT_EQ(call("start_kept_connection", args).error(),
              "Failed to fetch. Сохранённая конфигурация тоже не подошла: Нужны права "
              "администратора для VPN. Подтвердите запрос UAC.");
    launcher.exit_code = 0;

    // Another choice has none kept: the fetch's failure alone, as it came.
    json other = args;
    other["services"] = {"discord"};
    EXPECT_EQ(call("start_kept_connection", other).error(), "Failed to fetch");
    // Past the age limit it is not used.
    now = kMarch12 + 31 * kDayMs;
    EXPECT_EQ(call("start_kept_connection", args).error(), "Failed to fetch");
    EXPECT_EQ(call("start_kept_connection", {{"failure", "x"}}).error(),
              "invalid args for command start_kept_connection: missing key mode");
    EXPECT_EQ(call("start_kept_connection", choice).error(),
              "invalid args for command start_kept_connection: missing key failure");
}

TEST_F(Kept, TheKeptOneAsksForTheSameBlockAsAFetchedOne) {
    ASSERT_TRUE(kept.keep({"full", {}}, R"({"kept":1})").ok());
    // The program's own engine keeps no block: the kept start is refused as a fetched one is,
    // rather than connecting without the block the user asked for.
    json args{{"mode", "full"}, {"failure", "Failed to fetch"}, {"block", true}};
    EXPECT_EQ(call("start_kept_connection", args).error(), kBlockNeedsService);
    EXPECT_EQ(connection.state().phase, ConnectionPhase::Disconnected);
    args["block"] = false;
    EXPECT_TRUE(call("start_kept_connection", args).ok());
    EXPECT_EQ(connection.state().phase, ConnectionPhase::Connected);
    args["allowLan"] = "no";
    EXPECT_EQ(call("start_kept_connection", args).error(),
              "invalid args for command start_kept_connection: key allowLan must be a boolean");
}

TEST_F(Kept, SignOutDeletesEveryKeptConfiguration) {
    ASSERT_TRUE(kept.keep({"combined", {"telegram"}}, "{}").ok());
    ASSERT_TRUE(kept.keep({"full", {}}, "{}").ok());
    ASSERT_TRUE(call("set_account_key", {{"key", "1234 5678 9012 3456"}}).ok());
    EXPECT_TRUE(kept.find({"full", {}}));
    ASSERT_TRUE(call("set_account_key", {{"key", ""}}).ok());
    EXPECT_FALSE(fs::exists(kept_dir()));
    EXPECT_FALSE(kept.find({"full", {}}));
    EXPECT_FALSE(kept.last_kept());
    json args{{"mode", "full"}, {"services", json::array()}, {"failure", "timed out"}};
    EXPECT_EQ(call("start_kept_connection", args).error(), "timed out");
}

}  // namespace
}  // namespace corvane
