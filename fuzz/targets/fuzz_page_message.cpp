// The page's messages over a message port (the Windows program's bridge): any source and any
// text. A document of another origin gets nothing at all; the app's own page gets at most one
// answer per message, a reply naming the message's own id, and nothing else.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/desktop/page_bridge.h"
#include "fake_platform.h"

namespace {

using nlohmann::json;
using namespace corvane;
using namespace corvane::testing_support;

void require(bool holds) {
    if (!holds)
        std::abort();
}

constexpr const char* kSources[] = {
    "http://corvane.localhost/index.html", "http://corvane.localhost",
    "http://corvane.localhost.evil/",      "https://corvane.localhost/",
    "http://corvane.localhost:1/",         "corvane://app/",
};
constexpr std::size_t kOwnSources = 2;

struct World : FakeEngineWorld {
    World() { connection.open(); }

    AppState app_state;
    FakeClipboard clipboard;
    FakeUrlOpener opener;
    FakeSecretStore secrets;
    CommandDispatcher dispatcher{
        {connection, app_state, clipboard, opener, secrets, "https://t.me/x"}};
    std::vector<std::string> posted;
    std::vector<std::function<void()>> queued;
    int shell_calls = 0;
    PageBridge bridge{dispatcher, [this] {
                          PageBridgeShell shell;
                          shell.post = [this](const std::string& m) { posted.push_back(m); };
                          shell.on_window_thread = [this](std::function<void()> work) {
                              queued.push_back(std::move(work));
                          };
                          shell.show_window = [this] { ++shell_calls; };
                          shell.connect_pending = [this](bool) { ++shell_calls; };
                          shell.listening = [this](const std::string&) { ++shell_calls; };
                          return shell;
                      }()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    if (size == 0)
        return 0;
    const std::size_t source = data[0] % std::size(kSources);
    const std::string message(reinterpret_cast<const char*>(data + 1), size - 1);
    const json sent = json::parse(message, nullptr, false);
    // Starts and stops answer later, from the connection's worker: the dispatcher's own target
    // covers them; here every answer comes on this thread.
    if (sent.is_object() && sent.contains("command") &&
        (sent["command"] == "start_connection" || sent["command"] == "stop_connection")) {
        return 0;
    }
    world.posted.clear();
    world.shell_calls = 0;
    world.bridge.receive(kSources[source], message);
    // The window's queue, run as the window thread would.
    while (!world.queued.empty()) {
        std::vector<std::function<void()>> now;
        now.swap(world.queued);
        for (auto& work : now) work();
    }
    if (source >= kOwnSources) {
        require(world.posted.empty() && world.shell_calls == 0);
        return 0;
    }
    require(world.posted.size() <= 1);
    if (world.posted.empty())
        return 0;
    const json reply = json::parse(world.posted[0]);
    require(sent.is_object() && sent.value("type", "") == "invoke");
    require(reply.value("type", "") == "reply" && reply["id"] == sent["id"]);
    require(reply["ok"].is_boolean() &&
            (reply["ok"] ? reply.contains("value") : reply["error"].is_string()));
    return 0;
}
