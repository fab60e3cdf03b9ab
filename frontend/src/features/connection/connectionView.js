// What the main screen makes of the host's connection state: the phase and line it shows, and
// whether a press may act now.

export const STATE_TEXTS = Object.freeze({
  disconnected: 'Отключено',
  connecting: 'Подключение…',
  connected: 'Подключено',
  disconnecting: 'Отключение…',
  ended: 'Соединение прервано',
});

/**
 * What the main screen shows: the host's state as it is, except that the page's own preparation
 * of a connect (fetching the configuration) already reads as connecting.
 * - phase: one of the four states, or `ended` when the engine stopped without being asked;
 * - text: the state line (the host's reason while it reconnects by itself);
 * - preparing: the page is still fetching the configuration, so a press cancels;
 * - locked: the host is between states; a press would only race it.
 */
export function connectionView(hostState, { preparing = false, ended = false } = {}) {
  let phase = hostState.state;
  if (phase === 'disconnected' && preparing) phase = 'connecting';
  else if (phase === 'disconnected' && ended) phase = 'ended';
  const text = phase === 'connecting' && hostState.reason ? hostState.reason : STATE_TEXTS[phase];
  const up = hostState.state === 'connected' || hostState.state === 'disconnecting';
  const locked = hostState.state === 'connecting' || hostState.state === 'disconnecting';
  return { phase, text, up, preparing: preparing && hostState.state === 'disconnected', locked };
}

/** Identifies one reported failure, so that repeats of the same state are reported only once. */
export function errorMark(hostState) {
  return hostState.error === null ? null : `${hostState.state}|${hostState.since}|${hostState.error}`;
}
