#pragma once
// The page in the main window: one WebView2 controller and its web view, serving the packed front
// end under the app's origin, carrying the page's messages, and keeping the page at home (no
// navigation away, no new windows). Closing it ends the web engine's browser processes; the
// program makes a new one when the window is wanted again.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/desktop/packed_assets.h"

struct ICoreWebView2Environment;

namespace corvane {

struct WebPageHooks {
    // A message the page posted, with the address of the document that posted it.
    std::function<void(std::string_view source, std::string_view message_json)> message;
    // An address the page asked to open outside (a link to a web or mail address).
    std::function<void(const std::string& url)> open_externally;
    // The page has started, or could not: the web view is ready for messages (true), or making
    // it failed (false, with the engine's code as text).
    std::function<void(bool ready, const std::string& why)> created;
    // The web engine's browser process ended: this view is dead and must be replaced.
    std::function<void()> browser_gone;
};

class WebPageView final {
  public:
    // Starts making the view inside `parent` at once; `hooks.created` tells when it is ready.
    // `document_script` runs first in every document (the first screen's data in it).
    WebPageView(HWND parent, ICoreWebView2Environment* environment, PackedTable table,
                std::string document_script, WebPageHooks hooks);
    ~WebPageView();
    WebPageView(const WebPageView&) = delete;
    WebPageView& operator=(const WebPageView&) = delete;

    // Sends one message (JSON text) to the page; nothing before the view is ready.
    void post(const std::string& message_json);
    // Fits the view to the parent's client area.
    void fit();
    void set_visible(bool visible);
    // Focus into the page, as a click would.
    void focus();
    // The script for documents from now on (a reload gets no first screen of the start).
    void replace_document_script(std::string script);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvane
