// The page's messages over a plain message port (WebView2's): calls answered by id, the shell's
// own commands, events, and everything that is not the app's own page dropped. Also the origin's
// address rules, the links the page may open outside, and the zoom steps.
#include "core/desktop/page_bridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/desktop/external_links.h"
#include "core/desktop/page_zoom.h"
#include "core/desktop/web_origin.h"
#include "fake_platform.h"

namespace corvane {
namespace {

using nlohmann::json;
using namespace testing_support;

// Hands a PageBridge messages as a page would and checks what comes out through the shell's
// callbacks. Replies go through on_window_thread into a queue and reach `posted` only when
// run_queue runs, while events are posted at once. The fixture records each callback in a plain
// member, so a test receives messages, runs the queue and then compares those members. The last
// three tests need no bridge: they check the address, link and zoom functions directly.
constexpr const char* kPage = "http://corvane.localhost/index.html";

// `connection` is inherited, and bases are built before members, so it exists by the time the
// dispatcher takes it.
class PageBridgeTest : public testing::Test, protected FakeEngineWorld {
  protected:
    PageBridgeTest() { connection.open(); }

    PageBridgeShell shell() {
        PageBridgeShell s;
        // Parsing here lets tests compare replies as JSON values, whatever the order of keys; text
        // that is not JSON throws and fails the test.
        s.post = [this](const std::string& message) { posted.push_back(json::parse(message)); };
        // The window's queue: run when the test says so, as a window thread would later.
        s.on_window_thread = [this](std::function<void()> work) {
            queued.push_back(std::move(work));
        };
        s.show_window = [this] { ++windows_asked; };
        s.connect_pending = [this](bool pending) { pending_said.push_back(pending); };
        s.listening = [this](const std::string& event) { listening.push_back(event); };
        return s;
    }
    void run_queue() {
        while (!queued.empty()) {
            std::vector<std::function<void()>> now;
            // Swapped out first, because running work may queue more and grow the vector being
            // walked. The outer loop goes on until nothing new was added.
            now.swap(queued);
            for (auto& work : now) work();
        }
    }

    AppState app_state;
    FakeClipboard clipboard;
    FakeUrlOpener opener;
    FakeSecretStore secrets;
    CommandDispatcher dispatcher{
        {connection, app_state, clipboard, opener, secrets, "https://t.me/corvane_contact"}};
    std::vector<json> posted;
    std::vector<std::function<void()>> queued;
    int windows_asked = 0;
    std::vector<bool> pending_said;
    std::vector<std::string> listening;
    // Declared last, so the dispatcher and the members its callbacks write to are built before it
    // and destroyed after it.
    PageBridge bridge{dispatcher, shell()};
};

TEST_F(PageBridgeTest, CallsAreAnsweredByTheirIdOnTheWindowThread) {
    bridge.receive(kPage,
                   R"({"type":"invoke","id":41,"command":"get_connection_status","args":{}})");
    bridge.receive(
        kPage, R"({"type":"invoke","id":42,"command":"copy_to_clipboard","args":{"text":"Ключ"}})");
    bridge.receive(kPage, R"({"type":"invoke","id":43,"command":"no_such"})");
    // The number 1 is not taken for true: the argument has to be a JSON boolean.
    bridge.receive(
        kPage,
        R"({"type":"invoke","id":44,"command":"set_minimize_on_close","args":{"enabled":1}})");
    bridge.receive(kPage,
                   R"({"type":"invoke","id":45,"command":"get_connection_status","args":[1]})");
    // Has to come before run_queue: it shows that receive itself posts nothing, not even for calls
    // that fail.
    EXPECT_TRUE(posted.empty()) << "answers wait for the window's thread";
    run_queue();
    ASSERT_EQ(posted.size(), 5u);
    EXPECT_EQ(posted[0], json::parse(R"({"type":"reply","id":41,"ok":true,"value":false})"));
    EXPECT_EQ(posted[1], json::parse(R"({"type":"reply","id":42,"ok":true,"value":null})"));
    EXPECT_EQ(clipboard.copied, std::vector<std::string>{"Ключ"});
    EXPECT_EQ(posted[2]["ok"], false);
    EXPECT_EQ(posted[2]["error"], "unknown command no_such");
    EXPECT_EQ(posted[3]["error"],
              "invalid args for command set_minimize_on_close: key enabled must be a boolean");
    EXPECT_EQ(posted[4]["error"],
              "invalid args for command get_connection_status: arguments must be a JSON object");
}

TEST_F(PageBridgeTest, TheShellsOwnCommandsAndListeningReachTheShell) {
    bridge.receive(kPage, R"({"type":"invoke","id":1,"command":"show_window"})");
    bridge.receive(
        kPage,
        R"({"type":"invoke","id":2,"command":"set_connect_pending","args":{"pending":true}})");
    // A wrong argument type is answered with an error and never reaches connect_pending, so
    // `pending_said` holds the single true from call 2.
    bridge.receive(
        kPage,
        R"({"type":"invoke","id":3,"command":"set_connect_pending","args":{"pending":"no"}})");
    bridge.receive(kPage, R"({"type":"listening","event":"tray-connect"})");
    // Listening messages get no reply, whether accepted or dropped for a non-string event: five
    // messages, three replies.
    bridge.receive(kPage, R"({"type":"listening","event":7})");
    run_queue();
    EXPECT_EQ(windows_asked, 1);
    EXPECT_EQ(pending_said, std::vector<bool>{true});
    EXPECT_EQ(listening, std::vector<std::string>{"tray-connect"});
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[0], json::parse(R"({"type":"reply","id":1,"ok":true,"value":null})"));
    EXPECT_EQ(posted[1], json::parse(R"({"type":"reply","id":2,"ok":true,"value":null})"));
    EXPECT_EQ(posted[2]["ok"], false);
}

// The first loop sends well-formed messages from wrong addresses, the second sends bad messages
// from the right one, so each group can be dropped for one reason only.
TEST_F(PageBridgeTest, ForeignSourcesAndMalformedMessagesGetNoAnswer) {
    for (const char* source : {"https://corvane.localhost/", "http://corvane.localhost.evil/",
                               "http://corvane.localhost:81/", "http://user@corvane.localhost/",
                               "corvane://app/", "", "about:blank"}) {
        bridge.receive(source, R"({"type":"invoke","id":1,"command":"show_window"})");
        bridge.receive(source, R"({"type":"listening","event":"tray-connect"})");
    }
    // Without a numeric id there is nothing to address a reply to, so even the string "1" gets
    // silence, unlike an unknown command with a proper id, which gets an error.
    for (const char* message :
         {"", "null", "[]", "\"text\"", R"({"type":"invoke"})",
          R"({"type":"invoke","id":"1","command":"show_window"})", R"({"type":"other","id":1})",
          R"({"id":1,"command":"show_window"})"}) {
        bridge.receive(kPage, message);
    }
    // Without this the checks below would pass even if answers were still waiting in the queue.
    run_queue();
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(windows_asked, 0);
    EXPECT_TRUE(listening.empty());
}

TEST_F(PageBridgeTest, AnswersForAPageThatIsGoneGoNowhereAndEventsHaveTheirShape) {
    bridge.receive(kPage, R"({"type":"invoke","id":9,"command":"get_connection_status"})");
    // Called between the request and the queue's run, the moment when an answer could still be on
    // its way to a page that has gone.
    bridge.page_gone();
    run_queue();
    EXPECT_TRUE(posted.empty());
    // No run_queue follows: events are posted directly. Left out, the payload is sent as null.
    bridge.send_event("tray-connect");
    bridge.send_event("engine-log", {{"lines", json::array()}});
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0], json::parse(R"({"type":"event","event":"tray-connect","payload":null})"));
    EXPECT_EQ(posted[1],
              json::parse(R"({"type":"event","event":"engine-log","payload":{"lines":[]}})"));
}

// The query and fragment are cut off and an empty path becomes "/", but escapes stay as written:
// "/logo%2Epng" is not decoded at this stage. The host is compared with its case, and a port or a
// longer host name is refused.
TEST(WebOrigin, RequestPathsOfTheOriginOnly) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"http://corvane.localhost", "/"},
        {"http://corvane.localhost/", "/"},
        {"http://corvane.localhost/assets/x.js?v=1#top", "/assets/x.js"},
        {"http://corvane.localhost/logo%2Epng", "/logo%2Epng"},
        {"http://corvane.localhost?x", "/"},
        {"http://corvane.localhost.evil/", std::nullopt},
        {"http://corvane.localhost:8080/", std::nullopt},
        {"https://corvane.localhost/", std::nullopt},
        {"http://CORVANE.localhost/", std::nullopt},
        {"corvane://app/index.html", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, path] : cases) {
        EXPECT_EQ(web_app_request_path(url), path) << url;
        // Both functions have to agree: an address belongs to the app exactly when it yields a
        // path.
        EXPECT_EQ(is_web_app_url(url), path.has_value()) << url;
    }
}

TEST(ExternalLinks, MailPhoneAndWebAddressesOnly) {
    for (const char* url :
         {"https://t.me/corvane", "http://example.com", "mailto:a@b.c", "tel:123"})
        EXPECT_TRUE(may_open_externally(url)) << url;
    for (const char* url : {"file:///C:/x", "javascript:alert(1)", "https://", "mailto:",
                            "ftp://x.y", "https:///x", " https://t.me", "data:text/html,x"})
        EXPECT_FALSE(may_open_externally(url)) << url;
}

TEST(PageZoom, StepsPastTheCurrentFactorAndBack) {
    EXPECT_DOUBLE_EQ(next_zoom(1.0, ZoomKey::In), 1.1);
    EXPECT_DOUBLE_EQ(next_zoom(1.0, ZoomKey::Out), 0.9);
    // 1.2 is not a step itself, so each direction goes to the nearest step beyond it: 1.25 above,
    // 1.1 below.
    EXPECT_DOUBLE_EQ(next_zoom(1.2, ZoomKey::In), 1.25);
    EXPECT_DOUBLE_EQ(next_zoom(1.2, ZoomKey::Out), 1.1);
    // At either end of the range, 3.0 and 0.5, a further step leaves the factor where it is.
    EXPECT_DOUBLE_EQ(next_zoom(3.0, ZoomKey::In), 3.0);
    EXPECT_DOUBLE_EQ(next_zoom(0.5, ZoomKey::Out), 0.5);
    EXPECT_DOUBLE_EQ(next_zoom(2.5, ZoomKey::Reset), 1.0);
    EXPECT_DOUBLE_EQ(next_zoom(1.75, ZoomKey::None), 1.75);
}

}  // namespace
}  // namespace corvane
