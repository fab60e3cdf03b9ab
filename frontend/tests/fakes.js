// Test doubles for the desktop host object and for fetch.
import { vi } from 'vitest';

export const ALREADY_RUNNING_TEXT = 'Подключение уже выполняется.';
export const STOP_FAILED_TEXT = 'Не удалось остановить sing-box.';
export const ENGINE_ENDED_TEXT = 'sing-box неожиданно завершился.';

/**
 * Installs window.corvaneHost, which owns the connection state the way the desktop host does:
 * start and stop run one at a time in the order asked, a start while another start or a stop is
 * pending is refused at once, and every change is sent as a connection-state event before the
 * command answers; a start while connected keeps the session's `since`, as the host does for a
 * reconnect. `answers.start_connection` / `answers.stop_connection` stand for the engine
 * work inside those transitions (reject to fail it); other `answers` replace a command whole.
 * With `holdListen`, each listen() waits until `releaseListens()` is called. `firstScreen` is
 * what the host hands over for the page's first frame (given once, as the real host object does).
 */
export function installFakeHost({
  answers = {},
  storedKey = '',
  holdListen = false,
  connection = { state: 'disconnected', since: Date.now() - 60_000, error: null, latencyMs: null },
  autostartRegistered = false,
  launchedAtLogin = false,
  firstScreen = null,
} = {}) {
  let handedOver = firstScreen;
  const listeners = new Map();
  const heldListens = [];
  const state = {
    storedKey,
    minimizeOnClose: true,
    minimizeOnStart: false,
    autostartRegistered,
    connection: { ...connection },
    enginesStarted: 0,
  };
  let work = Promise.resolve();
  let pendingRequests = 0;

  const emit = (event, payload = null) =>
    [...(listeners.get(event) ?? [])].forEach(({ handler }) => handler(payload));
  const setConnection = (change) => {
    state.connection = { ...state.connection, ...change };
    emit('connection-state', { ...state.connection });
  };
  // One worker: requests run in the order asked.
  const queued = (task) => {
    pendingRequests += 1;
    const run = work.then(task).finally(() => {
      pendingRequests -= 1;
    });
    work = run.catch(() => {});
    return run;
  };

  const defaults = {
    get_account_key: () => state.storedKey,
    set_account_key: ({ key }) => {
      state.storedKey = key;
      return null;
    },
    get_connection_state: () => ({ ...state.connection }),
    get_connection_status: () => state.connection.state === 'connected',
    start_connection: (args) => {
      if (pendingRequests > 0) return Promise.reject(ALREADY_RUNNING_TEXT);
      return queued(async () => {
        // A start while connected is a reconnect for a change: the session's start is kept.
        const session = state.connection.state === 'connected' ? state.connection.since : null;
        setConnection({ state: 'connecting', since: Date.now(), error: null, latencyMs: null });
        try {
          await answers.start_connection?.(args);
        } catch (failure) {
          setConnection({ state: 'disconnected', since: Date.now(), error: String(failure) });
          throw failure;
        }
        state.enginesStarted += 1;
        setConnection({ state: 'connected', since: session ?? Date.now(), latencyMs: 28 });
        return 'Connected';
      });
    },
    // Nothing kept unless the test says what the kept one does (resolve with the notice).
    start_kept_connection: (args) => {
      if (!answers.start_kept_connection) return Promise.reject(args.failure);
      if (pendingRequests > 0) return Promise.reject(ALREADY_RUNNING_TEXT);
      return queued(async () => {
        setConnection({ state: 'connecting', since: Date.now(), error: null, latencyMs: null });
        let notice;
        try {
          notice = await answers.start_kept_connection(args);
        } catch (failure) {
          setConnection({ state: 'disconnected', since: Date.now(), error: String(failure) });
          throw failure;
        }
        state.enginesStarted += 1;
        setConnection({ state: 'connected', since: Date.now(), latencyMs: 28 });
        return notice;
      });
    },
    stop_connection: (args) =>
      queued(async () => {
        if (state.connection.state === 'disconnected') return 'Disconnected';
        const engineSince = state.connection.since;
        setConnection({ state: 'disconnecting', since: Date.now(), error: null });
        try {
          await answers.stop_connection?.(args);
        } catch (failure) {
          setConnection({ state: 'connected', since: engineSince, error: STOP_FAILED_TEXT });
          throw failure;
        }
        setConnection({ state: 'disconnected', since: Date.now(), error: null, latencyMs: null });
        return 'Disconnected';
      }),
    set_minimize_on_close: ({ enabled }) => {
      state.minimizeOnClose = enabled;
      return null;
    },
    set_minimize_on_start: ({ enabled }) => {
      state.minimizeOnStart = enabled;
      return null;
    },
    get_autostart: () => state.autostartRegistered,
    set_autostart: ({ enabled }) => {
      state.autostartRegistered = enabled;
      return null;
    },
    get_launch_options: () => ({ autostart: launchedAtLogin }),
    copy_to_clipboard: () => null,
    open_telegram: () => null,
  };

  const subscribe = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = { handler };
    listeners.get(event).add(entry);
    return () => listeners.get(event).delete(entry);
  };

  const wrapped = new Set(['start_connection', 'start_kept_connection', 'stop_connection']);
  const host = {
    takeFirstScreen: vi.fn(() => {
      const data = handedOver;
      handedOver = null;
      return data;
    }),
    invoke: vi.fn(async (command, args) => {
      const answer = wrapped.has(command) ? defaults[command] : (answers[command] ?? defaults[command]);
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
    emit,
    /** The host changes the state by itself (the engine ended, a latency measured...). */
    setConnection,
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    releaseListens: async () => {
      while (heldListens.length) {
        heldListens.shift()();
        await flush();
      }
    },
  };
}

/** A promise with its resolve and reject at hand: a deliberately slow host step. */
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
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
