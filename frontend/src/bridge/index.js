// The page's only road to the desktop host. Inside the shell every operation calls a host
// command or event; in an ordinary browser (development) it falls back to a local companion
// service, the browser clipboard, a new tab, or nothing.
import { CONTACT_URL } from '../config.js';
import { loadCommandModule, loadEventModule } from './shellModules.js';
import { DISCONNECTED_STATE, normalizeConnectionState } from '../connectionState.js';

export const LOCAL_SERVICE_URL = 'http://127.0.0.1:17421';

// Outside the shell the account key lives only for the browser tab's session.
const SESSION_KEY_ITEM = 'corvane_account_key';

/** Made afresh at every call: the host object may appear after the page has loaded. */
export function isInShell() {
  return 'corvaneHost' in window;
}

async function callHost(command, args = {}) {
  const { invoke } = await loadCommandModule();
  return invoke(command, args);
}

async function companionMessage(path, init, failureText) {
  const response = await fetch(LOCAL_SERVICE_URL + path, init);
  if (!response.ok) throw new Error(failureText);
  const reply = await response.json();
  return reply.message;
}

export async function startConnection(configJson) {
  if (isInShell()) return callHost('start_connection', { configJson });
  return companionMessage(
    '/connect',
    { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: configJson },
    'Не удалось запустить sing-box',
  );
}

export async function stopConnection() {
  if (isInShell()) return callHost('stop_connection');
  return companionMessage('/disconnect', { method: 'POST' }, 'Не удалось остановить sing-box');
}

export async function getConnectionStatus() {
  if (isInShell()) return callHost('get_connection_status');
  try {
    const response = await fetch(LOCAL_SERVICE_URL + '/status');
    if (!response.ok) return false;
    const reply = await response.json();
    return Boolean(reply.connected);
  } catch {
    // No companion service while developing in a browser: the page starts disconnected.
    return false;
  }
}

/**
 * The host's connection state ({state, since, error, latencyMs}, see connectionState.js).
 * Outside the shell it comes from the companion service; without one the page starts
 * disconnected.
 */
export async function getConnectionState() {
  if (isInShell()) return normalizeConnectionState(await callHost('get_connection_state'));
  return companionState();
}

async function companionState() {
  try {
    const response = await fetch(LOCAL_SERVICE_URL + '/state');
    if (!response.ok) return DISCONNECTED_STATE;
    return normalizeConnectionState(await response.json());
  } catch {
    return DISCONNECTED_STATE;
  }
}

// The companion has no events: it is asked every second, and not at all while the page is
// hidden (a hidden page's timers are throttled anyway; it asks again as soon as it shows).
const STATE_POLL_MS = 1000;

/**
 * Calls onState with every connection state the host reports from now on, and returns the
 * unsubscribe function at once: the host's connection-state event inside the shell, the
 * companion's /state polled while the page is visible outside it.
 */
export function subscribeConnectionState(onState) {
  if (isInShell()) {
    let cancelled = false;
    let remove = null;
    loadEventModule()
      .then(({ listen }) =>
        listen('connection-state', (payload) => onState(normalizeConnectionState(payload))),
      )
      .then((remover) => {
        if (cancelled) {
          remover();
          return null;
        }
        remove = remover;
        // A change between the page's first read and this subscription sent no event here:
        // the state as it is now closes that gap.
        return callHost('get_connection_state');
      })
      .then((current) => {
        if (current !== null && !cancelled) onState(normalizeConnectionState(current));
      })
      .catch((error) => console.error(error));
    return () => {
      cancelled = true;
      if (remove) remove();
    };
  }

  let cancelled = false;
  let timer = null;
  let asking = false;
  const poll = async () => {
    clearTimeout(timer);
    timer = null;
    if (cancelled || asking || document.visibilityState === 'hidden') return;
    asking = true;
    const state = await companionState();
    asking = false;
    if (cancelled) return;
    onState(state);
    timer = setTimeout(poll, STATE_POLL_MS);
  };
  const onVisibility = () => {
    if (document.visibilityState !== 'hidden') poll();
  };
  document.addEventListener('visibilitychange', onVisibility);
  timer = setTimeout(poll, STATE_POLL_MS);
  return () => {
    cancelled = true;
    clearTimeout(timer);
    document.removeEventListener('visibilitychange', onVisibility);
  };
}

export async function copyToClipboard(text) {
  if (isInShell()) {
    await callHost('copy_to_clipboard', { text });
    return;
  }
  await navigator.clipboard.writeText(text);
}

export async function openTelegram() {
  if (isInShell()) {
    await callHost('open_telegram');
    return;
  }
  // noopener: the contact page gets no handle back to this page.
  window.open(CONTACT_URL, '_blank', 'noopener,noreferrer');
}

export async function setMinimizeOnClose(enabled) {
  if (isInShell()) await callHost('set_minimize_on_close', { enabled });
}

export async function setMinimizeOnStart(enabled) {
  if (isInShell()) await callHost('set_minimize_on_start', { enabled });
}

/** Registers (or removes) the program's start at login. Nothing to do in a browser. */
export async function setAutostart(enabled) {
  if (isInShell()) await callHost('set_autostart', { enabled });
}

/** Whether the start at login is registered now; null where nobody can tell (a browser). */
export async function getAutostart() {
  if (!isInShell()) return null;
  return Boolean(await callHost('get_autostart'));
}

/** How this process was started: {autostart: true} when the system started it at login. */
export async function getLaunchOptions() {
  if (!isInShell()) return { autostart: false };
  const options = await callHost('get_launch_options');
  return { autostart: Boolean(options?.autostart) };
}

/** The account key from the host's protected storage; "" when none is stored. */
export async function readAccountKey() {
  if (isInShell()) return callHost('get_account_key');
  return window.sessionStorage.getItem(SESSION_KEY_ITEM) ?? '';
}

/** Stores the account key in the host's protected storage; an empty key deletes it. */
export async function writeAccountKey(key) {
  if (isInShell()) {
    await callHost('set_account_key', { key });
    return;
  }
  if (key) window.sessionStorage.setItem(SESSION_KEY_ITEM, key);
  else window.sessionStorage.removeItem(SESSION_KEY_ITEM);
}

/**
 * Subscribes onConnect to tray-connect and onDisconnect to tray-disconnect and returns the
 * unsubscribe function at once. Subscriptions complete later; one that completes after the
 * unsubscribe is removed straight away, so a cancelled handle never leaves a handler behind.
 */
export function subscribeTrayEvents(onConnect, onDisconnect) {
  if (!isInShell()) return () => {};

  const removers = [];
  let cancelled = false;
  const keep = (remover) => {
    if (cancelled) remover();
    else removers.push(remover);
  };

  (async () => {
    const { listen } = await loadEventModule();
    keep(await listen('tray-connect', () => onConnect()));
    if (cancelled) return;
    keep(await listen('tray-disconnect', () => onDisconnect()));
  })().catch(() => {
    // Not reported: the page works without the tray, and unsubscribing still removes what was made.
  });

  return () => {
    cancelled = true;
    removers.splice(0).forEach((remove) => remove());
  };
}
