#pragma once
// The page's messages to the host and the host's to the page, as JSON texts, for a web engine
// that carries plain messages (WebView2's postMessage): the page's calls, answered by their id,
// the host's events, and the page's word that it hears an event. Only the app's own top document
// is listened to; the shell hands every message over with the address of the document that sent
// it.
//
//   page → host  {"type":"invoke","id":N,"command":"…","args":{…}}
//                {"type":"listening","event":"…"}
//   host → page  {"type":"reply","id":N,"ok":true,"value":…}
//                {"type":"reply","id":N,"ok":false,"error":"…"}
//                {"type":"event","event":"…","payload":…}

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/desktop/page_commands.h"

namespace corvane {

// What the bridge needs of the shell. Every function is called on the shell's window thread.
struct PageBridgeShell {
    // Sends one message (JSON text) to the page now shown; dropped when there is none.
    std::function<void(const std::string& message)> post;
    // Runs `work` on the window thread soon; callable from any thread.
    std::function<void(std::function<void()> work)> on_window_thread;
    // The page asks for the window (it has something to tell a user whose window is hidden).
    std::function<void()> show_window;
    // The page's own connect is under way (the configuration still downloads), or is over.
    std::function<void(bool pending)> connect_pending;
    // A handler of the page hears `event` from now on.
    std::function<void(const std::string& event)> listening;
};

class PageBridge final {
  public:
    PageBridge(CommandDispatcher& dispatcher, PageBridgeShell shell);

    // A message from the document at `source` (its address). Anything not from the app's own
    // origin, not JSON or of no known shape is dropped without an answer.
    void receive(std::string_view source, std::string_view message_json);
    // Sends a host event to the page. Window thread only.
    void send_event(std::string_view event, const nlohmann::json& payload = nullptr);
    // The page is gone (its web view closed): answers still on their way go nowhere.
    void page_gone() { ++generation_; }

  private:
    void answer(const nlohmann::json& id, const Result<nlohmann::json>& result);

    CommandDispatcher& dispatcher_;
    PageBridgeShell shell_;
    // Counts the pages shown; an answer for an earlier one is dropped.
    unsigned generation_ = 0;
};

// The texts of the three host messages.
std::string page_reply_json(const nlohmann::json& id, const Result<nlohmann::json>& result);
std::string page_event_json(std::string_view event, const nlohmann::json& payload);

}  // namespace corvane
