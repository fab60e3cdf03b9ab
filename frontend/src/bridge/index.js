// The page's only road to the desktop host: one interface with two implementations, the desktop
// shell's (host commands and events) and the browser's (a local companion service, the browser
// clipboard, a new tab, or nothing), chosen once, on first use. The shell's host object is the Qt
// shell's window.corvaneHost or, under WebView2, one made over chrome.webview; both exist before
// the page's scripts run, so the first use already sees them.
import { browserBridge } from './browser.js';
import { shellBridge } from './shell.js';
import { forgetWebViewHost, webViewPort } from './webview2.js';

export { LOCAL_SERVICE_URL } from './browser.js';

let chosen = null;

export function currentBridge() {
  chosen ??= 'corvaneHost' in window || webViewPort() ? shellBridge : browserBridge;
  return chosen;
}

/** Forgets the choice; for tests, which install and remove a fake host between cases. */
export function forgetBridgeChoice() {
  chosen = null;
  forgetWebViewHost();
}

export const isInShell = () => currentBridge().inShell;

const delegate =
  (name) =>
  (...args) =>
    currentBridge()[name](...args);

/**
 * What the host handed over for the first frame ({connection, accountKey or accountKeyError}),
 * once; null after that, in a browser and from a host that hands nothing over.
 */
export const takeFirstScreen = delegate('takeFirstScreen');
/**
 * Starts the engine with `configJson`; `choice` ({mode, services}) lets the host keep it, `block`
 * ({allowLan}) asks for the block outside the tunnel.
 */
export const startConnection = delegate('startConnection');
/**
 * Starts the configuration the host kept for `choice` when the service could not be reached, with
 * the same `block` as a fetched one;
 * resolves with the notice to show, rejects with `failure` (and the kept one's, if it failed).
 */
export const startKeptConnection = delegate('startKeptConnection');
/** Calls onFigures with the tunnel's traffic as the host reads it; returns the unsubscribe. */
export const subscribeTraffic = delegate('subscribeTraffic');
export const stopConnection = delegate('stopConnection');
/** Lifts the block outside the tunnel and leaves the engine as it is. */
export const endBlock = delegate('endBlock');
/** {available, reason}: whether the host can keep the block outside the tunnel. */
export const getBlockSupport = delegate('getBlockSupport');
/** A connect of the page's own is under way (true) or over (false); never rejects. */
export const setConnectPending = delegate('setConnectPending');
export const getConnectionStatus = delegate('getConnectionStatus');
/** The host's connection state (see connectionState.js); without a companion, disconnected. */
export const getConnectionState = delegate('getConnectionState');
/**
 * Calls onState with every connection state the host reports from now on, and returns the
 * unsubscribe function at once.
 */
export const subscribeConnectionState = delegate('subscribeConnectionState');
export const subscribeTrayEvents = delegate('subscribeTrayEvents');
export const copyToClipboard = delegate('copyToClipboard');
export const openTelegram = delegate('openTelegram');
export const setMinimizeOnClose = delegate('setMinimizeOnClose');
export const setMinimizeOnStart = delegate('setMinimizeOnStart');
/** Registers (or removes) the program's start at login. */
export const setAutostart = delegate('setAutostart');
/** Whether the start at login is registered now; null where nobody can tell (a browser). */
export const getAutostart = delegate('getAutostart');
/** How this process was started: {autostart: true} when the system started it at login. */
export const getLaunchOptions = delegate('getLaunchOptions');
/** The account key from protected storage; "" when none is stored. */
export const readAccountKey = delegate('readAccountKey');
/** Stores the account key in protected storage; an empty key deletes it. */
export const writeAccountKey = delegate('writeAccountKey');
/** The engine's last lines, or those numbered after `after`. */
export const getEngineLog = delegate('getEngineLog');
/** Calls onLines with the engine's new lines; returns the unsubscribe function at once. */
export const subscribeEngineLog = delegate('subscribeEngineLog');
export const openLogFolder = delegate('openLogFolder');
export const showWindow = delegate('showWindow');
