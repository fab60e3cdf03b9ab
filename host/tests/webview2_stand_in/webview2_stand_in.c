/* A stand-in WebView2Loader.dll for the Windows program's tests under Wine, where no WebView2
 * runtime runs. It exports the loader's two calls and implements the few interfaces the program
 * uses; a test drives it over two named pipes (CORVANE_WV2_CONTROL=NAME: NAME.commands, read
 * line by line, and NAME.events, written line by line):
 *
 *   commands  request URI | message SOURCE JSON | navigate URI | frame-navigate URI |
 *             new-window URI | fail-browser | fail-renderer | ctrl-key VK
 *   events    ready | controller N | closed N | navigate URI | script HEX | remove-script |
 *             settings devtools=B menus=B status=B zoom=B | posted JSON |
 *             response STATUS HEX(HEADERS) HEX(BODY) | response none |
 *             navigation allowed|cancelled URI | frame-navigation allowed|cancelled URI |
 *             new-window handled=B URI | reload | key handled=B zoom=FACTOR
 *
 * CORVANE_WV2_NO_RUNTIME=1 reports no installed runtime; CORVANE_WV2_ENVIRONMENT_FAILS=1 fails
 * the environment's creation. Every vtable slot is first a function that answers E_NOTIMPL;
 * then the used ones are set. Objects live until the process ends (their counts are not kept). */
#define CINTERFACE
#define COBJMACROS
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <objbase.h>
#include <shlwapi.h>

#include <WebView2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_HANDLERS 8
/* Both messages carry a heap block in lparam. The sender gives it up when it posts, and the
   dispatcher window's side frees it after use. */
#define COMMAND_MESSAGE (WM_APP + 7)
#define CALL_MESSAGE (WM_APP + 8)

/* ---- the shared parts --------------------------------------------------------------------- */

static HRESULT STDMETHODCALLTYPE not_implemented(void) {
    /* Serves slots of many different signatures, so it reads no arguments and leaves output
       parameters untouched; the result alone tells the caller that the call is not available. */
    return E_NOTIMPL;
}

/* Fills a vtable of `bytes` with the E_NOTIMPL function. */
static void fill_not_implemented(void* vtable, size_t bytes) {
    /* The vtables hold nothing but function pointers, so the byte size divided by the pointer size
       is the number of slots: 80 bytes are ten slots in a 64-bit build. */
    void** slots = (void**)vtable;
    for (size_t i = 0; i < bytes / sizeof(void*); ++i) slots[i] = (void*)&not_implemented;
}

/* The count is a constant and keep_release frees nothing, which lets static objects and event
   arguments on the stack be handed out as COM objects. Such arguments are valid only while their
   command runs. */
static ULONG STDMETHODCALLTYPE keep_add_ref(void* self) {
    (void)self;
    return 1;
}

static ULONG STDMETHODCALLTYPE keep_release(void* self) {
    (void)self;
    return 1;
}

/* Answers any interface ID with the same object, so a caller that asks for another interface gets
   S_OK and the vtable this object already has. */
static HRESULT STDMETHODCALLTYPE any_query(void* self, REFIID iid, void** out) {
    (void)iid;
    *out = self;
    return S_OK;
}

/* Has to come after fill_not_implemented, which would overwrite these three slots. The casts go
   through void* because one set of functions serves tables that each expect their own interface
   type. */
#define SET_UNKNOWN(vtable)                          \
    do {                                             \
        (vtable).QueryInterface = (void*)&any_query; \
        (vtable).AddRef = (void*)&keep_add_ref;      \
        (vtable).Release = (void*)&keep_release;     \
    } while (0)

/* Stays invalid when no control name is set or the pipe can't be opened. emit then drops its
   lines, while calls and completions go on working. */
static HANDLE events_pipe = INVALID_HANDLE_VALUE;
/* A message-only window that runs commands and completions on the thread that created it. Once it
   is set, start_once takes the setup as done. */
static HWND dispatcher = NULL;
/* Raised before it is used, so the first controller is number 1, and a closed controller's number
   is not given out again in this process. */
static int controllers_made = 0;

/* The caller frees the result. The length -1 makes the measured size include the terminating zero,
   so a size of 0 means the conversion failed, and the result is then an empty string. */
static char* utf8_of(LPCWSTR text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    char* out = malloc(size > 0 ? size : 1);
    out[0] = 0;
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL);
    return out;
}

/* Callers of COM getters free the returned text with CoTaskMemFree, so it has to come from
   CoTaskMemAlloc and not from malloc. A failed conversion gives an empty string here too. */
static LPWSTR task_wide(const char* utf8) {
    int size = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, NULL, 0);
    LPWSTR out = CoTaskMemAlloc(sizeof(WCHAR) * (size > 0 ? size : 1));
    out[0] = 0;
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out, size);
    return out;
}

/* Writes two digits a byte, high half first: 0x4A becomes "4a". Hex holds no space or newline, so
   any text or binary body fits in one field of an event line. The caller frees the result. */
static char* hex_of(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    char* out = malloc(size * 2 + 1);
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[size * 2] = 0;
    return out;
}

static void emit(const char* first, const char* second) {
    if (events_pipe == INVALID_HANDLE_VALUE)
        return;
    /* Room for both texts, the space between them, the newline and the terminating zero. "closed"
       with "1" needs 6 + 2 + 2 = 10 bytes: nine characters and the zero. */
    size_t size = strlen(first) + (second ? strlen(second) + 1 : 0) + 2;
    char* line = malloc(size);
    snprintf(line, size, second ? "%s %s\n" : "%s\n", first, second);
    DWORD written = 0;
    /* The pipe is opened without overlapped I/O, so this call waits while the pipe's buffer is
       full. A test has to keep reading events, or the program's window thread stands still. */
    WriteFile(events_pipe, line, (DWORD)strlen(line), &written, NULL);
    free(line);
}

static void emit_wide(const char* first, LPCWSTR text) {
    char* utf8 = utf8_of(text);
    emit(first, utf8);
    free(utf8);
}

/* ---- handlers the program registered ------------------------------------------------------ */

typedef struct {
    IUnknown* items[MAX_HANDLERS];
    int count;
} HandlerList;

/* Takes a reference for as long as the handler is listed; forget_handlers gives it back. Handlers
   are called in the order in which they were added. */
static void add_handler(HandlerList* list, void* handler, EventRegistrationToken* token) {
    if (list->count < MAX_HANDLERS) {
        IUnknown_AddRef((IUnknown*)handler);
        list->items[list->count++] = (IUnknown*)handler;
    }
    /* The token is the handler's position counted from 1. Nothing here looks it up again, as the
       slots for removing a handler stay on E_NOTIMPL. */
    if (token)
        token->value = list->count;
}

/* Filled by the ADD_EVENT functions and emptied together when the current controller closes. They
   belong to no single controller, because all controllers hand out the same web_view. */
static HandlerList resource_requested, message_received, navigation_starting,
    frame_navigation_starting, new_window_requested, process_failed, accelerator_key;

/* ---- settings ----------------------------------------------------------------------------- */

typedef struct {
    ICoreWebView2SettingsVtbl* lpVtbl;
    BOOL devtools, menus, status, zoom;
} Settings;

/* This setter and the next three only record the value. The test learns of it at the next
   Navigate, which reports all four together. */
static HRESULT STDMETHODCALLTYPE settings_devtools(Settings* self, BOOL value) {
    self->devtools = value;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE settings_menus(Settings* self, BOOL value) {
    self->menus = value;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE settings_status(Settings* self, BOOL value) {
    self->status = value;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE settings_zoom(Settings* self, BOOL value) {
    self->zoom = value;
    return S_OK;
}
/* Takes the options that no event reports. The slot has to succeed all the same, or the program
   would see E_NOTIMPL from a setting it turns on. */
static HRESULT STDMETHODCALLTYPE settings_accept(Settings* self, BOOL value) {
    (void)self;
    (void)value;
    return S_OK;
}

static ICoreWebView2SettingsVtbl settings_vtable;
/* The four options start on, as they do in the real engine, so a 0 in the settings event shows
   that the program really turned the option off. */
static Settings settings = {&settings_vtable, TRUE, TRUE, TRUE, TRUE};

/* ---- web resource response, request and their event's arguments ----------------------------- */

typedef struct {
    ICoreWebView2WebResourceResponseVtbl* lpVtbl;
    /* Holds a reference of its own, so the program may release its stream once the response is
       made. Null stands for a response without a body. */
    IStream* content;
    int status;
    char* headers;
} Response;

static ICoreWebView2WebResourceResponseVtbl response_vtable;

typedef struct {
    ICoreWebView2WebResourceRequestVtbl* lpVtbl;
    /* Points into the command line that is being run. It is not a copy and ends with that line, so
       the getter below returns fresh text on each call. */
    char* uri;
} Request;

static HRESULT STDMETHODCALLTYPE request_uri(Request* self, LPWSTR* uri) {
    *uri = task_wide(self->uri);
    return S_OK;
}

static ICoreWebView2WebResourceRequestVtbl request_vtable;

typedef struct {
    ICoreWebView2WebResourceRequestedEventArgsVtbl* lpVtbl;
    Request* request;
    /* Null until a handler puts a response; still null after the handlers have run, it is reported
       as "response none". */
    Response* response;
} ResourceArgs;

static HRESULT STDMETHODCALLTYPE resource_args_request(ResourceArgs* self,
                                                       ICoreWebView2WebResourceRequest** out) {
    *out = (ICoreWebView2WebResourceRequest*)self->request;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE resource_args_put_response(ResourceArgs* self,
                                                            ICoreWebView2WebResourceResponse* r) {
    /* The cast back is valid because the responses this DLL gives out are made by
       environment_create_response. If several handlers put one, the last one counts. */
    self->response = (Response*)r;
    return S_OK;
}

static ICoreWebView2WebResourceRequestedEventArgsVtbl resource_args_vtable;

/* ---- web message, navigation, new window and failure arguments ------------------------------ */

typedef struct {
    ICoreWebView2WebMessageReceivedEventArgsVtbl* lpVtbl;
    /* Both texts are pieces of the same command line, cut apart in place by split. */
    char* source;
    char* json;
} MessageArgs;

static HRESULT STDMETHODCALLTYPE message_source(MessageArgs* self, LPWSTR* out) {
    *out = task_wide(self->source);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE message_json(MessageArgs* self, LPWSTR* out) {
    *out = task_wide(self->json);
    return S_OK;
}

static ICoreWebView2WebMessageReceivedEventArgsVtbl message_args_vtable;

typedef struct {
    ICoreWebView2NavigationStartingEventArgsVtbl* lpVtbl;
    char* uri;
    /* FALSE at the start, so a navigation that no handler objects to is reported as allowed. Frame
       navigations use the same type. */
    BOOL cancel;
} NavigationArgs;

static HRESULT STDMETHODCALLTYPE navigation_uri(NavigationArgs* self, LPWSTR* out) {
    *out = task_wide(self->uri);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE navigation_cancel(NavigationArgs* self, BOOL cancel) {
    self->cancel = cancel;
    return S_OK;
}

static ICoreWebView2NavigationStartingEventArgsVtbl navigation_args_vtable;

typedef struct {
    ICoreWebView2NewWindowRequestedEventArgsVtbl* lpVtbl;
    char* uri;
    BOOL handled;
} NewWindowArgs;

static HRESULT STDMETHODCALLTYPE new_window_uri(NewWindowArgs* self, LPWSTR* out) {
    *out = task_wide(self->uri);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE new_window_handled(NewWindowArgs* self, BOOL handled) {
    self->handled = handled;
    return S_OK;
}

static ICoreWebView2NewWindowRequestedEventArgsVtbl new_window_args_vtable;

typedef struct {
    ICoreWebView2ProcessFailedEventArgsVtbl* lpVtbl;
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
} FailedArgs;

static HRESULT STDMETHODCALLTYPE failed_kind(FailedArgs* self,
                                             COREWEBVIEW2_PROCESS_FAILED_KIND* k) {
    *k = self->kind;
    return S_OK;
}

static ICoreWebView2ProcessFailedEventArgsVtbl failed_args_vtable;

typedef struct {
    ICoreWebView2AcceleratorKeyPressedEventArgsVtbl* lpVtbl;
    UINT key;
    BOOL handled;
} KeyArgs;

/* Key-down is the one kind told: a ctrl-key command gives a single call to each handler and no
   key-up after it. */
static HRESULT STDMETHODCALLTYPE key_kind(KeyArgs* self, COREWEBVIEW2_KEY_EVENT_KIND* kind) {
    (void)self;
    *kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE key_virtual_key(KeyArgs* self, UINT* key) {
    *key = self->key;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE key_handled(KeyArgs* self, BOOL handled) {
    self->handled = handled;
    return S_OK;
}

static ICoreWebView2AcceleratorKeyPressedEventArgsVtbl key_args_vtable;

/* ---- the web view ------------------------------------------------------------------------- */

typedef struct {
    ICoreWebView2Vtbl* lpVtbl;
} WebView;

static ICoreWebView2Vtbl web_view_vtable;
/* One object for every controller. It keeps no state of its own; settings and the handler lists
   are globals beside it, so settings made for one controller are still there for the next. */
static WebView web_view = {&web_view_vtable};

static HRESULT STDMETHODCALLTYPE view_settings(WebView* self, ICoreWebView2Settings** out) {
    (void)self;
    *out = (ICoreWebView2Settings*)&settings;
    return S_OK;
}
/* Loads nothing and calls no NavigationStarting handler; the navigate command does that. The
   settings go out before the URI, so a test sees what was in force when the navigation began, not
   what was set afterwards. */
static HRESULT STDMETHODCALLTYPE view_navigate(WebView* self, LPCWSTR uri) {
    (void)self;
    char line[64];
    /* The != 0 turns whatever value a BOOL carries into 0 or 1, which keeps the line at 34
       characters, well inside the buffer. */
    snprintf(line, sizeof line, "devtools=%d menus=%d status=%d zoom=%d", settings.devtools != 0,
             settings.menus != 0, settings.status != 0, settings.zoom != 0);
    emit("settings", line);
    emit_wide("navigate", uri);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE view_reload(WebView* self) {
    (void)self;
    emit("reload", NULL);
    return S_OK;
}
/* A script can contain newlines, which would break the line-by-line events, so it is sent in hex.
   The completion is called before this returns, unlike those of the environment and the
   controller, and it gets the same ID for each script. */
static HRESULT STDMETHODCALLTYPE
view_add_script(WebView* self, LPCWSTR script,
                ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
    (void)self;
    char* utf8 = utf8_of(script);
    char* hex = hex_of((const unsigned char*)utf8, strlen(utf8));
    emit("script", hex);
    free(hex);
    free(utf8);
    if (done)
        done->lpVtbl->Invoke(done, S_OK, L"script-1");
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE view_remove_script(WebView* self, LPCWSTR id) {
    (void)self;
    (void)id;
    emit("remove-script", NULL);
    return S_OK;
}
/* Only reports the pattern. The request command calls the handlers whatever was registered here,
   so a test has to check the filter through this event. */
static HRESULT STDMETHODCALLTYPE view_add_filter(WebView* self, LPCWSTR uri,
                                                 COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    (void)self;
    (void)context;
    emit_wide("filter", uri);
    return S_OK;
}
/* The JSON goes out as it is, not in hex, so it has to be free of line breaks to stay one event. */
static HRESULT STDMETHODCALLTYPE view_post_json(WebView* self, LPCWSTR json) {
    (void)self;
    emit_wide("posted", json);
    return S_OK;
}

/* One body fits all the events, since a handler is kept as a plain IUnknown and cast back to its
   real type in run_command. The name and the list must therefore belong to the same event. */
#define ADD_EVENT(name, list)                                                                     \
    static HRESULT STDMETHODCALLTYPE name(void* self, void* handler, EventRegistrationToken* t) { \
        (void)self;                                                                               \
        add_handler(&list, handler, t);                                                           \
        return S_OK;                                                                              \
    }
ADD_EVENT(view_add_resource_requested, resource_requested)
ADD_EVENT(view_add_message_received, message_received)
ADD_EVENT(view_add_navigation_starting, navigation_starting)
ADD_EVENT(view_add_frame_navigation_starting, frame_navigation_starting)
ADD_EVENT(view_add_new_window_requested, new_window_requested)
ADD_EVENT(view_add_process_failed, process_failed)
ADD_EVENT(controller_add_accelerator_key, accelerator_key)

/* ---- the controller ----------------------------------------------------------------------- */

typedef struct {
    ICoreWebView2ControllerVtbl* lpVtbl;
    int number;
    /* Lets Close be called again without a second "closed" event. */
    BOOL closed;
    /* Kept per controller and set to 1.0 when it is made, so a new controller does not take over
       the zoom of the one before. */
    double zoom;
} Controller;

static ICoreWebView2ControllerVtbl controller_vtable;
/* The newest controller that is still open, or null. The ctrl-key command passes it to the
   handlers and reads its zoom. */
static Controller* current_controller = NULL;

/* Gives back the references add_handler took, so the program's handlers can be destroyed. Without
   this the next controller, which shares these lists, would also call the handlers of the closed
   one. */
static void forget_handlers(void) {
    HandlerList* lists[] = {
        &resource_requested,   &message_received, &navigation_starting, &frame_navigation_starting,
        &new_window_requested, &process_failed,   &accelerator_key};
    for (size_t i = 0; i < sizeof lists / sizeof lists[0]; ++i) {
        for (int j = 0; j < lists[i]->count; ++j) IUnknown_Release(lists[i]->items[j]);
        lists[i]->count = 0;
    }
}

static HRESULT STDMETHODCALLTYPE controller_close(Controller* self) {
    if (self->closed)
        return S_OK;
    self->closed = TRUE;
    char number[16];
    snprintf(number, sizeof number, "%d", self->number);
    emit("closed", number);
    /* Closing an older controller after a newer one was made must not empty the lists, as they
       then serve the newer one. */
    if (current_controller == self) {
        current_controller = NULL;
        forget_handlers();
    }
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_view(Controller* self, ICoreWebView2** out) {
    (void)self;
    *out = (ICoreWebView2*)&web_view;
    return S_OK;
}
/* Showing and hiding has no effect here, but the call has to succeed like the real one. The bounds
   and the focus below are treated the same way. */
static HRESULT STDMETHODCALLTYPE controller_accept_bool(Controller* self, BOOL value) {
    (void)self;
    (void)value;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_accept_rect(Controller* self, RECT value) {
    (void)self;
    (void)value;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_get_zoom(Controller* self, double* out) {
    *out = self->zoom;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_put_zoom(Controller* self, double zoom) {
    self->zoom = zoom;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_move_focus(Controller* self,
                                                       COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
    (void)self;
    (void)reason;
    return S_OK;
}

/* ---- the environment ---------------------------------------------------------------------- */

typedef struct {
    ICoreWebView2EnvironmentVtbl* lpVtbl;
} Environment;

static ICoreWebView2EnvironmentVtbl environment_vtable;
static Environment environment = {&environment_vtable};

/* Completions come later, from the window's queue, as the real engine's do. */
typedef struct {
    int kind; /* 0: environment, 1: controller */
    IUnknown* handler;
    /* Read for an environment only; run_call makes a controller whatever stands here. */
    HRESULT result;
} PendingCall;

/* Takes a reference because the program may release its handler as soon as the creating call
   returns, long before the message is handled. run_call gives it back and frees the block. The
   completion needs a message loop on the dispatcher's thread. */
static void post_call(int kind, void* handler, HRESULT result) {
    PendingCall* call = malloc(sizeof *call);
    call->kind = kind;
    call->handler = (IUnknown*)handler;
    call->result = result;
    IUnknown_AddRef(call->handler);
    PostMessageW(dispatcher, CALL_MESSAGE, 0, (LPARAM)call);
}

static HRESULT STDMETHODCALLTYPE
environment_create_controller(Environment* self, HWND parent,
                              ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
    (void)self;
    (void)parent;
    /* No controller exists yet at this point. run_call makes it when the message arrives, so its
       number follows the order of completion. */
    post_call(1, done, S_OK);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE
environment_create_response(Environment* self, IStream* content, int status, LPCWSTR reason,
                            LPCWSTR headers, ICoreWebView2WebResourceResponse** out) {
    (void)self;
    (void)reason;
    /* The block starts zeroed and is not freed later. The reason phrase is dropped, so a test sees
       the status number alone. */
    Response* response = calloc(1, sizeof *response);
    response->lpVtbl = &response_vtable;
    response->content = content;
    if (content)
        IStream_AddRef(content);
    response->status = status;
    response->headers = utf8_of(headers ? headers : L"");
    *out = (ICoreWebView2WebResourceResponse*)response;
    return S_OK;
}

/* ---- commands from the test ----------------------------------------------------------------- */

static char* split(char* line) {
    /* Cuts the line in place at the first space and returns what follows; without a space it
       returns the empty end of the line, not null. "navigate" alone thus has an empty argument. */
    char* space = strchr(line, ' ');
    if (!space)
        return line + strlen(line);
    *space = 0;
    return space + 1;
}

/* Writes the status, then headers and body in hex. With neither headers nor body, status 200 gives
   "200" and two spaces, so a reader has to split at single spaces and accept empty fields. */
static void report_response(Response* response) {
    if (!response) {
        emit("response", "none");
        return;
    }
    unsigned char* body = NULL;
    size_t size = 0;
    if (response->content) {
        STATSTG stat;
        memset(&stat, 0, sizeof stat);
        IStream_Stat(response->content, &stat, STATFLAG_NONAME);
        size = (size_t)stat.cbSize.QuadPart;
        body = malloc(size + 1);
        LARGE_INTEGER start;
        start.QuadPart = 0;
        /* The program may hand over the stream with its position at the end, just after writing
           it. Without going back to the start, the read would give an empty body. */
        IStream_Seek(response->content, start, STREAM_SEEK_SET, NULL);
        ULONG got = 0;
        IStream_Read(response->content, body, (ULONG)size, &got);
        /* What was really read counts, which may be less than the size the stream stated. */
        size = got;
    }
    char* headers = hex_of((const unsigned char*)response->headers, strlen(response->headers));
    char* hex = hex_of(body ? body : (const unsigned char*)"", size);
    /* The 32 extra bytes cover the status number with its sign, two spaces and the terminating
       zero, which need 14 at most. */
    size_t length = strlen(headers) + strlen(hex) + 32;
    char* line = malloc(length);
    snprintf(line, length, "%d %s %s", response->status, headers, hex);
    emit("response", line);
    free(line);
    free(hex);
    free(headers);
    free(body);
}

/* Plays the engine's part: builds the event's arguments on the stack, calls the listed handlers in
   turn and reports what they left in the arguments. It runs on the dispatcher's thread and cuts up
   the line it is given. A command that matches no branch does nothing and sends no event. */
static void run_command(char* line) {
    char* argument = split(line);
    if (strcmp(line, "request") == 0) {
        Request request = {&request_vtable, argument};
        ResourceArgs args = {&resource_args_vtable, &request, NULL};
        for (int i = 0; i < resource_requested.count; ++i) {
            ICoreWebView2WebResourceRequestedEventHandler* h =
                (ICoreWebView2WebResourceRequestedEventHandler*)resource_requested.items[i];
            h->lpVtbl->Invoke(h, (ICoreWebView2*)&web_view,
                              (ICoreWebView2WebResourceRequestedEventArgs*)&args);
        }
        /* Taken right after the handlers return, so a response has to be put inside the handler;
           one that comes later is not seen. */
        report_response(args.response);
    } else if (strcmp(line, "message") == 0) {
        /* Only the first space of the argument divides it, so the JSON keeps its own: SOURCE {"a":
           1} gives SOURCE and {"a": 1}. */
        char* json = split(argument);
        MessageArgs args = {&message_args_vtable, argument, json};
        for (int i = 0; i < message_received.count; ++i) {
            ICoreWebView2WebMessageReceivedEventHandler* h =
                (ICoreWebView2WebMessageReceivedEventHandler*)message_received.items[i];
            h->lpVtbl->Invoke(h, (ICoreWebView2*)&web_view,
                              (ICoreWebView2WebMessageReceivedEventArgs*)&args);
        }
    } else if (strcmp(line, "navigate") == 0 || strcmp(line, "frame-navigate") == 0) {
        /* Of the two names that reach this branch, only "frame-navigate" starts with an f. */
        const BOOL frame = line[0] == 'f';
        HandlerList* list = frame ? &frame_navigation_starting : &navigation_starting;
        NavigationArgs args = {&navigation_args_vtable, argument, FALSE};
        for (int i = 0; i < list->count; ++i) {
            ICoreWebView2NavigationStartingEventHandler* h =
                (ICoreWebView2NavigationStartingEventHandler*)list->items[i];
            h->lpVtbl->Invoke(h, (ICoreWebView2*)&web_view,
                              (ICoreWebView2NavigationStartingEventArgs*)&args);
        }
        /* The longer word, "cancelled", takes 9 bytes, and the space and the terminating zero 2
           more, so 16 is enough beside the URI. */
        size_t length = strlen(argument) + 16;
        char* text = malloc(length);
        snprintf(text, length, "%s %s", args.cancel ? "cancelled" : "allowed", argument);
        emit(frame ? "frame-navigation" : "navigation", text);
        free(text);
    } else if (strcmp(line, "new-window") == 0) {
        NewWindowArgs args = {&new_window_args_vtable, argument, FALSE};
        for (int i = 0; i < new_window_requested.count; ++i) {
            ICoreWebView2NewWindowRequestedEventHandler* h =
                (ICoreWebView2NewWindowRequestedEventHandler*)new_window_requested.items[i];
            h->lpVtbl->Invoke(h, (ICoreWebView2*)&web_view,
                              (ICoreWebView2NewWindowRequestedEventArgs*)&args);
        }
        size_t length = strlen(argument) + 16;
        char* text = malloc(length);
        snprintf(text, length, "handled=%d %s", args.handled != 0, argument);
        emit("new-window", text);
        free(text);
    } else if (strcmp(line, "ctrl-key") == 0) {
        /* The key with Ctrl held, as the window's thread sees the keyboard while the engine tells
         * of it. */
        BYTE keys[256];
        /* Saved so that the real state can be put back once the handlers have run; otherwise Ctrl
           would seem held for all later input on this thread. */
        GetKeyboardState(keys);
        BYTE held[256];
        memcpy(held, keys, sizeof held);
        /* The high bit marks a key as down, so a handler that asks GetKeyState for Ctrl finds it
           held. Both the general and the left key are set, as with a real left Ctrl. */
        held[VK_CONTROL] = 0x80;
        held[VK_LCONTROL] = 0x80;
        SetKeyboardState(held);
        /* Base 0 lets a test write the key in decimal or in hex: 48 and 0x30 are the same key. */
        KeyArgs args = {&key_args_vtable, (UINT)strtoul(argument, NULL, 0), FALSE};
        for (int i = 0; i < accelerator_key.count; ++i) {
            ICoreWebView2AcceleratorKeyPressedEventHandler* h =
                (ICoreWebView2AcceleratorKeyPressedEventHandler*)accelerator_key.items[i];
            h->lpVtbl->Invoke(h, (ICoreWebView2Controller*)current_controller,
                              (ICoreWebView2AcceleratorKeyPressedEventArgs*)&args);
        }
        SetKeyboardState(keys);
        char text[64];
        /* The zoom is read after the handlers, so a change they made through put_ZoomFactor shows:
           1.25 gives "zoom=1.25". Without an open controller it is 0.00. */
        snprintf(text, sizeof text, "handled=%d zoom=%.2f", args.handled != 0,
                 current_controller ? current_controller->zoom : 0.0);
        emit("key", text);
    } else if (strcmp(line, "fail-browser") == 0 || strcmp(line, "fail-renderer") == 0) {
        /* The letter after "fail-" tells the two apart: b for the browser process, otherwise the
           renderer. Nothing really stops, and no event answers the command; the test watches what
           the program does next. */
        FailedArgs args = {&failed_args_vtable,
                           line[5] == 'b' ? COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
                                          : COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED};
        /* Works on a copy, because a handler may close the controller in answer to the failure.
           That empties the real list and would end the loop before the remaining handlers were
           told. */
        HandlerList failing = process_failed;
        for (int i = 0; i < failing.count; ++i) {
            ICoreWebView2ProcessFailedEventHandler* h =
                (ICoreWebView2ProcessFailedEventHandler*)failing.items[i];
            h->lpVtbl->Invoke(h, (ICoreWebView2*)&web_view,
                              (ICoreWebView2ProcessFailedEventArgs*)&args);
        }
    }
}

/* Finishes what post_call began, on the dispatcher's thread. An environment is the one static
   object, or null with a failed result; a controller is made new on each call. */
static void run_call(PendingCall* call) {
    if (call->kind == 0) {
        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h =
            (ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*)call->handler;
        h->lpVtbl->Invoke(h, call->result,
                          SUCCEEDED(call->result) ? (ICoreWebView2Environment*)&environment : NULL);
    } else {
        Controller* controller = calloc(1, sizeof *controller);
        controller->lpVtbl = &controller_vtable;
        controller->number = ++controllers_made;
        controller->zoom = 1.0;
        /* Set before the program's handler runs, so a Close from inside that handler already finds
           it as the current one. */
        current_controller = controller;
        char number[16];
        snprintf(number, sizeof number, "%d", controller->number);
        emit("controller", number);
        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h =
            (ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*)call->handler;
        h->lpVtbl->Invoke(h, S_OK, (ICoreWebView2Controller*)controller);
        /* Sent after the handler has returned, so whatever the program registers inside it is in
           place. A test that waits for "ready" can send commands without losing them to empty
           lists. */
        emit("ready", NULL);
    }
    /* Pairs with the reference post_call took. */
    IUnknown_Release(call->handler);
    free(call);
}

static LRESULT CALLBACK dispatcher_procedure(HWND window, UINT message, WPARAM wparam,
                                             LPARAM lparam) {
    if (message == COMMAND_MESSAGE) {
        /* The line is a copy made by read_commands for this message alone, so run_command may
           write into it and it is freed here. */
        run_command((char*)lparam);
        free((char*)lparam);
        return 0;
    }
    if (message == CALL_MESSAGE) {
        run_call((PendingCall*)lparam);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

/* Builds \\.\pipe\NAME.events or \\.\pipe\NAME.commands and tries up to 100 times. The result is
   INVALID_HANDLE_VALUE when all tries fail. */
static HANDLE open_pipe(const char* base, const char* suffix, DWORD access) {
    char name[512];
    snprintf(name, sizeof name, "\\\\.\\pipe\\%s.%s", base, suffix);
    for (int attempt = 0; attempt < 100; ++attempt) {
        HANDLE pipe = CreateFileA(name, access, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (pipe != INVALID_HANDLE_VALUE)
            return pipe;
        /* Waits up to 100 ms for a busy pipe, about ten seconds over all tries. For a pipe that
           doesn't exist it returns at once, so the test has to create both pipes before the
           program gets here. */
        WaitNamedPipeA(name, 100);
    }
    return INVALID_HANDLE_VALUE;
}

/* Runs on a thread of its own, as ReadFile blocks. It only cuts the bytes into lines and posts
   them, so the program's handlers are called on the window's thread and not on this one. */
static DWORD WINAPI read_commands(void* pipe) {
    char buffer[1 << 16];
    size_t used = 0;
    for (;;) {
        DWORD got = 0;
        /* Reads behind the bytes kept from last time. A line with its newline has to fit in the
           65535 usable bytes. A closed pipe or an error ends the thread and leaves the program
           running. */
        if (!ReadFile((HANDLE)pipe, buffer + used, (DWORD)(sizeof buffer - 1 - used), &got, NULL) ||
            got == 0)
            return 0;
        used += got;
        char* start = buffer;
        char* end;
        /* One read may hold several lines or end in the middle of one, so each complete line is
           taken and the search goes on behind it. */
        while ((end = memchr(start, '\n', used - (size_t)(start - buffer))) != NULL) {
            *end = 0;
            PostMessageW(dispatcher, COMMAND_MESSAGE, 0, (LPARAM)_strdup(start));
            start = end + 1;
        }
        /* Moves the unfinished rest to the front. After "fail-browser" with its newline and
           "navi", 17 bytes are used and 13 taken, so 4 remain and the next read continues the
           word. The areas may overlap, hence memmove. */
        used -= (size_t)(start - buffer);
        memmove(buffer, start, used);
    }
}

/* Has to run on a thread that pumps messages, since the window belongs to the thread that creates
   it. Later calls return at once and keep the same window, vtables and pipes. */
static void start_once(void) {
    if (dispatcher)
        return;
    WNDCLASSW window_class;
    memset(&window_class, 0, sizeof window_class);
    window_class.lpfnWndProc = dispatcher_procedure;
    window_class.lpszClassName = L"CorvaneWebView2StandIn";
    RegisterClassW(&window_class);
    /* HWND_MESSAGE makes a window that is not shown and gets no broadcasts; it exists for its
       queue and procedure. */
    dispatcher = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                 NULL, NULL, NULL);

    /* The same order holds for each table below: first all slots, then the IUnknown three, then
       the used ones, since each step overwrites part of the one before. A call the program newly
       needs answers E_NOTIMPL until its slot is set here. */
    fill_not_implemented(&settings_vtable, sizeof settings_vtable);
    SET_UNKNOWN(settings_vtable);
    settings_vtable.put_AreDevToolsEnabled = (void*)&settings_devtools;
    settings_vtable.put_AreDefaultContextMenusEnabled = (void*)&settings_menus;
    settings_vtable.put_IsStatusBarEnabled = (void*)&settings_status;
    settings_vtable.put_IsZoomControlEnabled = (void*)&settings_zoom;
    settings_vtable.put_IsWebMessageEnabled = (void*)&settings_accept;
    settings_vtable.put_IsScriptEnabled = (void*)&settings_accept;

    fill_not_implemented(&response_vtable, sizeof response_vtable);
    SET_UNKNOWN(response_vtable);
    fill_not_implemented(&request_vtable, sizeof request_vtable);
    SET_UNKNOWN(request_vtable);
    request_vtable.get_Uri = (void*)&request_uri;
    fill_not_implemented(&resource_args_vtable, sizeof resource_args_vtable);
    SET_UNKNOWN(resource_args_vtable);
    resource_args_vtable.get_Request = (void*)&resource_args_request;
    resource_args_vtable.put_Response = (void*)&resource_args_put_response;
    fill_not_implemented(&message_args_vtable, sizeof message_args_vtable);
    SET_UNKNOWN(message_args_vtable);
    message_args_vtable.get_Source = (void*)&message_source;
    message_args_vtable.get_WebMessageAsJson = (void*)&message_json;
    fill_not_implemented(&navigation_args_vtable, sizeof navigation_args_vtable);
    SET_UNKNOWN(navigation_args_vtable);
    navigation_args_vtable.get_Uri = (void*)&navigation_uri;
    navigation_args_vtable.put_Cancel = (void*)&navigation_cancel;
    fill_not_implemented(&new_window_args_vtable, sizeof new_window_args_vtable);
    SET_UNKNOWN(new_window_args_vtable);
    new_window_args_vtable.get_Uri = (void*)&new_window_uri;
    new_window_args_vtable.put_Handled = (void*)&new_window_handled;
    fill_not_implemented(&failed_args_vtable, sizeof failed_args_vtable);
    SET_UNKNOWN(failed_args_vtable);
    failed_args_vtable.get_ProcessFailedKind = (void*)&failed_kind;

    fill_not_implemented(&key_args_vtable, sizeof key_args_vtable);
    SET_UNKNOWN(key_args_vtable);
    key_args_vtable.get_KeyEventKind = (void*)&key_kind;
    key_args_vtable.get_VirtualKey = (void*)&key_virtual_key;
    key_args_vtable.put_Handled = (void*)&key_handled;

    fill_not_implemented(&web_view_vtable, sizeof web_view_vtable);
    SET_UNKNOWN(web_view_vtable);
    web_view_vtable.get_Settings = (void*)&view_settings;
    web_view_vtable.Navigate = (void*)&view_navigate;
    web_view_vtable.Reload = (void*)&view_reload;
    web_view_vtable.AddScriptToExecuteOnDocumentCreated = (void*)&view_add_script;
    web_view_vtable.RemoveScriptToExecuteOnDocumentCreated = (void*)&view_remove_script;
    web_view_vtable.AddWebResourceRequestedFilter = (void*)&view_add_filter;
    web_view_vtable.PostWebMessageAsJson = (void*)&view_post_json;
    web_view_vtable.add_WebResourceRequested = (void*)&view_add_resource_requested;
    web_view_vtable.add_WebMessageReceived = (void*)&view_add_message_received;
    web_view_vtable.add_NavigationStarting = (void*)&view_add_navigation_starting;
    web_view_vtable.add_FrameNavigationStarting = (void*)&view_add_frame_navigation_starting;
    web_view_vtable.add_NewWindowRequested = (void*)&view_add_new_window_requested;
    web_view_vtable.add_ProcessFailed = (void*)&view_add_process_failed;

    fill_not_implemented(&controller_vtable, sizeof controller_vtable);
    SET_UNKNOWN(controller_vtable);
    controller_vtable.Close = (void*)&controller_close;
    controller_vtable.get_CoreWebView2 = (void*)&controller_view;
    controller_vtable.put_IsVisible = (void*)&controller_accept_bool;
    controller_vtable.put_Bounds = (void*)&controller_accept_rect;
    controller_vtable.get_ZoomFactor = (void*)&controller_get_zoom;
    controller_vtable.put_ZoomFactor = (void*)&controller_put_zoom;
    controller_vtable.MoveFocus = (void*)&controller_move_focus;
    controller_vtable.add_AcceleratorKeyPressed = (void*)&controller_add_accelerator_key;

    fill_not_implemented(&environment_vtable, sizeof environment_vtable);
    SET_UNKNOWN(environment_vtable);
    environment_vtable.CreateCoreWebView2Controller = (void*)&environment_create_controller;
    environment_vtable.CreateWebResourceResponse = (void*)&environment_create_response;

    const char* control = getenv("CORVANE_WV2_CONTROL");
    /* Without a control name the DLL still answers the program, but takes no commands and sends no
       events. */
    if (control && *control) {
        events_pipe = open_pipe(control, "events", GENERIC_WRITE);
        HANDLE commands = open_pipe(control, "commands", GENERIC_READ);
        /* Started last, when the window and the vtables are ready for the first command. Closing
           the thread's handle does not stop the thread. */
        if (commands != INVALID_HANDLE_VALUE)
            CloseHandle(CreateThread(NULL, 0, read_commands, commands, 0, NULL));
    }
}

/* ---- the loader's exports ----------------------------------------------------------------- */

__declspec(dllexport) HRESULT STDMETHODCALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR folder, LPWSTR* version) {
    (void)folder;
    /* Read afresh on each call, and only a value that starts with 1 counts; "0" or an empty value
       still reports a runtime. This export needs neither the window nor the pipes, so it sends no
       event. */
    const char* missing = getenv("CORVANE_WV2_NO_RUNTIME");
    if (missing && *missing == '1') {
        *version = NULL;
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    *version = task_wide("120.0.0.0 stand-in");
    return S_OK;
}

__declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR folder, PCWSTR user_data, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    (void)folder;
    (void)options;
    /* Comes first, because the event below needs the pipe and the completion needs the window. */
    start_once();
    emit_wide("environment", user_data ? user_data : L"");
    const char* fails = getenv("CORVANE_WV2_ENVIRONMENT_FAILS");
    /* The failure reaches the program through its completion handler, with E_FAIL and a null
       environment, while this call itself still returns S_OK. A program that checks only the
       return value would miss it. */
    post_call(0, done, fails && *fails == '1' ? E_FAIL : S_OK);
    return S_OK;
}
