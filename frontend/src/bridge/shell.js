// The bridge inside the desktop shell: every operation is a host command or event. The command
// and event modules load on first use, so a browser tab never fetches them.
import { COMMANDS, EVENTS } from './catalogue.js';
import { loadCommandModule, loadEventModule } from './shellModules.js';
import { webViewHost } from './webview2.js';
import { normalizeConnectionState } from '../lib/connectionState.js';
import { normalizeLogLines } from '../lib/engineLog.js';

// A start's optional arguments: the mode and services it was fetched for (the host keeps the
// configuration under them once connected) and the block outside the tunnel.
function startArgs(choice, block) {
  return {
    ...(choice ? { mode: choice.mode, services: choice.services } : {}),
    ...(block ? { block: true, allowLan: block.allowLan } : {}),
  };
}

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
  takeFirstScreen: () => (window.corvaneHost ?? webViewHost())?.takeFirstScreen?.() ?? null,
  startConnection: (configJson, choice = null, block = null) =>
    callHost(COMMANDS.startConnection, { configJson, ...startArgs(choice, block) }),
  startKeptConnection: (choice, failure, block = null) =>
    callHost(COMMANDS.startKeptConnection, { ...startArgs(choice, block), failure }),
  subscribeTraffic(onFigures) {
    return subscribe({ [EVENTS.traffic]: (payload) => onFigures(payload) });
  },
  endBlock: () => callHost(COMMANDS.endBlock),
  /** Whether the host can keep the block; a host without the command cannot. */
  getBlockSupport: () =>
    callHost(COMMANDS.getBlockSupport).catch(() => ({ available: false, reason: null })),
  stopConnection: () => callHost(COMMANDS.stopConnection),
  /**
   * Tells the host that a connect of the page's own is under way where the host cannot see it
   * yet (the configuration still downloads), and when it is over, so that the host does not give
   * up the page meanwhile. A host without the command is simply not told.
   */
  setConnectPending: (pending) =>
    callHost(COMMANDS.setConnectPending, { pending }).then(
      () => undefined,
      () => undefined,
    ),
  getConnectionStatus: () => callHost(COMMANDS.getConnectionStatus),
  getConnectionState: async () => normalizeConnectionState(await callHost(COMMANDS.getConnectionState)),

  subscribeConnectionState(onState) {
    return subscribe(
      { [EVENTS.connectionState]: (payload) => onState(normalizeConnectionState(payload)) },
      // A change between the page's first read and this subscription sent no event here: the
      // state as it is now closes that gap.
      async (cancelled) => {
        const current = await callHost(COMMANDS.getConnectionState);
        if (!cancelled()) onState(normalizeConnectionState(current));
      },
    );
  },

  subscribeTrayEvents(onConnect, onDisconnect) {
    return subscribe({ [EVENTS.trayConnect]: () => onConnect(), [EVENTS.trayDisconnect]: () => onDisconnect() });
  },

  copyToClipboard: async (text) => {
    await callHost(COMMANDS.copyToClipboard, { text });
  },
  openTelegram: async () => {
    await callHost(COMMANDS.openTelegram);
  },
  setMinimizeOnClose: async (enabled) => {
    await callHost(COMMANDS.setMinimizeOnClose, { enabled });
  },
  setMinimizeOnStart: async (enabled) => {
    await callHost(COMMANDS.setMinimizeOnStart, { enabled });
  },
  setAutostart: async (enabled) => {
    await callHost(COMMANDS.setAutostart, { enabled });
  },
  getAutostart: async () => Boolean(await callHost(COMMANDS.getAutostart)),
  getLaunchOptions: async () => {
    const options = await callHost(COMMANDS.getLaunchOptions);
    return { autostart: Boolean(options?.autostart) };
  },
  readAccountKey: () => callHost(COMMANDS.readAccountKey),
  writeAccountKey: async (key) => {
    await callHost(COMMANDS.writeAccountKey, { key });
  },

  getEngineLog: async (after) =>
    normalizeLogLines(await callHost(COMMANDS.getEngineLog, after === undefined ? {} : { after })),
  subscribeEngineLog(onLines) {
    return subscribe({ [EVENTS.engineLog]: (payload) => onLines(normalizeLogLines(payload)) });
  },
  openLogFolder: async () => {
    await callHost(COMMANDS.openLogFolder);
  },
  /** Brings the window forward; rejects where the host has no such command. */
  showWindow: async () => {
    await callHost(COMMANDS.showWindow);
  },
});
