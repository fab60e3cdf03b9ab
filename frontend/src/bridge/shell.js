// The bridge inside the desktop shell: every operation is a host command or event. The command
// and event modules load on first use, so a browser tab never fetches them.
import { loadCommandModule, loadEventModule } from './shellModules.js';
import { normalizeConnectionState } from '../connectionState.js';
import { normalizeLogLines } from '../engineLog.js';

async function callHost(command, args = {}) {
  const { invoke } = await loadCommandModule();
  return invoke(command, args);
}

/**
 * Subscribes to each of `handlers` ({event: handler}) and returns the unsubscribe function at
 * once. Subscriptions complete later; one that completes after the unsubscribe is removed
 * straight away, so a cancelled handle never leaves a handler behind. `afterSubscribed` runs
 * once all are in place.
 */
function subscribe(handlers, afterSubscribed) {
  const removers = [];
  let cancelled = false;
  (async () => {
    const { listen } = await loadEventModule();
    for (const [event, handler] of Object.entries(handlers)) {
      const remover = await listen(event, handler);
      if (cancelled) {
        remover();
        return;
      }
      removers.push(remover);
    }
    await afterSubscribed?.(() => cancelled);
  })().catch((error) => console.error(error));
  return () => {
    cancelled = true;
    removers.splice(0).forEach((remove) => remove());
  };
}

export const shellBridge = Object.freeze({
  inShell: true,
  // Read straight from the host object: the first frame must not wait for a module to load.
  takeFirstScreen: () => window.corvaneHost?.takeFirstScreen?.() ?? null,
  startConnection: (configJson, choice) =>
    callHost('start_connection', choice ? { configJson, mode: choice.mode, services: choice.services } : { configJson }),
  startKeptConnection: (choice, failure) =>
    callHost('start_kept_connection', { mode: choice.mode, services: choice.services, failure }),
  subscribeTraffic(onFigures) {
    return subscribe({ traffic: (payload) => onFigures(payload) });
  },
  stopConnection: () => callHost('stop_connection'),
  /**
   * Tells the host that a connect of the page's own is under way where the host cannot see it
   * yet (the configuration still downloads), and when it is over, so that the host does not give
   * up the page meanwhile. A host without the command is simply not told.
   */
  setConnectPending: (pending) =>
    callHost('set_connect_pending', { pending }).then(
      () => undefined,
      () => undefined,
    ),
  getConnectionStatus: () => callHost('get_connection_status'),
  getConnectionState: async () => normalizeConnectionState(await callHost('get_connection_state')),

  subscribeConnectionState(onState) {
    return subscribe(
      { 'connection-state': (payload) => onState(normalizeConnectionState(payload)) },
      // A change between the page's first read and this subscription sent no event here: the
      // state as it is now closes that gap.
      async (cancelled) => {
        const current = await callHost('get_connection_state');
        if (!cancelled()) onState(normalizeConnectionState(current));
      },
    );
  },

  subscribeTrayEvents(onConnect, onDisconnect) {
    return subscribe({ 'tray-connect': () => onConnect(), 'tray-disconnect': () => onDisconnect() });
  },

  copyToClipboard: async (text) => {
    await callHost('copy_to_clipboard', { text });
  },
  openTelegram: async () => {
    await callHost('open_telegram');
  },
  setMinimizeOnClose: async (enabled) => {
    await callHost('set_minimize_on_close', { enabled });
  },
  setMinimizeOnStart: async (enabled) => {
    await callHost('set_minimize_on_start', { enabled });
  },
  setAutostart: async (enabled) => {
    await callHost('set_autostart', { enabled });
  },
  getAutostart: async () => Boolean(await callHost('get_autostart')),
  getLaunchOptions: async () => {
    const options = await callHost('get_launch_options');
    return { autostart: Boolean(options?.autostart) };
  },
  readAccountKey: () => callHost('get_account_key'),
  writeAccountKey: async (key) => {
    await callHost('set_account_key', { key });
  },

  getEngineLog: async (after) =>
    normalizeLogLines(await callHost('get_engine_log', after === undefined ? {} : { after })),
  subscribeEngineLog(onLines) {
    return subscribe({ 'engine-log': (payload) => onLines(normalizeLogLines(payload)) });
  },
  openLogFolder: async () => {
    await callHost('open_log_folder');
  },
  /** Brings the window forward; rejects where the host has no such command. */
  showWindow: async () => {
    await callHost('show_window');
  },
});
