// The host object on Windows, where the page runs in WebView2: the same {takeFirstScreen, invoke,
// listen} as the Qt shell injects, carried as JSON messages over window.chrome.webview. The host
// injects only the first screen's data (window.corvaneFirstScreen); the page builds this object
// once, on first use, and keeps it.
//
// page → host  {"type":"invoke","id":N,"command":"…","args":{…}}   {"type":"listening","event":"…"}
// host → page  {"type":"reply","id":N,"ok":true,"value":…}   {"type":"reply","id":N,"ok":false,"error":"…"}
//              {"type":"event","event":"…","payload":…}

/** The WebView2 message port when the page runs inside WebView2, else null. */
export function webViewPort() {
  return window.chrome?.webview ?? null;
}

/**
 * The host object over `port` (chrome.webview). `firstScreen` is what the host handed over for the
 * first frame; it is given to the first reader only, since it grows stale.
 */
export function createWebView2Host(port, firstScreen = null) {
  let handedOver = firstScreen;
  const calls = new Map();
  const listeners = new Map();
  // Ids start at a random point: a reply still on its way to a page that has since been reloaded
  // must not answer a call of the new page.
  let lastCallId = Math.floor(Math.random() * 2 ** 40);

  const onReply = (message) => {
    const call = calls.get(message.id);
    if (!call) return;
    calls.delete(message.id);
    if (message.ok === true) call.resolve(message.value);
    else call.reject(typeof message.error === 'string' ? message.error : String(message.error));
  };

  const onEvent = (message) => {
    for (const handler of [...(listeners.get(message.event) ?? [])]) {
      try {
        handler(message.payload);
      } catch (error) {
        console.error(error);
      }
    }
  };

  port.addEventListener('message', (event) => {
    let message = event.data;
    // The host posts JSON (PostWebMessageAsJson), which arrives parsed; a text is read as JSON too.
    if (typeof message === 'string') {
      try {
        message = JSON.parse(message);
      } catch {
        return;
      }
    }
    if (!message || typeof message !== 'object') return;
    if (message.type === 'reply') onReply(message);
    else if (message.type === 'event' && typeof message.event === 'string') onEvent(message);
  });

  return Object.freeze({
    takeFirstScreen() {
      const data = handedOver;
      handedOver = null;
      return data;
    },
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const id = ++lastCallId;
        calls.set(id, { resolve, reject });
        try {
          port.postMessage({ type: 'invoke', id, command: String(command), args: args ?? {} });
        } catch (error) {
          calls.delete(id);
          reject(error);
        }
      });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => handler(payload);
      listeners.get(name).add(entry);
      // The host may hold an event back until the page hears it (a connect asked from the tray
      // before the page had loaded).
      port.postMessage({ type: 'listening', event: name });
      return Promise.resolve(() => listeners.get(name).delete(entry));
    },
  });
}

let webViewHostObject = null;

/** The WebView2 host object, made on first use; null outside WebView2. */
export function webViewHost() {
  if (webViewHostObject) return webViewHostObject;
  const port = webViewPort();
  if (!port) return null;
  const firstScreen = window.corvaneFirstScreen ?? null;
  // Read once: a later reader (or a reload of the bundle) must not take stale data for new.
  try {
    delete window.corvaneFirstScreen;
  } catch {
    // A non-configurable property stays; the host object still hands it over only once.
  }
  webViewHostObject = createWebView2Host(port, firstScreen);
  return webViewHostObject;
}

/** Forgets the host object; for tests, which install a new fake chrome.webview per case. */
export function forgetWebViewHost() {
  webViewHostObject = null;
}
