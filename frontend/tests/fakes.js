// Test doubles for the desktop host object and for fetch.
import { vi } from 'vitest';

/**
 * Installs window.corvaneHost. Commands answer like the host unless `answers` overrides one
 * (a function of the arguments; throw or return a rejected promise to fail). With
 * `holdListen`, each listen() waits until `releaseListens()` is called.
 */
export function installFakeHost({ answers = {}, storedKey = '', holdListen = false } = {}) {
  const listeners = new Map();
  const heldListens = [];
  const state = { storedKey, minimizeOnClose: true, running: false };

  const defaults = {
    get_account_key: () => state.storedKey,
    set_account_key: ({ key }) => {
      state.storedKey = key;
      return null;
    },
    get_connection_status: () => state.running,
    start_connection: () => {
      state.running = true;
      return 'Connected';
    },
    stop_connection: () => {
      state.running = false;
      return 'Disconnected';
    },
    set_minimize_on_close: ({ enabled }) => {
      state.minimizeOnClose = enabled;
      return null;
    },
    copy_to_clipboard: () => null,
    open_telegram: () => null,
  };

  const subscribe = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = { handler };
    listeners.get(event).add(entry);
    return () => listeners.get(event).delete(entry);
  };

  const host = {
    invoke: vi.fn(async (command, args) => {
      const answer = answers[command] ?? defaults[command];
      if (!answer) throw `unknown command ${command}`;
      return answer(args);
    }),
    listen: vi.fn((event, handler) => {
      if (!holdListen) return Promise.resolve(subscribe(event, handler));
      return new Promise((resolve) => heldListens.push(() => resolve(subscribe(event, handler))));
    }),
  };
  window.corvaneHost = host;

  return {
    host,
    state,
    commands: () => host.invoke.mock.calls.map(([command]) => command),
    callsOf: (command) =>
      host.invoke.mock.calls.filter(([name]) => name === command).map(([, args]) => args),
    emit: (event) => [...(listeners.get(event) ?? [])].forEach(({ handler }) => handler(null)),
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    releaseListens: async () => {
      while (heldListens.length) {
        heldListens.shift()();
        await flush();
      }
    },
  };
}

export function jsonResponse(status, body) {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), {
    status,
    headers: { 'Content-Type': 'application/json' },
  });
}

/** Stubs fetch with a function of (url, init) → Response (or a thrown network error). */
export function stubFetch(respond) {
  const fetchMock = vi.fn(async (url, init) => respond(String(url), init));
  vi.stubGlobal('fetch', fetchMock);
  return fetchMock;
}

export function flush() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
