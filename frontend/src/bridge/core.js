// Command module: loaded on first use, and only inside the desktop shell, where the host
// object exists (injected by the Qt shell, or made over WebView2's message port). Kept tiny so it
// costs nothing on the page's first load.
import { webViewHost } from './webview2.js';

export function hostObject() {
  const host = window.corvaneHost ?? webViewHost();
  if (!host) throw new Error('The desktop shell host object is not available');
  return host;
}

/** Calls a host command; resolves with its result or rejects with the host's error text. */
export function invoke(command, args = {}) {
  return hostObject().invoke(command, args);
}
