// The page's only road to the desktop host. Inside the shell every operation calls a host
// command or event; in an ordinary browser (development) it falls back to a local companion
// service, the browser clipboard, a new tab, or nothing.
import { CONTACT_URL } from '../config.js';
import { loadCommandModule, loadEventModule } from './shellModules.js';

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
