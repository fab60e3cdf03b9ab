// The first-screen data the host writes into the page's host-object script: what each start-up
// case hands over, and that the text placed in the script reads back as the same data whatever
// the key or the error text hold.

#include "core/desktop/first_screen.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace corvane {
namespace {

using nlohmann::json;

const ConnectionState kDisconnected{};
const ConnectionState kConnected{
    ConnectionPhase::Connected, 1765850000000, std::nullopt, 31, true, std::nullopt};

struct Case {
    const char* name;
    FirstScreen first;
    json expected;
};

TEST(FirstScreen, HandsOverTheKeyOrWhyNotAndTheConnection) {
    const std::string refused = "Не удалось прочитать сохранённый ключ: “login” is locked";
    const Case cases[] = {
        {"signed out",
         {Result<std::string>(std::string()), kDisconnected},
         {{"connection", to_json(kDisconnected)}, {"accountKey", ""}}},
        {"signed in, engine running",
         {Result<std::string>(std::string("1234 5678 9012 3456")), kConnected},
         {{"connection", to_json(kConnected)}, {"accountKey", "1234 5678 9012 3456"}}},
        {"key unreadable",
         {Result<std::string>(fail(refused)), kDisconnected},
         {{"connection", to_json(kDisconnected)}, {"accountKeyError", refused}}},
        // Not read in time: the page asks for the key itself, so nothing may pass for "signed out".
        {"key not read yet", {std::nullopt, kConnected}, {{"connection", to_json(kConnected)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_screen_json(c.first), c.expected);
    }
}

TEST(FirstScreen, LiteralIsAsciiAndReadsBackAsTheSameData) {
    const json data{
        {"accountKey", "1234 5678 9012 3456"},
        // Texts that would end a script's string or line early, or need an encoding to survive.
        {"accountKeyError", "ключ \"x\" </script>\n\u2028\u2029 \\ ' ` ${x} 😀"},
        {"connection", to_json(kConnected)},
    };
    const std::string literal = first_screen_literal(data);
    for (const char c : literal) {
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f)
            << "byte " << static_cast<int>(static_cast<unsigned char>(c));
    }
    EXPECT_EQ(json::parse(literal), data);
}

TEST(FirstScreen, BytesThatAreNotUtf8AreReplacedNotRefused) {
    const json data{{"accountKeyError", std::string("bad \xff byte")}};
    EXPECT_EQ(json::parse(first_screen_literal(data))["accountKeyError"], "bad \xEF\xBF\xBD byte");
}

TEST(FirstScreen, FillsThePlaceholderOnceAndRefusesAScriptWithoutOne) {
    const std::string script = std::string("let first = ") + kFirstScreenPlaceholder + ";";
    EXPECT_EQ(with_first_screen(script, {{"accountKey", ""}}).value(),
              R"(let first = {"accountKey":""};)");
    EXPECT_EQ(with_first_screen(script, nullptr).value(), "let first = null;");
    EXPECT_FALSE(with_first_screen("let first = null;", nullptr).ok());
    EXPECT_FALSE(with_first_screen(script + script, nullptr).ok());
}

// The host object's script as shipped must carry the placeholder exactly once.
TEST(FirstScreen, TheShippedBridgeScriptHasThePlaceholder) {
    std::ifstream in(CORVANE_FIXTURES "/../../shell/bridge.js", std::ios::binary);
    ASSERT_TRUE(in);
    const std::string script{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(with_first_screen(script, {{"accountKey", ""}}).ok());
}

}  // namespace
}  // namespace corvane
