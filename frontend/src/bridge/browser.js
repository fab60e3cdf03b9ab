// The bridge in an ordinary browser (development): the engine through the local companion
// service, the browser clipboard, a new tab; window and tray operations do nothing.
import { CONTACT_URL } from '../lib/config.js';
import { DISCONNECTED_STATE, normalizeConnectionState } from '../lib/connectionState.js';
import { normalizeLogLines } from '../lib/engineLog.js';
import { BLOCK_UNAVAILABLE } from '../lib/blocking.js';

export const LOCAL_SERVICE_URL = 'http://127.0.0.1:17421';

// Outside the shell the account key lives only for the browser tab's session.
const SESSION_KEY_ITEM = 'corvane_account_key';

// The companion has no events: it is asked every second, and not at all while the page is
// hidden (a hidden page's timers are throttled anyway; it asks again as soon as it shows).
export const POLL_MS = 1000;

async function companionMessage(path, init, failureText) {
  const response = await fetch(LOCAL_SERVICE_URL + path, init);
  if (!response.ok) throw new Error(failureText);
  const reply = await response.json();
  return reply.message;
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

/** Calls `ask` every POLL_MS while the page is visible, and at once when it shows again. */
function poll(ask) {
  let cancelled = false;
  let timer = null;
  let asking = false;
  const run = async () => {
    clearTimeout(timer);
    timer = null;
    if (cancelled || asking || document.visibilityState === 'hidden') return;
    asking = true;
    try {
      await ask(() => cancelled);
    } finally {
      asking = false;
    }
    if (!cancelled) timer = setTimeout(run, POLL_MS);
  };
  const onVisibility = () => {
    if (document.visibilityState !== 'hidden') run();
  };
  document.addEventListener('visibilitychange', onVisibility);
  timer = setTimeout(run, POLL_MS);
  return () => {
    cancelled = true;
    clearTimeout(timer);
    document.removeEventListener('visibilitychange', onVisibility);
  };
}

async function companionLog(after) {
  const query = after === undefined ? '' : `?after=${encodeURIComponent(after)}`;
  const response = await fetch(`${LOCAL_SERVICE_URL}/log${query}`);
  if (!response.ok) throw new Error('Журнал недоступен');
  return normalizeLogLines(await response.json());
}

export const browserBridge = Object.freeze({
  inShell: false,
  takeFirstScreen: () => null,
  startConnection: (configJson) =>
    companionMessage(
      '/connect',
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: configJson },
      'Не удалось запустить sing-box',
    ),
  stopConnection: () => companionMessage('/disconnect', { method: 'POST' }, 'Не удалось остановить sing-box'),
  // A browser tab has no engine service: it never blocks, and says why.
  endBlock: async () => {
    throw new Error(BLOCK_UNAVAILABLE.reason);
  },
  getBlockSupport: async () => BLOCK_UNAVAILABLE,

  async getConnectionStatus() {
    try {
      const response = await fetch(LOCAL_SERVICE_URL + '/status');
      if (!response.ok) return false;
      const reply = await response.json();
      return Boolean(reply.connected);
    } catch {
      // No companion service while developing in a browser: the page starts disconnected.
      return false;
    }
  },
  getConnectionState: companionState,
  subscribeConnectionState(onState) {
    return poll(async (cancelled) => {
      const state = await companionState();
      if (!cancelled()) onState(state);
    });
  },
  subscribeTrayEvents: () => () => {},
  /** Nothing is kept in a browser: the fetch's failure stands. */
  startKeptConnection: async (choice, failure) => {
    throw new Error(failure);
  },
  subscribeTraffic: () => () => {},

  copyToClipboard: async (text) => {
    await navigator.clipboard.writeText(text);
  },
  openTelegram: async () => {
    // noopener: the contact page gets no handle back to this page.
    window.open(CONTACT_URL, '_blank', 'noopener,noreferrer');
  },
  setMinimizeOnClose: async () => {},
  setMinimizeOnStart: async () => {},
  setAutostart: async () => {},
  /** Nobody can tell in a browser. */
  getAutostart: async () => null,
  getLaunchOptions: async () => ({ autostart: false }),
  readAccountKey: async () => window.sessionStorage.getItem(SESSION_KEY_ITEM) ?? '',
  writeAccountKey: async (key) => {
    if (key) window.sessionStorage.setItem(SESSION_KEY_ITEM, key);
    else window.sessionStorage.removeItem(SESSION_KEY_ITEM);
  },

  getEngineLog: companionLog,
  /** New lines after the last one heard, asked while the page is visible. */
  subscribeEngineLog(onLines) {
    let last;
    return poll(async (cancelled) => {
      const lines = await companionLog(last).catch(() => []);
      if (cancelled() || lines.length === 0) return;
      last = lines.at(-1).n;
      onLines(lines);
    });
  },
  openLogFolder: async () => {
    throw new Error('Папку журнала открывает приложение, а не браузер.');
  },
  showWindow: async () => {},
  // The companion runs no page of its own to give up.
  setConnectPending: async () => {},
});
