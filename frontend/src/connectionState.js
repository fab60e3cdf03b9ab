// The host owns the connection state; the page only shows it. Every state the page receives
// (command answer, host event, companion reply) passes through normalizeConnectionState, so a
// malformed object can never show a connection that the host did not report.

export const CONNECTION_STATES = Object.freeze(['disconnected', 'connecting', 'connected', 'disconnecting']);

export const DISCONNECTED_STATE = Object.freeze({
  state: 'disconnected',
  since: null,
  error: null,
  latencyMs: null,
  reason: null,
});

/**
 * {state, since, error, latencyMs, reason} with every field checked; anything unknown reads as
 * disconnected. `reason` says why the host is connecting on its own (restarting the engine after
 * sleep or a change of network).
 */
export function normalizeConnectionState(value) {
  if (!value || typeof value !== 'object' || !CONNECTION_STATES.includes(value.state)) {
    return DISCONNECTED_STATE;
  }
  const since = Number.isFinite(value.since) ? value.since : null;
  const error = typeof value.error === 'string' && value.error !== '' ? value.error : null;
  const latencyMs =
    Number.isFinite(value.latencyMs) && value.latencyMs >= 0 ? Math.round(value.latencyMs) : null;
  const reason = typeof value.reason === 'string' && value.reason !== '' ? value.reason : null;
  return { state: value.state, since, error, latencyMs, reason };
}

/**
 * What the main screen shows for a host state while the page's own start or stop may still be
 * waiting for its answer (`pending`: 'connect', 'disconnect' or null).
 * - connected: the engine runs (also while it is being stopped);
 * - busy: a start or stop is under way, including the page's preparation before it asks the
 *   host (fetching the configuration) and the moment between the host's last event and the
 *   answer to the page's call.
 */
export function connectionView(hostState, pending) {
  const { state } = hostState;
  const connected = state === 'connected' || state === 'disconnecting';
  const busy =
    state === 'connecting' ||
    state === 'disconnecting' ||
    (pending === 'connect' && state === 'disconnected') ||
    (pending === 'disconnect' && state === 'connected');
  return { connected, busy };
}

/** Identifies one reported failure, so that repeats of the same state are alerted only once. */
export function errorMark(hostState) {
  return hostState.error === null ? null : `${hostState.state}|${hostState.since}|${hostState.error}`;
}
