// The connection as the host reports it. The page never decides on its own that the engine
// runs: it shows the host's state, starts and stops through the host, and after every call of
// its own asks the host again, so that neither a lost event nor an answer that overtook one can
// leave a false state on screen.
import { useCallback, useEffect, useRef, useState } from 'react';
import { fetchConfig } from './api.js';
import {
  getConnectionState,
  startConnection,
  stopConnection,
  subscribeConnectionState,
} from './bridge/index.js';
import { connectionView, errorMark, normalizeConnectionState } from './connectionState.js';
import { failureText } from './failureText.js';

export const CONNECT_FAILED_TEXT = 'Ошибка подключения';
export const STOP_FAILED_TEXT = 'Не удалось остановить sing-box.';

// Keeps the engine's start time through "disconnecting" (whose own since is when the stop was
// asked), so the timer goes on measuring the connection until it really ends.
function withConnectedSince(previous, next) {
  let connectedSince = null;
  if (next.state === 'connected') {
    const stillUp = previous.state === 'connected' || previous.state === 'disconnecting';
    connectedSince = next.since ?? (stillUp ? previous.connectedSince : null) ?? Date.now();
  } else if (next.state === 'disconnecting') {
    connectedSince = previous.connectedSince ?? next.since ?? Date.now();
  }
  return { ...next, connectedSince };
}

/**
 * `initialState` is the host's answer read before the first render. Returns what the main
 * screen shows and the operations; `connect` and `toggle` take the settings record (and, for
 * connect, the mode to use).
 */
export function useConnection(initialState) {
  const currentRef = useRef(null);
  if (currentRef.current === null) {
    currentRef.current = withConnectedSince({}, normalizeConnectionState(initialState));
  }
  const [hostState, setHostState] = useState(currentRef.current);
  const [pending, setPending] = useState(null);
  const pendingRef = useRef(null);
  // Calls of the page's own whose answer is still awaited: a failure they cause reaches the user
  // through their rejection, not a second time through the state.
  const ownCallsRef = useRef(0);
  // A failure already in the state when the page starts is old news, not alerted again.
  const seenErrorRef = useRef(errorMark(currentRef.current));
  const [notices, setNotices] = useState([]);

  const notify = useCallback((text) => setNotices((queued) => [...queued, text]), []);

  // Alerts block the page's thread; they are raised after the state behind them is drawn. They are
  // raised at once even while the window is hidden in the tray or was never shown: the host shows
  // the window for an alert, so a tunnel that went down, or a connect from the tray that failed,
  // reaches the user without waiting for them to open the window.
  useEffect(() => {
    if (notices.length === 0) return;
    window.alert(notices[0]);
    setNotices((queued) => queued.slice(1));
  }, [notices]);

  const apply = useCallback(
    (raw) => {
      const next = withConnectedSince(currentRef.current, normalizeConnectionState(raw));
      currentRef.current = next;
      setHostState(next);
      const mark = errorMark(next);
      // Once the failure has cleared, the same text again is news again: after sleep or a change
      // of network the host may have to say "no connection" once per change.
      if (mark === null) seenErrorRef.current = null;
      if (mark !== null && mark !== seenErrorRef.current) {
        seenErrorRef.current = mark;
        if (ownCallsRef.current === 0) notify(next.error);
      }
    },
    [notify],
  );

  useEffect(() => subscribeConnectionState(apply), [apply]);

  // Runs one start or stop of the page's own; resolves true when it succeeded.
  const run = useCallback(
    async (kind, work, fallback) => {
      ownCallsRef.current += 1;
      pendingRef.current = kind;
      setPending(kind);
      let failure = null;
      try {
        await work();
      } catch (error) {
        failure = { error };
        console.error(error);
      }
      try {
        apply(await getConnectionState());
      } catch (error) {
        console.error(error);
      }
      ownCallsRef.current -= 1;
      if (ownCallsRef.current === 0) {
        pendingRef.current = null;
        setPending(null);
      }
      if (failure) notify(failureText(failure.error, fallback));
      return failure === null;
    },
    [apply, notify],
  );

  const connect = useCallback(
    (settings, mode = settings.mode) =>
      run(
        'connect',
        async () => {
          const reply = await fetchConfig(settings.key, mode, settings.selectedServices, settings.apiUrl);
          // The host receives the parsed document written out again, not the reply's bytes.
          await startConnection(JSON.stringify(reply.singbox));
        },
        CONNECT_FAILED_TEXT,
      ),
    [run],
  );

  const disconnect = useCallback(() => run('disconnect', () => stopConnection(), STOP_FAILED_TEXT), [run]);

  const view = connectionView(hostState, pending);

  /** The power button and the tray's connect: ignored while a start or a stop is under way. */
  const toggle = useCallback(
    (settings) => {
      const { state } = currentRef.current;
      if (pendingRef.current !== null || state === 'connecting' || state === 'disconnecting') {
        return Promise.resolve(false);
      }
      return state === 'connected' ? disconnect() : connect(settings);
    },
    [connect, disconnect],
  );

  /** The tray's disconnect: ignored while the page's own start or stop is under way. */
  const trayDisconnect = useCallback(
    () => (pendingRef.current !== null ? Promise.resolve(false) : disconnect()),
    [disconnect],
  );

  /** A connect asked by the program itself (at a login start): only when nothing runs yet. */
  const connectIfDisconnected = useCallback(
    (settings, mode) => {
      if (pendingRef.current !== null || currentRef.current.state !== 'disconnected') {
        return Promise.resolve(false);
      }
      return connect(settings, mode);
    },
    [connect],
  );

  /** Sign-out's stop: true once no engine runs (also when none ran). */
  const stopForSignOut = useCallback(() => {
    if (currentRef.current.state === 'disconnected' && pendingRef.current === null) {
      return Promise.resolve(true);
    }
    return disconnect();
  }, [disconnect]);

  return {
    connected: view.connected,
    busy: view.busy,
    since: hostState.connectedSince,
    latencyMs: hostState.latencyMs,
    reason: hostState.reason,
    connect,
    connectIfDisconnected,
    toggle,
    trayDisconnect,
    stopForSignOut,
  };
}
