// The connection as the host reports it. The page never decides on its own that the engine
// runs: it shows the host's four states as they are, starts and stops through the host, and
// after every call of its own asks the host again, so that neither a lost event nor an answer
// that overtook one can leave a false state on screen. The tray's items act through here too.
import { useCallback, useEffect, useRef, useState } from 'react';
import { fetchConfig, isCancelled, isServiceUnreachable } from '../../lib/api.js';
import { BLOCK_TEXTS, blockChoice } from '../../lib/blocking.js';
import {
  endBlock,
  getConnectionState,
  setConnectPending,
  startConnection,
  startKeptConnection,
  stopConnection,
  subscribeConnectionState,
  subscribeTrayEvents,
} from '../../bridge/index.js';
import { normalizeConnectionState } from '../../lib/connectionState.js';
import { connectionView, errorMark } from './connectionView.js';
import { failureText } from '../../lib/failureText.js';

export const CONNECT_FAILED_TEXT = 'Ошибка подключения';
export const STOP_FAILED_TEXT = 'Не удалось остановить sing-box.';

/**
 * The next state the page keeps from the host's `raw` one:
 * - connectedSince: the engine's start, kept through "disconnecting" (whose own since is when
 *   the stop was asked), so the timer measures the connection until it really ends;
 * - ended: the engine stopped without being asked (connected, then disconnected with an error).
 */
export function advanceState(previous, raw) {
  const next = normalizeConnectionState(raw);
  let connectedSince = null;
  if (next.state === 'connected') {
    const stillUp = previous.state === 'connected' || previous.state === 'disconnecting';
    connectedSince = next.since ?? (stillUp ? previous.connectedSince : null) ?? Date.now();
  } else if (next.state === 'disconnecting') {
    connectedSince = previous.connectedSince ?? next.since ?? Date.now();
  }
  const ended =
    next.state === 'disconnected' &&
    next.error !== null &&
    (previous.state === 'connected' || (previous.ended === true && previous.error === next.error));
  return { ...next, connectedSince, ended };
}

/** The configuration a connect asks for, as one comparable text. */
export const configurationKey = (mode, services) => `${mode}|${services.join(',')}`;

/**
 * `initialState`: the host's answer read before the first render. `report(text, options)` shows a
 * failure to the user (options: `log` when the engine ended, `reconnect` when a connect may be
 * tried again). `settings` is the stored record; the tray's connect uses it as it is when the
 * tray is used. `onTrayConnect` runs before a tray connect (to show the main screen).
 */
export function useConnection({ initialState, settings, report, onTrayConnect, blockSupport = null }) {
  const currentRef = useRef(null);
  if (currentRef.current === null) currentRef.current = advanceState({}, initialState);
  const [hostState, setHostState] = useState(currentRef.current);
  // The page's own start or stop: {kind, controller, preparing}.
  const attemptRef = useRef(null);
  const [preparing, setPreparing] = useState(false);
  // Host calls of the page's own whose answer is still awaited, and the failures the host
  // reported in the state meanwhile: the call's own rejection may already say them.
  const hostCallsRef = useRef(0);
  const heldErrorsRef = useRef([]);
  // A failure already in the state when the page starts is old news, not reported again.
  const seenErrorRef = useRef(errorMark(currentRef.current));
  // The configuration the running engine was started with (the start-up's guess for an engine
  // the page found running).
  const appliedRef = useRef(configurationKey(settings.mode, settings.selectedServices));
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const blockSupportRef = useRef(blockSupport);
  blockSupportRef.current = blockSupport;
  const reportRef = useRef(report);
  reportRef.current = report;

  const apply = useCallback((raw) => {
    const next = advanceState(currentRef.current, raw);
    currentRef.current = next;
    setHostState(next);
    const mark = errorMark(next);
    if (mark !== null && mark !== seenErrorRef.current) {
      seenErrorRef.current = mark;
      const failure = { text: next.error, options: { log: next.ended, reconnect: next.state !== 'connecting' } };
      if (hostCallsRef.current > 0) heldErrorsRef.current.push(failure);
      else reportRef.current(failure.text, failure.options);
    }
  }, []);

  useEffect(() => subscribeConnectionState(apply), [apply]);

  // Runs one start or stop of the page's own; resolves true when it succeeded.
  const run = useCallback(
    async (kind, work, fallback) => {
      const controller = new AbortController();
      const attempt = { kind, controller, preparing: kind === 'connect' };
      attemptRef.current = attempt;
      // A new try makes the old end old news: however it fails, the state line says what is
      // now ("Отключено" and the new failure), not "Соединение прервано" of the last session.
      if (kind === 'connect' && currentRef.current.ended) {
        currentRef.current = { ...currentRef.current, ended: false };
        setHostState(currentRef.current);
      }
      setPreparing(attempt.preparing);
      // Until the host hears the start itself, only the page knows a connect is under way: the
      // host must not give up the page (for its tray) while the configuration downloads.
      if (kind === 'connect') setConnectPending(true);
      const callHost = async (call) => {
        attempt.preparing = false;
        setPreparing(false);
        hostCallsRef.current += 1;
        try {
          return await call();
        } finally {
          // Asked again before the held failures are weighed: the answer can carry the last.
          try {
            apply(await getConnectionState());
          } catch (error) {
            console.error(error);
          }
          hostCallsRef.current -= 1;
        }
      };
      let failure = null;
      try {
        await work(controller.signal, callHost);
      } catch (error) {
        failure = { error };
        if (!isCancelled(error)) console.error(error);
      }
      if (attemptRef.current === attempt) {
        attemptRef.current = null;
        setPreparing(false);
      }
      const ownText = failure && !isCancelled(failure.error) ? failureText(failure.error, fallback) : null;
      if (hostCallsRef.current === 0) {
        const held = heldErrorsRef.current.splice(0);
        for (const { text, options } of held) {
          if (text !== ownText) reportRef.current(text, options);
        }
      }
      if (ownText !== null) reportRef.current(ownText, { reconnect: kind === 'connect' });
      // Told last, after any failure has asked for the window.
      if (kind === 'connect') setConnectPending(false);
      return failure === null;
    },
    [apply],
  );

  const connect = useCallback(
    (record, mode = record.mode) =>
      run(
        'connect',
        async (signal, callHost) => {
          const choice = { mode, services: record.selectedServices };
          const block = blockChoice(record, mode, blockSupportRef.current);
          let reply;
          try {
            reply = await fetchConfig(record.key, mode, record.selectedServices, record.apiUrl, { signal });
          } catch (error) {
            // Out of reach (never a refused key): the host connects with what it kept, if anything.
            if (!isServiceUnreachable(error) || signal.aborted) throw error;
            const failure = failureText(error, CONNECT_FAILED_TEXT);
            const notice = await callHost(() => startKeptConnection(choice, failure, block));
            appliedRef.current = configurationKey(mode, record.selectedServices);
            if (typeof notice === 'string' && notice !== '') reportRef.current(notice);
            return;
          }
          appliedRef.current = configurationKey(mode, record.selectedServices);
          // The host receives the parsed document written out again, not the reply's bytes.
          await callHost(() => startConnection(JSON.stringify(reply.singbox), choice, block));
        },
        CONNECT_FAILED_TEXT,
      ),
    [run],
  );

  const disconnect = useCallback(
    () => run('disconnect', (signal, callHost) => callHost(() => stopConnection()), STOP_FAILED_TEXT),
    [run],
  );

  /** Lifts the block outside the tunnel; the engine, if any, stays as it is. */
  const liftBlock = useCallback(
    () => run('lift', (signal, callHost) => callHost(() => endBlock()), BLOCK_TEXTS.liftFailed),
    [run],
  );

  /** Ends the page's own connect while it is still fetching the configuration. */
  const cancel = useCallback(() => {
    const attempt = attemptRef.current;
    if (!attempt?.preparing) return false;
    attempt.controller.abort();
    return true;
  }, []);

  const busy = useCallback(() => attemptRef.current !== null || hostCallsRef.current > 0, []);

  /**
   * The power button and the tray's connect: a press while the configuration downloads cancels
   * the connect; one while the host is between states is ignored.
   */
  const toggle = useCallback(
    (record) => {
      if (cancel()) return Promise.resolve(false);
      const { state } = currentRef.current;
      if (busy() || state === 'connecting' || state === 'disconnecting') return Promise.resolve(false);
      return state === 'connected' ? disconnect() : connect(record);
    },
    [busy, cancel, connect, disconnect],
  );

  /** The tray's disconnect: cancels a connect still downloading, else stops unless busy. */
  const trayDisconnect = useCallback(() => {
    if (cancel()) return Promise.resolve(true);
    return busy() ? Promise.resolve(false) : disconnect();
  }, [busy, cancel, disconnect]);

  /** A connect asked by the program itself (at a login start): only when nothing runs yet. */
  const connectIfDisconnected = useCallback(
    (record, mode) => {
      if (busy() || currentRef.current.state !== 'disconnected') return Promise.resolve(false);
      return connect(record, mode);
    },
    [busy, connect],
  );

  /**
   * The running engine started again with `record`'s configuration; false when that cannot be
   * done now (nothing runs, or a start or stop is under way).
   */
  const reconnect = useCallback(
    (record) => {
      if (busy() || currentRef.current.state !== 'connected') return false;
      connect(record);
      return true;
    },
    [busy, connect],
  );

  /**
   * Sign-out's stop: true once no engine runs and none will. A connect still downloading is
   * cancelled before it reaches the host; a start the host already has is followed by a stop,
   * which the host runs after it.
   */
  const stopForSignOut = useCallback(() => {
    cancel();
    if (currentRef.current.state === 'disconnected' && hostCallsRef.current === 0) {
      return Promise.resolve(true);
    }
    return disconnect();
  }, [cancel, disconnect]);

  // The tray acts on the record as it is when the tray is used.
  useEffect(() => {
    const onConnect = () => {
      // The tray's "Подключить" never cancels the page's own connect, which the host cannot see.
      if (onTrayConnect(settingsRef.current) && !attemptRef.current) toggle(settingsRef.current);
    };
    return subscribeTrayEvents(onConnect, () => trayDisconnect());
  }, [onTrayConnect, toggle, trayDisconnect]);

  const view = connectionView(hostState, { preparing, ended: hostState.ended });

  return {
    view,
    since: hostState.connectedSince,
    latencyMs: hostState.latencyMs,
    reachable: hostState.reachable,
    blocking: hostState.blocking,
    state: hostState.state,
    applied: appliedRef.current,
    connect,
    connectIfDisconnected,
    toggle,
    cancel,
    reconnect,
    trayDisconnect,
    stopForSignOut,
    liftBlock,
  };
}
