/*
 * Builds the page view asynchronously, answers the page's requests from the packed table, and
 * turns engine events into calls on the hooks. The public methods are thin: the work and the
 * shared data sit in a State object, which the engine's handlers reach through weak pointers
 * because they can fire after the view is destroyed. Control runs from the constructor to
 * State::created, which sets up the view, attaches the handlers and starts the navigation; from
 * then on the engine drives everything through them. Calls made before the controller or view
 * exists do nothing, except that a replaced document script is kept for later.
 */
#include "shell_windows/web_page_view.h"

#include <shlwapi.h>

#include <optional>

#include "core/desktop/external_links.h"
#include "core/desktop/page_zoom.h"
#include "core/desktop/web_origin.h"
#include "platform/win32/text.h"
#include "shell_windows/com_handler.h"
#include "shell_windows/webview2_loader.h"

namespace corvane {
namespace {

using ControllerDone = ComHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                  IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                  HRESULT, ICoreWebView2Controller*>;
using ResourceRequested = ComHandler<ICoreWebView2WebResourceRequestedEventHandler,
                                     IID_ICoreWebView2WebResourceRequestedEventHandler,
                                     ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using MessageReceived = ComHandler<ICoreWebView2WebMessageReceivedEventHandler,
                                   IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                   ICoreWebView2WebMessageReceivedEventArgs*>;
using NavigationStarting = ComHandler<ICoreWebView2NavigationStartingEventHandler,
                                      IID_ICoreWebView2NavigationStartingEventHandler,
                                      ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested = ComHandler<ICoreWebView2NewWindowRequestedEventHandler,
                                      IID_ICoreWebView2NewWindowRequestedEventHandler,
                                      ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using ProcessFailed =
    ComHandler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
               ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using AcceleratorKey =
    ComHandler<ICoreWebView2AcceleratorKeyPressedEventHandler,
               IID_ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*,
               ICoreWebView2AcceleratorKeyPressedEventArgs*>;
using ScriptAdded = ComHandler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                               IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                               HRESULT, LPCWSTR>;

// Hands a new handler to `add` and drops this side's reference: the engine keeps what it needs.
template <class Handler, class Add>
HRESULT attach(Add add, typename Handler::Function function) {
    // The new handler starts with this side's reference. `add` runs before this returns, so its
    // lambda may capture locals by reference; `function` outlives the call and must own what it
    // captures or hold it weakly.
    auto* handler = new Handler(std::move(function));
    const HRESULT hr = add(handler);
    // Released whether or not `add` succeeded: after a failure nobody else holds the handler, and
    // this frees it.
    handler->Release();
    return hr;
}

// A string the web engine allocated, as UTF-8; freed here.
std::string take_text(LPWSTR text) {
    // Null gives an empty string, so callers can pass an out-parameter that a failed getter never
    // filled.
    if (!text)
        return {};
    std::string utf8 = to_utf8(text);
    CoTaskMemFree(text);
    return utf8;
}

// Maps a key to a zoom step only while Ctrl is down and Alt is up. GetKeyState is negative for a
// key held down, so the first test means Ctrl is not held. Alt is ruled out because AltGr shows up
// as Ctrl plus Alt and is used for typing. Shift is not looked at, so Ctrl with the plus key zooms
// in with or without it.
ZoomKey zoom_key(UINT virtual_key) {
    if (GetKeyState(VK_CONTROL) >= 0 || GetKeyState(VK_MENU) < 0)
        return ZoomKey::None;
    switch (virtual_key) {
        case VK_OEM_PLUS:
        case VK_ADD:
            return ZoomKey::In;
        case VK_OEM_MINUS:
        case VK_SUBTRACT:
            return ZoomKey::Out;
        case '0':
        case VK_NUMPAD0:
            return ZoomKey::Reset;
        default:
            return ZoomKey::None;
    }
}

}  // namespace

// Held strongly by the WebPageView and only weakly by the handlers. A strong capture would make a
// ring, state to view to handler to state, that keeps all three alive.
struct WebPageView::State : std::enable_shared_from_this<State> {
    HWND parent = nullptr;
    // Kept past construction because serve() needs it to make each response.
    ComRef<ICoreWebView2Environment> environment;
    PackedTable table;
    std::string document_script;
    WebPageHooks hooks;
    ComRef<ICoreWebView2Controller> controller;
    ComRef<ICoreWebView2> view;
    // The engine's id for the registered document script; empty until the engine has confirmed the
    // registration, and needed to remove the script again.
    std::optional<std::wstring> script_id;
    // Set once and never cleared: by close(), or when making the controller fails.
    bool closed = false;

    void created(HRESULT hr, ICoreWebView2Controller* made);
    void listen();
    void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
    void add_document_script();
    // Bounds are in the parent's client coordinates, so a client area of 1200 by 800 gives 0, 0,
    // 1200, 800. A call before the controller exists is not lost, since created() fits the view
    // itself.
    void fit() {
        if (!controller)
            return;
        RECT bounds{};
        GetClientRect(parent, &bounds);
        controller->put_Bounds(bounds);
    }
    // Can run twice, as when the browser process has ended and the owner then destroys the view:
    // the second call finds no controller. The flag goes up first, so a callback arriving during
    // Close() already sees the view as closed.
    void close() {
        closed = true;
        if (controller)
            controller->Close();
        view.reset();
        controller.reset();
    }
};

WebPageView::WebPageView(HWND parent, ICoreWebView2Environment* environment, PackedTable table,
                         std::string document_script, WebPageHooks hooks)
    : state_(std::make_shared<State>()) {
    state_->parent = parent;
    state_->environment = ComRef<ICoreWebView2Environment>::share(environment);
    state_->table = table;
    state_->document_script = std::move(document_script);
    state_->hooks = std::move(hooks);
    // Weak, because the controller may be finished after the owner has dropped this view.
    const std::weak_ptr<State> weak = state_;
    const HRESULT hr = attach<ControllerDone>(
        [&](auto* handler) { return environment->CreateCoreWebView2Controller(parent, handler); },
        [weak](HRESULT result, ICoreWebView2Controller* made) {
            // A view closed before it was made takes its controller down with it.
            if (const std::shared_ptr<State> state = weak.lock()) {
                state->created(result, made);
            } else if (made) {
                made->Close();
            }
            return S_OK;
        });
    // A start that fails outright brings no callback, so the failure is reported here. The hook
    // then runs inside the constructor, before the caller has the new object.
    if (FAILED(hr)) {
        state_->closed = true;
        state_->hooks.created(false, hresult_text(hr));
    }
}

WebPageView::~WebPageView() {
    state_->close();
}

// The text must be valid JSON, as the engine parses it. The call's result is not looked at, so a
// message that could not be sent is not reported.
void WebPageView::post(const std::string& message_json) {
    if (state_->view && !state_->closed)
        state_->view->PostWebMessageAsJson(to_wide(message_json).c_str());
}

void WebPageView::fit() {
    state_->fit();
}

// Nothing is remembered from a call before the controller exists; created() starts the view
// visible.
void WebPageView::set_visible(bool visible) {
    if (state_->controller)
        state_->controller->put_IsVisible(visible ? TRUE : FALSE);
}

void WebPageView::focus() {
    if (state_->controller)
        state_->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

// Before the view exists, storing the text is enough: created() registers whatever is stored by
// then. The document already loaded is not touched.
void WebPageView::replace_document_script(std::string script) {
    state_->document_script = std::move(script);
    if (!state_->view)
        return;
    // Registered scripts add up instead of replacing each other, so the old one is taken out by
    // its id, which is of no use afterwards.
    if (state_->script_id) {
        state_->view->RemoveScriptToExecuteOnDocumentCreated(state_->script_id->c_str());
        state_->script_id.reset();
    }
    state_->add_document_script();
}

void WebPageView::State::add_document_script() {
    const std::weak_ptr<State> weak = weak_from_this();
    (void)attach<ScriptAdded>(
        [&](auto* handler) {
            return view->AddScriptToExecuteOnDocumentCreated(to_wide(document_script).c_str(),
                                                             handler);
        },
        [weak](HRESULT hr, LPCWSTR id) {
            // The id is lent for the length of the callback, so it is copied. The null check
            // matters because a wstring cannot be built from a null pointer.
            if (const std::shared_ptr<State> state = weak.lock(); state && SUCCEEDED(hr) && id)
                state->script_id = std::wstring(id);
            return S_OK;
        });
}

// Second half of construction, run when the engine has finished or failed. Unless the view was
// closed meanwhile, each path ends in exactly one call of hooks.created.
void WebPageView::State::created(HRESULT hr, ICoreWebView2Controller* made) {
    if (closed) {
        if (made)
            made->Close();
        return;
    }
    if (FAILED(hr) || !made) {
        closed = true;
        hooks.created(false, hresult_text(FAILED(hr) ? hr : E_FAIL));
        return;
    }
    // The callback only lends the controller; the state needs its own reference to keep it after
    // returning.
    controller = ComRef<ICoreWebView2Controller>::share(made);
    if (FAILED(controller->get_CoreWebView2(view.put())) || !view) {
        // Closed before the hook runs, so the owner is told of the failure when nothing of the
        // engine is left here.
        close();
        hooks.created(false, "the web view has no page");
        return;
    }

    ComRef<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view->get_Settings(settings.put())) && settings) {
#ifdef CORVANE_DEVELOPER_TOOLS
        const BOOL developer = TRUE;
#else
        const BOOL developer = FALSE;
#endif
        settings->put_AreDevToolsEnabled(developer);
        settings->put_AreDefaultContextMenusEnabled(developer);
        settings->put_IsStatusBarEnabled(FALSE);
        // Zoom comes from the program's own keys, in its steps; the engine's (Ctrl + wheel, its
        // keys, a pinch) is off.
        settings->put_IsZoomControlEnabled(FALSE);
        settings->put_IsWebMessageEnabled(TRUE);
    }
    // The handlers must be in place before Navigate: the entry page itself lies under the app's
    // origin and is answered by serve().
    listen();
    add_document_script();
    fit();
    controller->put_IsVisible(TRUE);
    view->Navigate(to_wide(kWebAppEntryUrl).c_str());
    // Navigate only starts the load, so true means the view exists and takes calls, not that the
    // page has finished loading.
    hooks.created(true, {});
}

// Attaches the handlers for the life of the view. They share one token, overwritten by each
// registration, because none is removed singly. Those that need the state lock it for the whole
// call, so it survives a hook that destroys the WebPageView.
void WebPageView::State::listen() {
    const std::weak_ptr<State> weak = weak_from_this();
    EventRegistrationToken token{};
    // The engine raises WebResourceRequested only for addresses matching a filter; this one covers
    // each path under the origin and every kind of resource.
    view->AddWebResourceRequestedFilter((to_wide(kWebAppOrigin) + L"/*").c_str(),
                                        COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    (void)attach<ResourceRequested>(
        [&](auto* handler) { return view->add_WebResourceRequested(handler, &token); },
        [weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            if (const std::shared_ptr<State> state = weak.lock())
                state->serve(args);
            return S_OK;
        });
    (void)attach<MessageReceived>(
        [&](auto* handler) { return view->add_WebMessageReceived(handler, &token); },
        [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            const std::shared_ptr<State> state = weak.lock();
            if (!state)
                return S_OK;
            LPWSTR source = nullptr;
            LPWSTR message = nullptr;
            // The first getter may have succeeded before the second failed, so both strings go
            // through take_text to be freed.
            if (FAILED(args->get_Source(&source)) || FAILED(args->get_WebMessageAsJson(&message))) {
                take_text(source);
                take_text(message);
                return S_OK;
            }
            const std::string from = take_text(source);
            const std::string text = take_text(message);
            state->hooks.message(from, text);
            return S_OK;
        });
    // The host's answers are for the app's own pages only: no document may leave the origin. A
    // link the user follows out goes to the default browser instead.
    (void)attach<NavigationStarting>(
        [&](auto* handler) { return view->add_NavigationStarting(handler, &token); },
        [weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR uri = nullptr;
            if (FAILED(args->get_Uri(&uri)))
                return S_OK;
            const std::string url = take_text(uri);
            if (is_web_app_url(url))
                return S_OK;
            // Cancelling does not depend on the state: the navigation is stopped even when the
            // view's owner is gone, and only the handing on to the hook is skipped.
            args->put_Cancel(TRUE);
            if (const std::shared_ptr<State> state = weak.lock();
                state && may_open_externally(url)) {
                state->hooks.open_externally(url);
            }
            return S_OK;
        });
    // A frame of the page may not load another origin either; it is no click of the user's, so
    // nothing opens outside.
    (void)attach<NavigationStarting>(
        [&](auto* handler) { return view->add_FrameNavigationStarting(handler, &token); },
        [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR uri = nullptr;
            if (SUCCEEDED(args->get_Uri(&uri)) && !is_web_app_url(take_text(uri)))
                args->put_Cancel(TRUE);
            return S_OK;
        });
    // New windows are never made: allowed links go to the system, the rest are dropped.
    (void)attach<NewWindowRequested>(
        [&](auto* handler) { return view->add_NewWindowRequested(handler, &token); },
        [weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            // Marked as handled before anything can fail, since the engine would otherwise open a
            // window of its own.
            args->put_Handled(TRUE);
            LPWSTR uri = nullptr;
            if (FAILED(args->get_Uri(&uri)))
                return S_OK;
            const std::string url = take_text(uri);
            if (const std::shared_ptr<State> state = weak.lock();
                state && may_open_externally(url)) {
                state->hooks.open_externally(url);
            }
            return S_OK;
        });
    (void)attach<ProcessFailed>(
        [&](auto* handler) { return view->add_ProcessFailed(handler, &token); },
        [weak](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            if (FAILED(args->get_ProcessFailedKind(&kind)))
                return S_OK;
            if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
                // The closed check keeps an exit that follows our own close() from being reported.
                // Closing comes before the hook so that the owner can replace the view from inside
                // it.
                if (const std::shared_ptr<State> state = weak.lock(); state && !state->closed) {
                    state->close();
                    state->hooks.browser_gone();
                }
            } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                       kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
                // The page's renderer alone is gone: the page comes back in the same view.
                sender->Reload();
            }
            return S_OK;
        });
    (void)attach<AcceleratorKey>(
        [&](auto* handler) { return controller->add_AcceleratorKeyPressed(handler, &token); },
        [](ICoreWebView2Controller* sender, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
            COREWEBVIEW2_KEY_EVENT_KIND kind{};
            UINT key = 0;
            if (FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&key)))
                return S_OK;
            // Only key-down counts, so releasing the key adds no second step; a key held down
            // keeps stepping as it repeats.
            if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN)
                return S_OK;
            const ZoomKey zoom = zoom_key(key);
            if (zoom == ZoomKey::None)
                return S_OK;
            // 1.0 is full size and stands in if the current factor cannot be read. Marking the key
            // as handled afterwards keeps the page from also acting on it.
            double factor = 1.0;
            sender->get_ZoomFactor(&factor);
            sender->put_ZoomFactor(next_zoom(factor, zoom));
            args->put_Handled(TRUE);
            return S_OK;
        });
}

// Answers one request from the packed table. The engine uses a response only if one is set on
// `args`, so each early return leaves the request to it.
void WebPageView::State::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComRef<ICoreWebView2WebResourceRequest> request;
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&uri)))
        return;
    const std::optional<std::string> path = web_app_request_path(take_text(uri));
    if (!path)
        return;  // not the app's: the engine goes on as it would
    ComRef<ICoreWebView2WebResourceResponse> response;
    const Result<ServedAsset> served = serve_asset(table, *path);
    // Any failed lookup becomes a 404 with no body, so a missing asset is answered here and not
    // sought on the network.
    if (!served.ok()) {
        environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.put());
    } else {
        const std::string& body = served.value().body;
        // The stream copies the bytes, so it stays valid after `served` goes at the end of this
        // block. Its length is a 32-bit count, which limits an asset to less than 4 GiB.
        ComRef<IStream> stream = ComRef<IStream>::adopt(SHCreateMemStream(
            reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
        const std::wstring headers = L"Content-Type: " + to_wide(served.value().content_type);
        environment->CreateWebResourceResponse(stream.get(), 200, L"OK", headers.c_str(),
                                               response.put());
    }
    if (response)
        args->put_Response(response.get());
}

}  // namespace corvane
